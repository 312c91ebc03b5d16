// SHA-256 primitives of installation: the digest of a file on disk, the two questions that decide
// whether a file must be fetched, and writing a file from a stream that is kept only when its digest
// equals the expected one. Digests are raw bytes (normally 32); hexadecimal belongs to the manifest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace file {

/// A raw SHA-256 digest (32 bytes) or an expected checksum (any length; a wrong length never matches).
using Digest = std::vector<std::uint8_t>;

/// Lowercase hexadecimal, two digits per byte, no separators.
std::string ToHex(std::span<const std::uint8_t> bytes);

/// A byte stream read once from start to end.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads up to `buf.size()` bytes into `buf`; 0 means the stream has ended.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

/// Flushes an open file or directory to the device. Installation takes it as a parameter so that
/// tests can watch the order of flushes and renames, or make a flush fail.
using SyncFunc = std::function<base::Status(int fd, const std::string& path)>;
/// fsync(2), retried on EINTR; the error names `path`.
base::Status Fsync(int fd, const std::string& path);

/// The 32-byte digest of the whole content of `path`, or the error of opening or reading it.
base::Result<Digest> Sha256Hash(const std::string& path);

/// True when `path` must be fetched: it is missing, cannot be hashed, or its digest differs from
/// `expected`. Never fails.
bool NeedUpdate(const std::string& path, std::span<const std::uint8_t> expected);

/// True exactly when `path` does not exist; any other failure to query it counts as existing.
bool NeedFirstDownload(const std::string& path);

/// Writes `source` to `path` (created 0755 less the umask, or truncated), hashing it in the same
/// pass with one 32 KiB buffer, and keeps the file only when the digest equals `expected`: on a copy
/// failure or a mismatch ("checksum mismatch: want=%x got=%x") the file is deleted. A kept file has
/// mode 0755 and is flushed to disk, directory entry included, before success is returned.
base::Status WriteFileWithChecksum(const std::string& path, Reader& source, std::span<const std::uint8_t> expected);

/// The push side of a verified write, for producers that hand over chunks as they arrive (an HTTP
/// transfer): the file is written and hashed chunk by chunk, so memory stays flat whatever its size.
/// The destructor closes a still open file but never deletes it; call Discard for that.
class HashingFileWriter {
 public:
  enum class Create {
    kTruncate,  // an existing file (or what a link at `path` points to) is truncated and reused
    kFresh,     // whatever stands at `path` is removed first; a link there is never followed
  };
  /// Opens `path` write-only, creating it with `mode` (less the umask).
  static base::Result<HashingFileWriter> Open(const std::string& path, mode_t mode, Create how = Create::kTruncate);

  HashingFileWriter(HashingFileWriter&& other) noexcept;
  HashingFileWriter& operator=(HashingFileWriter&&) = delete;
  ~HashingFileWriter();

  /// Writes all of `data` and feeds it to the hasher.
  base::Status Write(std::span<const char> data);
  /// The digest of everything written so far.
  Digest Sum() const;
  /// Sets the permission bits of the open file.
  base::Status Chmod(mode_t mode);
  /// Flushes the content to the device and closes the file (closed also when the flush fails).
  base::Status SyncAndClose(const SyncFunc& sync = Fsync);
  /// Closes the file (if open) and deletes it, ignoring a failure to delete.
  void Discard();

  const std::string& path() const { return path_; }
  /// How many bytes were written so far.
  off_t size() const { return written_; }

 private:
  struct HashState;
  HashingFileWriter(std::string path, int fd, std::unique_ptr<HashState> hash);
  void Close();

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<HashState> hash_;
  off_t written_ = 0;         // bytes written so far
  off_t writebackStart_ = 0;  // start of the range not yet handed to the device
};

/// The end of a verified write of a file under its final name: on a digest equal to `expected` the
/// file gets mode 0755 (a failure is logged, not returned) and is flushed with its directory entry;
/// otherwise, or when the flush fails, it is deleted and the error returned.
base::Status KeepIfChecksumMatches(HashingFileWriter& writer, std::span<const std::uint8_t> expected,
                                   const SyncFunc& sync = Fsync);

/// Flushes a directory, so that renames and new entries in it survive a power cut. File systems that
/// cannot flush a directory at all count as success.
base::Status SyncDir(const std::string& dir, const SyncFunc& sync = Fsync);

}  // namespace file
