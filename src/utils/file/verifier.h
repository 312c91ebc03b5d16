// SHA-256 primitives of installation: the digest of a file on disk, the two questions that decide
// whether a file must be fetched, and writing a file from a stream that is kept only when its digest
// equals the expected one. Digests are raw bytes (normally 32); hexadecimal belongs to the manifest.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/sha256.h"

namespace utils::file {

/// A raw SHA-256 digest (32 bytes) or an expected checksum (any length; a wrong length never matches).
using Digest = base::Digest;

/// Lowercase hexadecimal, two digits per byte, no separators.
std::string ToHex(std::span<const std::uint8_t> bytes);

/// A byte stream read once from start to end.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads up to `buf.size()` bytes into `buf`; 0 means the stream has ended.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

/// The 32-byte digest of the whole content of `path`, or the error of opening or reading it. Only a
/// regular file is read: a link at `path` is not followed, and a FIFO, a device, a socket or a
/// directory is refused without waiting (reading one could block or never end).
base::Result<Digest> Sha256Hash(const std::string& path);

/// What tells one version of a file from another without reading it: a new inode (a file renamed
/// over it), a new size, modification time or change time (any write, chmod or utimes since).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeSec = 0, mtimeNsec = 0;
  std::int64_t ctimeSec = 0, ctimeNsec = 0;
  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

/// Sha256Hash, opened through `env`; `stamp` (may be null) gets the identity of the file that was
/// read, taken from the open descriptor.
base::Result<Digest> Sha256Hash(base::Env& env, const std::string& path, FileStamp* stamp);

/// What stands at an install path, looked at without opening it.
struct InstallPathState {
  /// Nothing, or a link that leads nowhere: an install may put its file there.
  bool absent = false;
  /// Something that exists and is not a regular file (a link that leads somewhere, a FIFO, a
  /// socket, a device, a directory): it is neither hashed, replaced nor removed.
  bool special = false;
  /// For special: what it is ("符号链接", "命名管道", "套接字", "字符设备", "块设备", "目录").
  std::string kind;
};
InstallPathState InspectInstallPath(const std::string& path);

/// True when `path` must be fetched: it is missing, cannot be hashed, or its digest differs from
/// `expected`. Never fails.
bool NeedUpdate(const std::string& path, std::span<const std::uint8_t> expected);

/// True exactly when `path` does not exist; any other failure to query it counts as existing.
bool NeedFirstDownload(const std::string& path);

/// Writes `source` to `path` (created 0755 less the umask, or truncated), hashing it in the same
/// pass with one 32 KiB buffer, and keeps the file only when the digest equals `expected`: on a copy
/// failure or a mismatch ("checksum mismatch: want=%x got=%x") the file is deleted. A kept file has
/// mode 0755 and is flushed to disk, directory entry included, before success is returned.
base::Status WriteFileWithChecksum(base::Env& env, const std::string& path, Reader& source,
                                   std::span<const std::uint8_t> expected);

}  // namespace utils::file
