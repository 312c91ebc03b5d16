// The file side of the log destination: appends records to one active file through a 4096-byte
// buffer, moves the file to "<name>.YYYY-MM-DD" when the local date changes, compresses that file to
// "<name>.YYYY-MM-DD.gz" in the background, and once per writer deletes dated files older than
// maxAge days. A dated file or archive that exists already (the clock was set back) is added to,
// never replaced.
//
// Thread safety: Write, Flush and Close exclude each other. Compression and clean-up run on threads
// of their own and touch only rotated files, never the active file or the buffer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace utils::slog {

class RotatedWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  /// Waits for this writer's compression and clean-up threads.
  ~RotatedWriter();
  RotatedWriter(const RotatedWriter&) = delete;
  RotatedWriter& operator=(const RotatedWriter&) = delete;

  /// Rotates first when the local date has changed (a failed rotation refuses the record), then
  /// buffers `bytes`. Returns the number of bytes accepted. After a failed open or a failed write
  /// of the buffer, the next Write (or Flush) opens the file again and retries the pending bytes.
  base::Result<size_t> Write(std::string_view bytes);
  /// Writes out whatever the buffer holds.
  base::Status Flush();
  /// Writes out the buffer (its error ignored) and closes the file; later writes fail.
  base::Status Close();

  /// Blocks until the compression and clean-up threads started so far have finished.
  void WaitForBackgroundTasks();

  const std::string& filename() const { return filename_; }

 private:
  struct Tasks;
  friend base::Result<std::unique_ptr<RotatedWriter>> NewRotatedWriter(const std::string&, int, bool, bool, base::Env&);
  RotatedWriter(std::string filename, bool compress, bool rotateDaily, base::Env& env);

  std::string today() const;
  bool needsRotation() const REQUIRES(mu_);
  base::Status openFile() REQUIRES(mu_);
  base::Status reopen() REQUIRES(mu_);
  base::Status rotate() REQUIRES(mu_);
  base::Status writeOut() REQUIRES(mu_);
  base::Status writeFile(std::string_view bytes) REQUIRES(mu_);
  void spawn(std::function<void()> task);

  // Constant after construction.
  const std::string filename_;
  const bool compress_;
  const bool rotateDaily_;
  base::Env& env_;
  const std::shared_ptr<Tasks> tasks_;

  base::Mutex mu_;
  int file_ GUARDED_BY(mu_) = -1;  // -1 when not open
  std::array<char, kBufferSize> buffer_ GUARDED_BY(mu_){};
  size_t buffered_ GUARDED_BY(mu_) = 0;  // bytes pending in buffer_
  bool failed_ GUARDED_BY(mu_) = false;  // the last file write failed
  bool closed_ GUARDED_BY(mu_) = false;
  std::string currentDate_ GUARDED_BY(mu_);  // YYYY-MM-DD of the active file
};

/// Creates the directory of `filename` (0755), opens the file for appending (0666) and starts the
/// clean-up of old dated files in the background. `env` gives the date and writes the compressed
/// files (tests replace it); it must outlive the writer.
base::Result<std::unique_ptr<RotatedWriter>> NewRotatedWriter(const std::string& filename, int maxAge, bool compress,
                                                              bool rotateDaily, base::Env& env);

// Steps of the writer's background work, exposed for tests.

/// Compresses `path` into `path`.gz (gzip, default level) and deletes `path` once the compressed
/// file is complete and on disk; on any failure the partial .gz is removed and `path` kept. An
/// existing `path`.gz is never replaced: `path` is appended to it as a further gzip member.
base::Status compressFile(base::Env& env, const std::string& path);

/// Deletes the entries "<base>.YYYY-MM-DD" and "<base>.YYYY-MM-DD.gz" beside `filename` whose date,
/// taken as midnight UTC, lies before `now` (local) minus `maxAge` calendar days. Names whose rest is
/// not exactly such a date are left alone; maxAge below 1 deletes nothing. Failures are ignored.
void cleanupOldLogs(const std::string& filename, int maxAge, base::SysTime now);

}  // namespace utils::slog
