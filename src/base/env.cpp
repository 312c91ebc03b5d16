/*
 * Carries out the Env operations on the real system, mostly as thin wrappers over POSIX calls that
 * turn errno into an Error naming the operation and path. Descriptors from the open methods belong
 * to the caller, who passes them to Write, Sync and finally Close. The object has no state of its
 * own, and DefaultEnv hands out a single shared instance.
 */
#include "base/env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/process.h"

namespace base {
namespace {

class PosixEnv final : public Env {
 public:
  SysTime Now() const override { return SystemClock().Now(); }
  std::chrono::steady_clock::time_point Monotonic() const override { return std::chrono::steady_clock::now(); }

  bool SleepFor(std::chrono::nanoseconds d, const Context* ctx) override {
    // WaitFor reports true for a cancelled context or a deadline reached first, hence the
    // negation: true here means that the full time passed.
    if (ctx) return !ctx->WaitFor(d);
    std::this_thread::sleep_for(d);
    return true;
  }

  Result<int> OpenForRead(const std::string& path) override {
    // A directory or a FIFO can still be opened this way, so a caller that needs a regular file
    // must check the type itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
    return fd;
  }

  Result<int> OpenForWrite(const std::string& path, int flags, mode_t mode) override {
    // The process umask still applies to `mode`.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
    return fd;
  }

  Status Write(int fd, std::span<const char> data, const std::string& path) override {
    return WriteAll(fd, std::string_view(data.data(), data.size()), path);
  }

  Status Sync(int fd, const std::string& path) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "sync " + path));
    }
    return {};
  }

  Status Close(int fd, const std::string& path) override {
    // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close " + path));
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open " + dir));
    Status st = Sync(fd, dir);
    ::close(fd);
    // The error was stored in `st` before the close, which may overwrite errno. Causes not listed
    // here, such as EIO, are still returned.
    if (!st) {
      const int e = st.error().Errno();
      if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == EROFS) return {};
    }
    return st;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + from + " " + to));
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + path));
    return {};
  }

  Status Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
    return {};
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    // lstat makes a dangling link count as present. Any failure gives false, including a parent
    // directory that may not be searched.
    return ::lstat(path.c_str(), &st) == 0;
  }

  Result<std::vector<pid_t>> Processes() override { return ListProcesses(); }

  Status Signal(pid_t pid, int sig) override {
    // The pid goes to kill(2) unchanged, so 0 or a negative value addresses a group of processes.
    if (::kill(pid, sig) != 0) return Fail(Error::FromErrno(errno));
    return {};
  }

  Result<pid_t> Spawn(const SpawnRequest& request) override { return base::Spawn(request); }

  http::ClientLimits HttpLimits() const override {
    http::ClientLimits limits;
    limits.maxDownloadRate = http::DownloadRateCap();
    return limits;
  }
};

}  // namespace

Env& DefaultEnv() {
  // Built on the first call; the language guarantees one initialisation even when threads race.
  static PosixEnv env;
  return env;
}

}  // namespace base
