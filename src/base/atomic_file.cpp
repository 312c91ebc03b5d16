#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace base {
namespace {

// Written data is handed to the device in steps of this size while the writing goes on, so that the
// flush at the end has little left to do and dirty pages never pile up in a small device's memory.
constexpr off_t kWritebackStep = off_t{8} * 1024 * 1024;

}  // namespace

Result<AtomicFile> AtomicFile::Create(Env& env, std::string target, Options options) {
  std::string temp = options.tempPath.empty() ? target + ".tmp" : std::move(options.tempPath);
  std::optional<Sha256> hash;
  if (options.hashing == Hashing::kSha256) {
    auto h = Sha256::New();
    if (!h) return Fail(h.error());
    hash.emplace(std::move(*h));
  }
  int flags = O_RDWR | O_CREAT | O_TRUNC;  // readable: a shared mapping (Map) needs it
  if (temp != target) {
    // A temporary file left by a crash (or anything planted under its name) goes first, so that the
    // exclusive create below gets a fresh file with our mode and never follows a link.
    if (auto st = env.Remove(temp); !st && st.error().Errno() != ENOENT) return Fail(st.error());
    flags |= O_EXCL | O_NOFOLLOW;
  }
  auto fd = env.OpenForWrite(temp, flags, options.mode);
  if (!fd) return Fail(fd.error());
  return AtomicFile(env, std::move(target), std::move(temp), *fd, std::move(hash));
}

AtomicFile::AtomicFile(Env& env, std::string target, std::string temp, int fd, std::optional<Sha256> hash)
    : env_(&env), target_(std::move(target)), temp_(std::move(temp)), fd_(fd), hash_(std::move(hash)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : env_(other.env_),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      hash_(std::move(other.hash_)),
      written_(other.written_),
      map_(other.map_),
      mapSize_(other.mapSize_),
      writebackStart_(other.writebackStart_),
      synced_(other.synced_),
      committed_(other.committed_),
      kept_(other.kept_) {
  other.fd_ = -1;
  other.map_ = nullptr;
  other.kept_ = true;  // the moved-from object owns no file any more
}

AtomicFile::~AtomicFile() {
  if (!committed_ && !kept_) {
    Discard();
  } else {
    Close();
  }
}

void AtomicFile::Unmap() {
  if (map_ == nullptr) return;
  ::munmap(map_, static_cast<size_t>(mapSize_));
  map_ = nullptr;
}

void AtomicFile::Close() {
  Unmap();
  if (fd_ >= 0) (void)env_->Close(fd_, temp_);
  fd_ = -1;
}

Status AtomicFile::Write(std::span<const char> data) {
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF, "write " + temp_));
  if (hash_) hash_->Update(data);
  if (auto st = env_->Write(fd_, data, temp_); !st) return st;
  written_ += static_cast<off_t>(data.size());
  if (written_ - writebackStart_ >= kWritebackStep) {
    // Only a hint to start writing back; errors surface at the final fsync.
    ::sync_file_range(fd_, writebackStart_, written_ - writebackStart_, SYNC_FILE_RANGE_WRITE);
    writebackStart_ = written_;
  }
  return {};
}

Result<std::span<char>> AtomicFile::Map(off_t size) {
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF, "map " + temp_));
  if (map_ != nullptr || written_ != 0) return Fail(Error::FromErrno(EINVAL, "map " + temp_));
  if (size == 0) return std::span<char>();
  if (int err = ::posix_fallocate(fd_, 0, size); err != 0) return Fail(Error::FromErrno(err, "allocate " + temp_));
  void* m = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return Fail(Error::FromErrno(errno, "mmap " + temp_));
  map_ = static_cast<char*>(m);
  mapSize_ = size;
  return std::span<char>(map_, static_cast<size_t>(size));
}

void AtomicFile::Adopt(std::span<const char> data) {
  if (hash_) hash_->Update(data);
  written_ += static_cast<off_t>(data.size());
  if (written_ - writebackStart_ >= kWritebackStep) {
    ::sync_file_range(fd_, writebackStart_, written_ - writebackStart_, SYNC_FILE_RANGE_WRITE);
    writebackStart_ = written_;
  }
}

Digest AtomicFile::Sum() const { return hash_ ? hash_->Sum() : Digest{}; }

Status AtomicFile::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(Error::FromErrno(errno, "chmod " + temp_));
  return {};
}

Status AtomicFile::Sync() {
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF, "sync " + temp_));
  if (map_ != nullptr) {
    // Only what was adopted is content: a mapping larger than that leaves a longer file behind.
    const bool whole = written_ == mapSize_;
    Unmap();
    if (!whole && ::ftruncate(fd_, written_) != 0) {
      Status st = Fail(Error::FromErrno(errno, "truncate " + temp_));
      Close();
      return st;
    }
  }
  if (auto st = env_->Sync(fd_, temp_); !st) {
    Close();
    return st;
  }
  Status closed = env_->Close(fd_, temp_);
  fd_ = -1;
  if (!closed) return closed;
  synced_ = true;
  return {};
}

Status AtomicFile::Commit() {
  if (!synced_) {
    if (auto st = Sync(); !st) return st;
  }
  if (temp_ != target_) {
    if (auto st = env_->Rename(temp_, target_); !st) return st;
  }
  committed_ = true;
  return env_->SyncDir(DirName(target_));
}

void AtomicFile::Discard() {
  Close();
  if (!kept_ && !committed_) (void)env_->Remove(temp_);
  kept_ = true;  // nothing left to remove
}

void AtomicFile::Keep() {
  Close();
  kept_ = true;
}

Status ReplaceFileAtomically(Env& env, const std::string& path, std::string_view content, mode_t mode) {
  auto file = AtomicFile::Create(env, path, {.tempPath = {}, .mode = mode, .hashing = AtomicFile::Hashing::kNone});
  if (!file) return Fail(file.error());
  if (auto st = file->Write(content); !st) return st;
  return file->Commit();
}

}  // namespace base
