// Checksums and verified writes on real files in a temporary directory.
#include "utils/file/verifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "base/process.h"
#include "support/file_permissions.h"
#include "support/log_capture.h"
#include "support/non_regular_files.h"
#include "support/temp_dir.h"

namespace {

using utils::file::Digest;

// The SHA-256 of zero bytes. It serves as a well-formed digest that does not match any non-empty
// content used here.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes two digits per byte; a single digit left at the end is dropped, and std::stoi throws when
// a pair does not start with a hex digit. For test constants only.
Digest FromHex(const std::string& hex) {
  Digest out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// SHA-256 by an independent implementation (coreutils), to check ours against.
std::string Sha256sum(const std::string& path) {
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest. If the command fails, the marker text matches no digest and the comparison reports it.
  auto out = base::CommandOutput("sha256sum", {path});
  return out ? out->substr(0, 64) : "<sha256sum failed>";
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A path
// that cannot be examined gives 0, which differs from the expected 0755.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A source that hands out `data` in pieces of at most `piece` bytes and then either ends or fails.
class ScriptedReader final : public utils::file::Reader {
 public:
  // A piece of 0 would make each read return 0 and look like the end of the stream, so pass at
  // least 1.
  ScriptedReader(std::string data, size_t piece, bool failAtEnd = false)
      : data_(std::move(data)), piece_(piece), failAtEnd_(failAtEnd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Records the size of the caller's buffer, not what was handed out, so a test can see how much
    // the writer asks for at a time.
    largestAsk = std::max(largestAsk, buf.size());
    // The end is signalled only by a read after the last byte. A failing stream has therefore
    // already delivered all its data when the error comes.
    if (pos_ == data_.size()) {
      if (failAtEnd_) return base::Fail(base::Error::FromErrno(ECONNRESET, "read tcp 127.0.0.1:80"));
      return size_t{0};
    }
    // The smallest of the piece, the buffer and the remaining data, so neither the source nor the
    // destination is overrun.
    size_t n = std::min({piece_, buf.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t largestAsk = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  bool failAtEnd_;
};

TEST(Sha256Hash, MatchesAnIndependentImplementation) {
  testsupport::TempDir dir;
  struct Case {
    std::string name, content;
  };
  // The big content is 393233 bytes, 17 past a multiple of 128 KiB, so the last read is a short
  // one and its bytes must still be counted.
  for (const auto& c : std::vector<Case>{{"empty", ""}, {"abc", "abc"}, {"big", RandomBytes(3 * 128 * 1024 + 17, 1)}}) {
    std::string path = dir.Write(c.name, c.content);
    auto got = utils::file::Sha256Hash(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->size(), 32u);
    EXPECT_EQ(utils::file::ToHex(*got), Sha256sum(path)) << c.name;
  }
  // Also ties the constant used by the other tests to the hash of a really empty file.
  EXPECT_EQ(utils::file::ToHex(*utils::file::Sha256Hash(dir.Path("empty"))), kEmptySha);
}

TEST(Sha256Hash, ReportsOpenAndReadErrors) {
  testsupport::TempDir dir;
  auto missing = utils::file::Sha256Hash(dir.Path("missing"));
  ASSERT_FALSE(missing);
  // Errors keep the errno next to the text, so callers can tell a missing file from other failures
  // without parsing the message.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("missing") + ": No such file or directory");

  auto directory = utils::file::Sha256Hash(dir.path());
  ASSERT_FALSE(directory);
  // A directory must be reported as such and not hashed as if it were empty.
  EXPECT_EQ(directory.error().Errno(), EISDIR);
}

TEST(NeedUpdate, AnswersTrueUnlessTheDigestMatches) {
  testsupport::TempDir dir;
  std::string path = dir.Write("app", "binary v1");
  Digest digest = *utils::file::Sha256Hash(path);
  std::string locked = dir.Write("locked", "secret");
  // Taken before the chmod below, while the file can still be read. As the digest is right, an
  // answer of true can only come from the failed read.
  Digest lockedDigest = *utils::file::Sha256Hash(locked);  // would match if the file could be read
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  Digest other = digest;
  // One changed bit in the last of the 32 bytes, so a comparison that stops early would wrongly
  // report a match.
  other[31] ^= 1;

  struct Case {
    std::string what, path;
    Digest expected;
    bool want;
  };
  // Anything that prevents a comparison counts as needing an update. The shortened digest has 31
  // correct bytes, so comparing only the common prefix would wrongly answer false.
  for (const auto& c : std::vector<Case>{
           {"matching file", path, digest, false},
           {"different digest", path, other, true},
           {"digest one byte short", path, Digest(digest.begin(), digest.end() - 1), true},
           {"empty expected", path, Digest{}, true},
           {"missing file", dir.Path("missing"), digest, true},
           {"directory", dir.path(), digest, true},
           {"unreadable file", locked, lockedDigest, true},
       }) {
    // Must be in force during the call, since root can read a file of mode 0000 and the unreadable
    // case would then match.
    testsupport::PermissionsEnforced enforced;
    EXPECT_EQ(utils::file::NeedUpdate(c.path, c.expected), c.want) << c.what;
  }
}

// Runs `probe` in a child process; its exit status, or nullopt when it had not ended within `limit`
// (it is then killed): a probe that hangs must not hang the test.
std::optional<int> InChild(const std::function<int()>& probe, std::chrono::milliseconds limit) {
  pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent, which could otherwise print test output twice.
  if (pid == 0) ::_exit(probe());
  if (pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can watch the
  // deadline instead of blocking.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The killed child has been waited for by now, so no zombie is left behind.
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A death by signal is mapped the way shells do it, for example signal 11 to 139, so a crash
  // cannot look like a probe result between 0 and 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A FIFO used to block the hash's open until a writer came, a link to /dev/zero to hash for ever.
TEST(Sha256Hash, RefusesAtOnceWhatIsNotARegularFile) {
  testsupport::TempDir dir;
  dir.Write("real", "content");
  const auto& kinds = testsupport::NonRegularFiles();
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].what);
    const std::string path = dir.Path("app" + std::to_string(i));
    ASSERT_TRUE(testsupport::MakeNonRegularFile(kinds[i], path));
    // The probe reports through its exit status, because a gtest failure recorded in the child
    // would be lost to the parent.
    auto outcome = InChild(
        [&] {
          const bool hashed = utils::file::Sha256Hash(path).has_value();
          // Asked with the digest of empty content: if a special file were read as having no
          // bytes, it would match and the answer would wrongly be no.
          const bool needed = utils::file::NeedUpdate(path, FromHex(kEmptySha));
          // Each bit stands for one wrong answer, so 3 means that both calls failed and 0 that
          // both behaved.
          return (hashed ? 1 : 0) | (needed ? 0 : 2);
        },
        std::chrono::seconds(5));
    ASSERT_TRUE(outcome.has_value()) << "still busy after 5 s";
    EXPECT_EQ(*outcome, 0) << "1: hashed, 2: NeedUpdate said no";
    // The path must still hold the same kind of file: a refusal may neither replace nor remove it.
    EXPECT_EQ(testsupport::FileTypeAt(path), kinds[i].type) << "changed";
  }
  // A link is never followed, not even to a regular file.
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("linked").c_str()), 0);
  // ELOOP is what open reports for a symbolic link under O_NOFOLLOW, so the link itself is refused
  // even though its target could be hashed.
  auto linked = utils::file::Sha256Hash(dir.Path("linked"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Errno(), ELOOP) << linked.error().Text();
  EXPECT_TRUE(utils::file::Sha256Hash(dir.Path("real")));
}

TEST(InspectInstallPath, TellsSpecialFilesFromFilesAndFromNothing) {
  testsupport::TempDir dir;
  dir.Write("real", "content");
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("linked").c_str()), 0);
  // This link's target is never created, so following it finds nothing.
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dir.Path("dangling").c_str()), 0);
  struct Case {
    std::string what, path;
    bool absent, special;
    std::string kind;
  };
  // A dangling link counts as absent, while a link to an existing file is special. A path below a
  // regular file is absent too, although the system reports ENOTDIR for it and not ENOENT.
  std::vector<Case> cases = {
      {"a regular file", dir.Path("real"), false, false, ""},
      {"nothing", dir.Path("missing"), true, false, ""},
      {"below a file", dir.Path("real/x"), true, false, ""},
      {"a link that leads nowhere", dir.Path("dangling"), true, false, ""},
      {"a link to a regular file", dir.Path("linked"), false, true, "符号链接"},
  };
  // Matched by index to the list from NonRegularFiles, so the order must be the same. A kind added
  // to that list needs its name here, or the loop below reads past the end of the array.
  const char* kinds[] = {"命名管道", "符号链接", "目录", "套接字"};
  for (size_t i = 0; i < testsupport::NonRegularFiles().size(); ++i) {
    const auto& k = testsupport::NonRegularFiles()[i];
    ASSERT_TRUE(testsupport::MakeNonRegularFile(k, dir.Path("s" + std::to_string(i))));
    cases.push_back({k.what, dir.Path("s" + std::to_string(i)), false, true, kinds[i]});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = utils::file::InspectInstallPath(c.path);
    EXPECT_EQ(got.absent, c.absent);
    EXPECT_EQ(got.special, c.special);
    EXPECT_EQ(got.kind, c.kind);
  }
}

