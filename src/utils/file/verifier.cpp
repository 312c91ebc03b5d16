#include "utils/file/verifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "utils/slog/logger.h"

namespace file {

namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;
// Hashing a file on disk reads larger blocks: fewer system calls, still a small fixed buffer.
constexpr std::size_t kHashBufferSize = 128 * 1024;
// Written data is handed to the device in steps of this size while the transfer goes on, so that the
// flush at the end has little left to do and dirty pages never pile up in a small device's memory.
constexpr off_t kWritebackStep = 8 * 1024 * 1024;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// OpenSSL's EVP interface picks the processor's SHA instructions where there are any.
base::Result<MdCtx> NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Fail("sha256: init failed");
  return ctx;
}

Digest Finish(const EVP_MD_CTX* ctx) {
  // Finalising a copy leaves the running state usable (Sum may be asked more than once).
  MdCtx copy(EVP_MD_CTX_new());
  Digest out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx) != 1 || EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

bool SameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

int CloseFd(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  int rc = ::close(fd);
  return (rc != 0 && errno == EINTR) ? 0 : rc;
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

base::Result<Digest> Sha256Hash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  auto ctx = NewSha256();
  if (!ctx) {
    CloseFd(fd);
    return base::Fail(ctx.error());
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<char[]>(kHashBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      CloseFd(fd);
      return base::Fail(base::Error::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx->get(), buf.get(), static_cast<std::size_t>(n));
  }
  CloseFd(fd);
  return Finish(ctx->get());
}

bool NeedUpdate(const std::string& path, std::span<const std::uint8_t> expected) {
  // A missing file, a directory, an unreadable file: whatever stops the hash means "fetch it".
  auto digest = Sha256Hash(path);
  return !digest || !SameDigest(*digest, expected);
}

bool NeedFirstDownload(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// ---- HashingFileWriter --------------------------------------------------------------------------

struct HashingFileWriter::HashState {
  MdCtx ctx;
};

base::Result<HashingFileWriter> HashingFileWriter::Open(const std::string& path, mode_t mode, Create how) {
  auto ctx = NewSha256();
  if (!ctx) return base::Fail(ctx.error());
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (how == Create::kFresh) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "remove " + path));
    flags |= O_EXCL | O_NOFOLLOW;
  }
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  return HashingFileWriter(path, fd, std::make_unique<HashState>(HashState{std::move(*ctx)}));
}

HashingFileWriter::HashingFileWriter(std::string path, int fd, std::unique_ptr<HashState> hash)
    : path_(std::move(path)), fd_(fd), hash_(std::move(hash)) {}

HashingFileWriter::HashingFileWriter(HashingFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      hash_(std::move(other.hash_)),
      written_(other.written_),
      writebackStart_(other.writebackStart_) {
  other.fd_ = -1;
}

HashingFileWriter::~HashingFileWriter() { Close(); }

void HashingFileWriter::Close() {
  if (fd_ >= 0) CloseFd(fd_);
  fd_ = -1;
}

base::Status HashingFileWriter::Write(std::span<const char> data) {
  if (fd_ < 0) return base::Fail(base::Error::FromErrno(EBADF, "write " + path_));
  EVP_DigestUpdate(hash_->ctx.get(), data.data(), data.size());
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write " + path_));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    written_ += n;
  }
  if (written_ - writebackStart_ >= kWritebackStep) {
    // Only a hint to start writing back; errors surface at the final fsync.
    ::sync_file_range(fd_, writebackStart_, written_ - writebackStart_, SYNC_FILE_RANGE_WRITE);
    writebackStart_ = written_;
  }
  return {};
}

Digest HashingFileWriter::Sum() const { return Finish(hash_->ctx.get()); }

base::Status HashingFileWriter::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod " + path_));
  return {};
}

base::Status HashingFileWriter::SyncAndClose(const SyncFunc& sync) {
  if (fd_ < 0) return base::Fail(base::Error::FromErrno(EBADF, "sync " + path_));
  if (auto st = sync(fd_, path_); !st) {
    Close();
    return st;
  }
  int closed = CloseFd(fd_);
  int e = errno;
  fd_ = -1;
  if (closed != 0) return base::Fail(base::Error::FromErrno(e, "close " + path_));
  return {};
}

void HashingFileWriter::Discard() {
  Close();
  ::unlink(path_.c_str());
}

// ---- verified writes ----------------------------------------------------------------------------

base::Status Fsync(int fd, const std::string& path) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "sync " + path));
  return {};
}

base::Status SyncDir(const std::string& dir, const SyncFunc& sync) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + dir));
  auto st = sync(fd, dir);
  CloseFd(fd);
  // Some file systems cannot flush a directory at all; there is nothing more to be done there.
  if (!st && st.error().Errno() != EINVAL && st.error().Errno() != EROFS) return st;
  return {};
}

base::Status KeepIfChecksumMatches(HashingFileWriter& writer, std::span<const std::uint8_t> expected,
                                   const SyncFunc& sync) {
  const std::string& path = writer.path();
  Digest got = writer.Sum();
  if (!SameDigest(got, expected)) {
    writer.Discard();
    return base::Fail("checksum mismatch: want=" + ToHex(expected) + " got=" + ToHex(got));
  }
  if (auto st = writer.Chmod(0755); !st) slog::Warn("设置执行权限失败", "target", path, "error", st.error());
  // The file is only reported as installed once its content is on the device: after a power cut
  // there must never be a truncated executable under this name.
  if (auto st = writer.SyncAndClose(sync); !st) {
    writer.Discard();
    return st;
  }
  std::string dir = base::DirName(path);
  if (auto st = SyncDir(dir, sync); !st) slog::Warn("同步目录失败", "dir", dir, "error", st.error());
  slog::Debug("文件写入且校验成功", "target", path);
  return {};
}

base::Status WriteFileWithChecksum(const std::string& path, Reader& source, std::span<const std::uint8_t> expected) {
  auto writer = HashingFileWriter::Open(path, 0755);
  if (!writer) return base::Fail(writer.error());
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    auto n = source.Read(std::span<char>(buf.get(), kCopyBufferSize));
    if (!n) {
      writer->Discard();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    if (*n > kCopyBufferSize) {
      writer->Discard();
      return base::Fail("read: reader returned more bytes than asked for");
    }
    if (auto st = writer->Write(std::span<const char>(buf.get(), *n)); !st) {
      writer->Discard();
      return st;
    }
  }
  return KeepIfChecksumMatches(*writer, expected);
}

}  // namespace file
