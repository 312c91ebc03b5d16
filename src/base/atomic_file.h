// Replacing a file as a whole: readers (and a process restarted after a crash or power cut) see
// either the old content or the new one, never a mixture or a truncated file.
//
// An AtomicFile writes a temporary file beside its target, optionally hashing the content as it
// goes, flushes it to the device, and on Commit renames it over the target and flushes the
// directory. Every other way out (an error, an early return, a crash of the caller's logic) ends in
// the destructor, which removes the temporary file: nothing half-written is ever left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/sha256.h"

namespace base {

class AtomicFile {
 public:
  enum class Hashing { kNone, kSha256 };

  struct Options {
    /// Where the content grows; empty: the target followed by ".tmp". Equal to the target: the file
    /// is written in place (created or truncated, a link followed) and Commit renames nothing.
    std::string tempPath;
    /// Permission bits of a created file (less the umask).
    mode_t mode = 0644;
    Hashing hashing = Hashing::kNone;
  };

  /// Opens the temporary file for writing. Whatever stands under its name (a file a crash left, a
  /// link planted there) is removed first, and the file is created afresh, never through a link.
  static Result<AtomicFile> Create(Env& env, std::string target, Options options);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  /// Closes the file; an uncommitted temporary file is removed (unless Keep was called).
  ~AtomicFile();

  /// Writes all of `data` (and hashes it).
  Status Write(std::span<const char> data);
  Status Write(std::string_view data) { return Write(std::span<const char>(data.data(), data.size())); }
  /// Grows the file to `size` bytes with their blocks allocated and maps them for writing in place,
  /// for producers that must read back what they wrote (a decoder whose history is its output).
  /// The blocks come first so that a full disk is an error here, never a fault on a mapped page.
  /// Bytes put into the mapping count as written only once passed, in order, to Adopt.
  /// REQUIRES: nothing written yet; at most one mapping per file.
  Result<std::span<char>> Map(off_t size);
  /// Counts `data`, the next bytes of the mapping, as written (and hashes them).
  void Adopt(std::span<const char> data);
  /// The SHA-256 of everything written so far. REQUIRES: created with Hashing::kSha256.
  Digest Sum() const;
  /// Sets the permission bits of the open file.
  Status Chmod(mode_t mode);
  /// Flushes the content to the device and closes the file (closed also when the flush fails).
  Status Sync();
  /// Sync (when not done yet), then renames the temporary file over the target and flushes the
  /// directory. After a failed rename the target is untouched and the temporary file stays for the
  /// destructor. A failed directory flush is returned with committed() already true: the new
  /// content is in place, only its survival of a power cut is in doubt.
  Status Commit();
  /// Closes and removes the temporary file now.
  void Discard();
  /// Closes the file and leaves the temporary file where it is: someone else (the next repair of
  /// an interrupted install) deals with it.
  void Keep();

  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }
  /// Bytes written so far.
  off_t size() const { return written_; }
  bool committed() const { return committed_; }

 private:
  AtomicFile(Env& env, std::string target, std::string temp, int fd, std::optional<Sha256> hash);
  void Close();
  void Unmap();

  Env* env_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  std::optional<Sha256> hash_;
  off_t written_ = 0;    // bytes written so far
  char* map_ = nullptr;  // the mapping of Map, if any
  off_t mapSize_ = 0;
  off_t writebackStart_ = 0;  // start of the range not yet handed to the device
  bool synced_ = false;
  bool committed_ = false;
  bool kept_ = false;
};

/// Writes `content` to `path` through an AtomicFile with `mode` (the temporary file is `path`
/// followed by ".tmp"). On any failure `path` keeps its old content and no temporary file is left.
/// A symbolic link at `path` is replaced by the file, never followed.
///
/// REQUIRES: no other call for the same `path` runs at the same time (they share the temporary name).
Status ReplaceFileAtomically(Env& env, const std::string& path, std::string_view content, mode_t mode);

}  // namespace base