TEST(NeedFirstDownload, OnlyAMissingFileNeedsIt) {
  testsupport::TempDir dir;
  dir.Write("app", "x");
  dir.Write("locked", "x", 0000);
  dir.Write("sealed/app", "x");
  // Closed only after the file inside has been written, because creating it needs search
  // permission on the directory.
  ASSERT_EQ(::chmod(dir.Path("sealed").c_str(), 0000), 0);

  struct Case {
    std::string what, path;
    bool want;
  };
  // Only a definite absence gives true. In the sealed directory the lookup is denied, so nothing
  // is known about the file and it must not be taken for missing.
  for (const auto& c : std::vector<Case>{
           {"existing file", dir.Path("app"), false},
           {"existing unreadable file", dir.Path("locked"), false},
           {"file in a directory that may not be searched", dir.Path("sealed/app"), false},
           {"missing file", dir.Path("missing"), true},
           {"missing directory", dir.Path("nodir/app"), true},
       }) {
    testsupport::PermissionsEnforced enforced;
    EXPECT_EQ(utils::file::NeedFirstDownload(c.path), c.want) << c.what;
  }
}

TEST(WriteFileWithChecksum, KeepsAVerifiedStreamAsExecutable) {
  testsupport::TempDir dir;
  // Installed before the first write so that it sees the records of all three cases.
  testsupport::LogCapture logs;
  struct Case {
    std::string name, content;
    size_t piece;
  };
  // The pieces of 2 and 5000 bytes do not divide their contents evenly, so short reads happen and
  // must not be mistaken for the end.
  for (const auto& c :
       std::vector<Case>{{"empty", "", 1}, {"small", "hello", 2}, {"large", RandomBytes(200 * 1024 + 3, 2), 5000}}) {
    std::string path = dir.Path(c.name);
    dir.Write(c.name, "previous content that is longer than the new one", 0600);  // truncated, then 0755
    std::string reference = dir.Write("reference", c.content);
    ScriptedReader src(c.content, c.piece);
    // The expected digest comes from a separate file with the same content, so it does not depend
    // on the write being tested.
    auto st = utils::file::WriteFileWithChecksum(base::DefaultEnv(), path, src, *utils::file::Sha256Hash(reference));
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    // For the empty and the small content, bytes of the longer old file would remain at the end if
    // it were not truncated.
    EXPECT_EQ(dir.Read(c.name), c.content) << c.name;
    EXPECT_EQ(Mode(path), 0755u) << c.name;
    // The writer offers a 32 KiB buffer whatever the content size, even though this source fills
    // only part of it.
    EXPECT_EQ(src.largestAsk, 32u * 1024) << c.name;
  }
  auto ok = logs.WithMsg("文件写入且校验成功");
  // One record for each case in loop order, which is why index 1 belongs to the small file.
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0]["level"], "DEBUG");
  EXPECT_EQ(ok[1]["target"], dir.Path("small"));
}

