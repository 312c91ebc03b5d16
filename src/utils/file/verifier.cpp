#include "utils/file/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/atomic_file.h"
#include "base/path.h"
#include "utils/slog/logger.h"

namespace utils::file {

namespace {

constexpr std::size_t kCopyBufferSize = std::size_t{32} * 1024;
// Hashing a file on disk reads larger blocks: fewer system calls, still a small fixed buffer.
constexpr std::size_t kHashBufferSize = std::size_t{128} * 1024;

bool SameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "符号链接";
  if (S_ISFIFO(mode)) return "命名管道";
  if (S_ISSOCK(mode)) return "套接字";
  if (S_ISCHR(mode)) return "字符设备";
  if (S_ISBLK(mode)) return "块设备";
  if (S_ISDIR(mode)) return "目录";
  return "未知类型";
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

namespace {

// Hashes the regular file open on `fd` (closed here) and gives its identity as fstat saw it.
base::Result<Digest> HashOpenFile(int fd, const std::string& path, FileStamp* stamp) {
  // Only read here: the descriptor is gone whatever close says.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                                             "open " + path + ": not a regular file (" + KindOf(st.st_mode) + ")"));
  }
  auto hash = base::Sha256::New();
  if (!hash) return base::Fail(hash.error());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<char[]>(kHashBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    hash->Update(std::span<const char>(buf.get(), static_cast<std::size_t>(n)));
  }
  if (stamp) *stamp = FileStamp::Of(st);
  return hash->Sum();
}

// A final link is refused by O_NOFOLLOW with ELOOP; the error says what stood there.
base::Error OpenError(int err, const std::string& path) {
  if (err == ELOOP) return base::Error::FromErrno(ELOOP, "open " + path + ": not a regular file (符号链接)");
  return base::Error::FromErrno(err, "open " + path);
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& st) {
  return FileStamp{.dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .mtimeSec = st.st_mtim.tv_sec,
                   .mtimeNsec = st.st_mtim.tv_nsec,
                   .ctimeSec = st.st_ctim.tv_sec,
                   .ctimeNsec = st.st_ctim.tv_nsec};
}

base::Result<Digest> Sha256Hash(const std::string& path) {
  // Opening a FIFO waits for a writer and a link may lead to /dev/zero: neither the open nor the
  // reads may wait on or run into anything but a regular file's content.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return base::Fail(OpenError(errno, path));
  return HashOpenFile(fd, path, nullptr);
}

base::Result<Digest> Sha256Hash(base::Env& env, const std::string& path, FileStamp* stamp) {
  auto fd = env.OpenForRead(path);
  if (!fd) return base::Fail(OpenError(fd.error().Errno(), path));
  return HashOpenFile(*fd, path, stamp);
}

bool NeedUpdate(const std::string& path, std::span<const std::uint8_t> expected) {
  // A missing file, a directory, an unreadable file: whatever stops the hash means "fetch it".
  auto digest = Sha256Hash(path);
  return !digest || !SameDigest(*digest, expected);
}

InstallPathState InspectInstallPath(const std::string& path) {
  InstallPathState out;
  struct stat st {};
  // Through links first: a link that leads nowhere counts as no file, as it does for installing.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    out.absent = true;
    return out;
  }
  // Any other failure to look leaves the decision to the steps that follow, which fail on their own.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return out;
  out.special = true;
  out.kind = KindOf(st.st_mode);
  return out;
}

bool NeedFirstDownload(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

base::Status WriteFileWithChecksum(base::Env& env, const std::string& path, Reader& source,
                                   std::span<const std::uint8_t> expected) {
  // Written in place: the caller owns the name, and a failed write deletes it.
  auto file = base::AtomicFile::Create(env, path,
                                       {.tempPath = path, .mode = 0755, .hashing = base::AtomicFile::Hashing::kSha256});
  if (!file) return base::Fail(file.error());
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    auto n = source.Read(std::span<char>(buf.get(), kCopyBufferSize));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (*n > kCopyBufferSize) return base::Fail("read: reader returned more bytes than asked for");
    if (auto st = file->Write(std::span<const char>(buf.get(), *n)); !st) return st;
  }
  Digest got = file->Sum();
  if (!SameDigest(got, expected)) {
    return base::Fail("checksum mismatch: want=" + ToHex(expected) + " got=" + ToHex(got));
  }
  if (auto st = file->Chmod(0755); !st) utils::slog::Warn("设置执行权限失败", "target", path, "error", st.error());
  // The file is only reported as installed once its content is on the device: after a power cut
  // there must never be a truncated executable under this name.
  if (auto st = file->Commit(); !st) {
    if (!file->committed()) return st;
    utils::slog::Warn("同步目录失败", "dir", base::DirName(path), "error", st.error());
  }
  utils::slog::Debug("文件写入且校验成功", "target", path);
  return {};
}

}  // namespace utils::file
