// The power cut of the fault-injecting environment: what a directory holds afterwards depends on
// whether the directory was flushed after its entries changed, not only on the files' own flushes.
// The crash tests of installs and the self-update are only as strict as this model.
#include "support/fault_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace {

using testsupport::FaultEnv;
namespace fs = std::filesystem;

constexpr const char* kOld = "old content, on the device before the test";

// Every file in `dir` with its content.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto c = base::ReadFile(e.path().string());
    out[e.path().filename().string()] = c ? *c : "<unreadable>";
  }
  return out;
}

// Creates `path` through `env` with `content`, flushing the content when `sync`.
void Create(base::Env& env, const std::string& path, const std::string& content, bool sync) {
  auto fd = env.OpenForWrite(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_TRUE(env.Write(*fd, content, path));
  if (sync) {
    ASSERT_TRUE(env.Sync(*fd, path));
  }
  ASSERT_TRUE(env.Close(*fd, path));
}

struct Case {
  std::string name;
  // The steps before the cut, in `dir` (which holds "old" with kOld), through `env`; `other` is a
  // directory beside it.
  std::function<void(FaultEnv& env, const std::string& dir, const std::string& other)> steps;
  FaultEnv::Removals removals;
  std::map<std::string, std::string> after;  // what `dir` holds after the cut
};

TEST(FaultEnvTest, PowerCutKeepsOnlyWhatTheDirectoryFlushCovered) {
  using R = FaultEnv::Removals;
  const Case cases[] = {
      {"created, content flushed, directory not: lost",
       [](FaultEnv& env, const std::string& d, const std::string&) { Create(env, d + "/new", "data", true); },
       R::kUndone,
       {{"old", kOld}}},
      {"created, content and directory flushed: kept",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         Create(env, d + "/new", "data", true);
         ASSERT_TRUE(env.SyncDir(d));
       },
       R::kUndone,
       {{"old", kOld}, {"new", "data"}}},
      {"created, directory flushed, content not: kept empty",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         Create(env, d + "/new", "data", false);
         ASSERT_TRUE(env.SyncDir(d));
       },
       R::kUndone,
       {{"old", kOld}, {"new", ""}}},
      {"created, another directory flushed: lost",
       [](FaultEnv& env, const std::string& d, const std::string& other) {
         Create(env, d + "/new", "data", true);
         ASSERT_TRUE(env.SyncDir(other));
       },
       R::kUndone,
       {{"old", kOld}}},
      {"created, directory flushed under an uncleaned name: kept",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         Create(env, d + "/new", "data", true);
         ASSERT_TRUE(env.SyncDir(d + "/./"));
       },
       R::kUndone,
       {{"old", kOld}, {"new", "data"}}},
      {"renamed over an old file, not flushed: undone",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         ASSERT_TRUE(env.Rename(d + "/old", d + "/moved"));
         Create(env, d + "/tmp", "new content", true);
         ASSERT_TRUE(env.SyncDir(d));  // the file and the first move are durable, the replacement not
         ASSERT_TRUE(env.Rename(d + "/tmp", d + "/moved"));
       },
       R::kUndone,
       {{"moved", kOld}, {"tmp", "new content"}}},
      {"renamed over an old file, flushed: kept",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         Create(env, d + "/tmp", "new content", true);
         ASSERT_TRUE(env.Rename(d + "/tmp", d + "/old"));
         ASSERT_TRUE(env.SyncDir(d));
       },
       R::kUndone,
       {{"old", "new content"}}},
      {"renamed to a free name, not flushed: back under the old name",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         ASSERT_TRUE(env.Rename(d + "/old", d + "/moved"));
       },
       R::kUndone,
       {{"old", kOld}}},
      {"a replacement whose directory is not flushed: old content, no temporary file",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         Create(env, d + "/old.tmp", "new content", true);
         ASSERT_TRUE(env.Rename(d + "/old.tmp", d + "/old"));
       },
       R::kUndone,
       {{"old", kOld}}},
      {"removed, not flushed: back",
       [](FaultEnv& env, const std::string& d, const std::string&) { ASSERT_TRUE(env.Remove(d + "/old")); },
       R::kUndone,
       {{"old", kOld}}},
      {"removed, not flushed, removals kept: gone",
       [](FaultEnv& env, const std::string& d, const std::string&) { ASSERT_TRUE(env.Remove(d + "/old")); },
       R::kKept,
       {}},
      {"removed, flushed: gone",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         ASSERT_TRUE(env.Remove(d + "/old"));
         ASSERT_TRUE(env.SyncDir(d));
       },
       R::kUndone,
       {}},
      {"replaced by a new file, the removal first, nothing flushed: the old file",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         ASSERT_TRUE(env.Remove(d + "/old"));
         Create(env, d + "/old", "new content", true);
       },
       R::kUndone,
       {{"old", kOld}}},
      {"a new file, then the old one removed, nothing flushed, removals kept: neither",
       [](FaultEnv& env, const std::string& d, const std::string&) {
         Create(env, d + "/new", "data", true);
         ASSERT_TRUE(env.Remove(d + "/old"));
       },
       R::kKept,
       {}},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Path("case" + std::to_string(++n));
    const std::string other = tmp.Path("other" + std::to_string(n));
    fs::create_directories(other);
    tmp.Write("case" + std::to_string(n) + "/old", kOld, 0640);
    FaultEnv env;
    c.steps(env, dir, other);
    if (HasFatalFailure()) return;
    env.DropUnsyncedData(c.removals);
    EXPECT_EQ(Contents(dir), c.after);
    // A file put back is the one that was there, permission bits included.
    for (const auto& [name, content] : Contents(dir)) {
      struct stat st {};
      if (content == kOld && ::stat((dir + "/" + name).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
      }
    }
  }
}

// Data written after the last flush is lost, also from a file that a rename replaced and that the
// cut brings back.
TEST(FaultEnvTest, PowerCutDropsUnflushedDataOfAFileBroughtBack) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  FaultEnv env;
  Create(env, dir + "/f", "flushed", true);
  ASSERT_TRUE(env.SyncDir(dir));
  auto fd = env.OpenForWrite(dir + "/f", O_WRONLY | O_APPEND, 0644);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(env.Write(*fd, std::string_view(" and more"), dir + "/f"));
  ASSERT_TRUE(env.Close(*fd, dir + "/f"));
  Create(env, dir + "/f.tmp", "replacement", true);
  ASSERT_TRUE(env.Rename(dir + "/f.tmp", dir + "/f"));
  ASSERT_EQ(tmp.Read("f"), "replacement");
  env.DropUnsyncedData();
  EXPECT_EQ(Contents(dir), (std::map<std::string, std::string>{{"f", "flushed"}}));
}

}  // namespace