TEST(WriteFileWithChecksum, MismatchDeletesTheFile) {
  testsupport::TempDir dir;
  std::string content = "new binary";
  std::string realHex = utils::file::ToHex(*utils::file::Sha256Hash(dir.Write("reference", content)));
  // A full-length digest, so the refusal comes from its value and not from its size.
  Digest wrong = FromHex(kEmptySha);

  struct Case {
    std::string what;
    Digest expected;
    std::string wantError;
    bool fileBefore;
  };
  // The message gives both digests in hex. An empty expected digest prints nothing after want= and
  // still counts as a mismatch, so leaving it out does not switch the check off.
  for (const auto& c : std::vector<Case>{
           {"wrong digest, no file before", wrong, "checksum mismatch: want=" + kEmptySha + " got=" + realHex, false},
           {"wrong digest, file before", wrong, "checksum mismatch: want=" + kEmptySha + " got=" + realHex, true},
           {"empty expected", Digest{}, "checksum mismatch: want= got=" + realHex, false},
       }) {
    // The preceding case has left no file, so each row starts from exactly the state it names.
    if (c.fileBefore) dir.Write("app", "old");
    ScriptedReader src(content, 4);
    auto st = utils::file::WriteFileWithChecksum(base::DefaultEnv(), dir.Path("app"), src, c.expected);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Text(), c.wantError) << c.what;
    // The old file is gone as well: the write goes straight to the target, so after a mismatch
    // there is no earlier content to fall back on.
    EXPECT_FALSE(dir.Exists("app")) << c.what;
  }
}

