// The side effects that tests must control or break, behind one object: the clock and sleeping,
// the file steps of a durable replacement (open for writing, write, flush, rename, directory
// flush, remove), the process table, signals and starting children, and the bounds of HTTP
// transfers. Components take an Env at construction; only the program's entry point picks the
// real one (DefaultEnv). Tests wrap it (EnvWrapper) to move the clock, skip waits or fail any call.
//
// Everything else (reading files, a process's own entries in /proc, sockets) is done for real
// everywhere, tests included.
//
// Thread safety: the real environment is safe to use from any thread; a wrapper must be as well
// wherever the component it is handed to uses threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_limits.h"
#include "base/process.h"
#include "base/time.h"

namespace base {

class Env : public Clock {
 public:
  ~Env() override = default;

  // ---- time ----------------------------------------------------------------------------------------

  /// The wall-clock time (retry windows, timestamps, backup names).
  SysTime Now() const override = 0;
  /// The monotonic clock (how long something has run): unlike Now, never set back.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  /// Waits `d`. With a context, returns false as soon as `ctx` is cancelled (possibly before `d`);
  /// without one, always waits the whole time and returns true.
  virtual bool SleepFor(std::chrono::nanoseconds d, const Context* ctx = nullptr) = 0;

  // ---- files ---------------------------------------------------------------------------------------
  // Errors read "<what> <path>: <cause>" and keep errno.

  /// open(2) of a file whose content is to be read (hashed): read-only, close-on-exec, never
  /// through a final link (ELOOP), never blocking on a FIFO, never taking a terminal.
  virtual Result<int> OpenForRead(const std::string& path) = 0;

  /// open(2) for writing: `flags` gets O_CLOEXEC added; `mode` applies when the file is created.
  virtual Result<int> OpenForWrite(const std::string& path, int flags, mode_t mode) = 0;
  /// Writes all of `data`, resuming after short writes and EINTR ("write <path>").
  virtual Status Write(int fd, std::span<const char> data, const std::string& path) = 0;
  /// fsync(2), retried on EINTR ("sync <path>").
  virtual Status Sync(int fd, const std::string& path) = 0;
  /// close(2), never retried (on Linux the descriptor is gone even on EINTR, which counts as closed).
  virtual Status Close(int fd, const std::string& path) = 0;
  /// Flushes directory `dir` so that renames and new entries in it survive a power cut. File systems
  /// that cannot flush a directory at all (EINVAL, ENOTSUP/EOPNOTSUPP, EROFS) count as success:
  /// nothing more can be done there, and the file itself is already safe.
  virtual Status SyncDir(const std::string& dir) = 0;
  /// rename(2) ("rename <from> <to>").
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  /// unlink(2) ("remove <path>"); a missing file is an error with ENOENT, callers decide.
  virtual Status Remove(const std::string& path) = 0;
  /// chmod(2) ("chmod <path>").
  virtual Status Chmod(const std::string& path, mode_t mode) = 0;
  /// Whether anything (a link included, not followed) stands at `path`.
  virtual bool Exists(const std::string& path) = 0;

  // ---- processes -----------------------------------------------------------------------------------

  /// The ids of all processes, ascending (base::ListProcesses).
  virtual Result<std::vector<pid_t>> Processes() = 0;
  /// kill(2); the error is the bare cause ("no such process"), callers say what they signalled.
  virtual Status Signal(pid_t pid, int sig) = 0;
  /// Starts a child with nothing of ours in it but what `request` names (base::Spawn).
  virtual Result<pid_t> Spawn(const SpawnRequest& request) = 0;

  // ---- network -------------------------------------------------------------------------------------

  /// The bounds every new HTTP(S) transfer gets (tests shorten them to meet a stalled server quickly).
  virtual http::ClientLimits HttpLimits() const = 0;
};

/// The real environment, one per process.
Env& DefaultEnv();

/// Forwards every call to another environment; tests override the calls they care about.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  SysTime Now() const override { return target_.Now(); }
  std::chrono::steady_clock::time_point Monotonic() const override { return target_.Monotonic(); }
  bool SleepFor(std::chrono::nanoseconds d, const Context* ctx = nullptr) override { return target_.SleepFor(d, ctx); }
  Result<int> OpenForRead(const std::string& path) override { return target_.OpenForRead(path); }
  Result<int> OpenForWrite(const std::string& path, int flags, mode_t mode) override {
    return target_.OpenForWrite(path, flags, mode);
  }
  Status Write(int fd, std::span<const char> data, const std::string& path) override {
    return target_.Write(fd, data, path);
  }
  Status Sync(int fd, const std::string& path) override { return target_.Sync(fd, path); }
  Status Close(int fd, const std::string& path) override { return target_.Close(fd, path); }
  Status SyncDir(const std::string& dir) override { return target_.SyncDir(dir); }
  Status Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  Status Remove(const std::string& path) override { return target_.Remove(path); }
  Status Chmod(const std::string& path, mode_t mode) override { return target_.Chmod(path, mode); }
  bool Exists(const std::string& path) override { return target_.Exists(path); }
  Result<std::vector<pid_t>> Processes() override { return target_.Processes(); }
  Status Signal(pid_t pid, int sig) override { return target_.Signal(pid, sig); }
  Result<pid_t> Spawn(const SpawnRequest& request) override { return target_.Spawn(request); }
  http::ClientLimits HttpLimits() const override { return target_.HttpLimits(); }

 private:
  Env& target_;
};

}  // namespace base
