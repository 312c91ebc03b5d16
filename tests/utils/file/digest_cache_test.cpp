// The digests kept for status requests: a file is read again exactly when it may have changed.
// Reads are counted where the cache opens files, through the environment object.
#include "utils/file/digest_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "support/checksum.h"
#include "support/temp_dir.h"
#include "utils/file/verifier.h"

namespace {

class CountingOpens final : public base::EnvWrapper {
 public:
  CountingOpens() : EnvWrapper(base::DefaultEnv()) {}
  base::Result<int> OpenForRead(const std::string& path) override {
    ++opens;
    return EnvWrapper::OpenForRead(path);
  }
  std::atomic<int> opens{0};
};

std::string Hex(const base::Result<utils::file::Digest>& d) { return d ? utils::file::ToHex(*d) : "error"; }

// Past the window in which a change may leave the file's times as they were.
void LetSettle() {
  std::this_thread::sleep_for(utils::file::DigestCache::kRacyWindow + std::chrono::milliseconds(100));
}

// Sets both times of `path` to a fixed moment, as a copy that keeps times would.
void SetTimes(const std::string& path) {
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(DigestCache, ManyRequestsReadEachUnchangedFileOnce) {
  testsupport::TempDir dir;
  CountingOpens env;
  utils::file::DigestCache cache(env);
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i)
    dir.Write("app" + std::to_string(i), std::string(4096, static_cast<char>('a' + i % 26)));
  LetSettle();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      std::string path = dir.Path("app" + std::to_string(i));
      ASSERT_EQ(Hex(cache.Hash(path)), testsupport::Sha256Hex(std::string(4096, static_cast<char>('a' + i % 26))));
    }
  }
  EXPECT_EQ(env.opens, kFiles);
}

// Each way a file can change under the same name, including a rewrite that keeps size and
// modification time (only the change time or the inode tells), makes the next request read it.
TEST(DigestCache, AnyChangeOfTheFileIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(testsupport::TempDir&, const std::string&)> change;
    std::string content;  // what the file holds afterwards
  };
  const std::vector<Case> cases = {
      {"appended", [](auto& d, auto&) { d.Write("f", "version-1+"); }, "version-1+"},
      {"same size and times, rewritten",
       [](auto& d, auto& p) {
         d.Write("f", "version-2");
         SetTimes(p);
       },
       "version-2"},
      {"renamed over",
       [](auto& d, auto& p) {
         d.Write("g", "version-3");
         SetTimes(d.Path("g"));
         ASSERT_EQ(::rename(d.Path("g").c_str(), p.c_str()), 0);
       },
       "version-3"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    CountingOpens env;
    utils::file::DigestCache cache(env);
    const std::string path = dir.Path("f");
    dir.Write("f", "version-1");
    SetTimes(path);
    LetSettle();
    ASSERT_EQ(Hex(cache.Hash(path)), testsupport::Sha256Hex("version-1")) << c.name;
    c.change(dir, path);
    EXPECT_EQ(Hex(cache.Hash(path)), testsupport::Sha256Hex(c.content)) << c.name;
    EXPECT_EQ(env.opens, 2) << c.name;
  }
}

// A file hashed right after it was written may be written again within the same tick of the file
// system's clock, leaving every time as it was: such a digest is not kept.
TEST(DigestCache, AFreshlyChangedFileIsNotKept) {
  testsupport::TempDir dir;
  CountingOpens env;
  utils::file::DigestCache cache(env);
  dir.Write("f", "version-1");
  ASSERT_TRUE(cache.Hash(dir.Path("f")));
  ASSERT_TRUE(cache.Hash(dir.Path("f")));
  EXPECT_EQ(env.opens, 2);
  LetSettle();
  ASSERT_TRUE(cache.Hash(dir.Path("f")));
  ASSERT_TRUE(cache.Hash(dir.Path("f")));
  EXPECT_EQ(env.opens, 3);
}

TEST(DigestCache, AMissingFileIsNotAnsweredFromTheCache) {
  testsupport::TempDir dir;
  CountingOpens env;
  utils::file::DigestCache cache(env);
  dir.Write("f", "x");
  LetSettle();
  ASSERT_TRUE(cache.Hash(dir.Path("f")));
  ASSERT_EQ(::unlink(dir.Path("f").c_str()), 0);
  auto gone = cache.Hash(dir.Path("f"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Errno(), ENOENT);
}

}  // namespace