TEST(WriteFileWithChecksum, AStreamThatBreaksOffLeavesNoFile) {
  testsupport::TempDir dir;
  dir.Write("app", "old content");
  std::string content = RandomBytes(100 * 1024, 3);
  // The error comes after all 102400 bytes were delivered, so the digest of what was written would
  // match. Only the read error can make this write fail.
  ScriptedReader src(content, 10000, /*failAtEnd=*/true);
  auto st = utils::file::WriteFileWithChecksum(base::DefaultEnv(), dir.Path("app"), src,
                                               *utils::file::Sha256Hash(dir.Write("ref", content)));
  ASSERT_FALSE(st);
  // The reader's own error is passed on unchanged and is not turned into a checksum mismatch.
  EXPECT_EQ(st.error().Text(), "read tcp 127.0.0.1:80: Connection reset by peer");
  EXPECT_FALSE(dir.Exists("app"));
}

TEST(WriteFileWithChecksum, OpenFailureRemovesNothing) {
  testsupport::TempDir dir;
  dir.Write("sub/keep", "x");
  dir.Write("ro/app", "old");
  // The modes are set after the files are in place, as a directory of mode 0555 no longer accepts
  // new entries.
  ASSERT_EQ(::chmod(dir.Path("ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.Path("ro/app").c_str(), 0444), 0);

  struct Case {
    std::string what, path;
    int wantErrno;
  };
  // In each row the open itself fails, so the function has not touched the target and its clean-up
  // must not run. Otherwise the old file or the directory could be lost.
  for (const auto& c : std::vector<Case>{{"path is a directory", dir.Path("sub"), EISDIR},
                                         {"directory missing", dir.Path("nodir/app"), ENOENT},
                                         {"read-only file", dir.Path("ro/app"), EACCES},
                                         {"unwritable directory", dir.Path("ro/new"), EACCES}}) {
    ScriptedReader src("data", 4);
    // The lambda limits the enforced permissions to the one call, so the checks and the reads
    // after it run with the test's normal rights.
    base::Status st = [&] {
      testsupport::PermissionsEnforced enforced;
      return utils::file::WriteFileWithChecksum(base::DefaultEnv(), c.path, src, FromHex(kEmptySha));
    }();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Errno(), c.wantErrno) << c.what << ": " << st.error().Text();
  }
  // Both existing files keep their content, which separates a failed open from the later failures,
  // where the target is deleted.
  EXPECT_EQ(dir.Read("sub/keep"), "x");
  EXPECT_EQ(dir.Read("ro/app"), "old");
  EXPECT_FALSE(dir.Exists("ro/new"));
}

}  // namespace
