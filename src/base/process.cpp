#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#if TOVRA_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace base {
namespace {

#if TOVRA_HAVE_SPAWN_FILE_ACTIONS_NP
// The agent keeps SIGINT, SIGTERM and SIGHUP blocked in all its threads and ignores SIGPIPE; a child
// must inherit neither (an ignored signal stays ignored across exec, a blocked one stays blocked),
// or an application turns deaf to the signals that stop it.
int PrepareAttributes(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc;
}

int PrepareFiles(posix_spawn_file_actions_t& fa, const SpawnRequest& r) {
  int rc = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = r.stdoutFd >= 0 ? posix_spawn_file_actions_adddup2(&fa, r.stdoutFd, STDOUT_FILENO)
                         : posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec (by us or a library) must not leak into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  if (rc == 0 && !r.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, r.dir.c_str());
  return rc;
}

int SpawnProcess(pid_t* pid, const char* path, const SpawnRequest& r, char* const argv[], char* const envp[]) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  int rc = PrepareAttributes(attr);
  if (rc == 0) rc = PrepareFiles(fa, r);
  if (rc == 0) rc = posix_spawn(pid, path, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}
#endif

// Closes every descriptor from `from` on but `keep`.
void CloseFrom(int from, int keep) {
#ifdef SYS_close_range
  if ((keep == from || syscall(SYS_close_range, from, keep - 1, 0) == 0) &&
      syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  rlimit lim{};
  int end = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (1u << 20)
                ? static_cast<int>(lim.rlim_cur)
                : (1 << 20);
  for (int fd = from; fd < end; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The child set up by hand between fork and exec: the same streams, signals and directory as the
// posix_spawn path. Used without posix_spawn's file actions for closing descriptors and changing the
// directory (Android's libc has neither), and for a parent-death signal, which no spawn attribute
// can set: prctl must run in the child itself, and vfork-like tricks or a helper process would
// either share our memory while doing so or make the helper, not us, the parent that the signal
// watches. Only async-signal-safe calls run in the child, as other threads of the agent may hold
// locks at the fork. An exec failure comes back through a pipe.
int ForkProcess(pid_t* pid, const char* path, const SpawnRequest& r, char* const argv[], char* const envp[]) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const char* chdirTo = r.dir.empty() ? nullptr : r.dir.c_str();
  const int outFd = r.stdoutFd;
  const int deathSignal = r.parentDeathSignal;
  const pid_t parent = getpid();
  sigset_t all, old;
  sigfillset(&all);
  // No handler of the agent may run in the child before its dispositions are reset.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = fork();
  if (child == 0) {
    int out = fcntl(report[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    auto fail = [out](int err) {
      if (write(out, &err, sizeof err) < 0) {
        // nothing more to do: the parent then sees the exit without a report
      }
      _exit(127);
    };
    if (out < 0) fail(errno);
#ifdef PR_SET_PDEATHSIG
    if (deathSignal != 0) {
      if (prctl(PR_SET_PDEATHSIG, deathSignal) != 0) fail(errno);
      // The parent may have died between the fork and the prctl: then the signal never comes.
      if (getppid() != parent) {
        kill(getpid(), deathSignal);
        _exit(128 + deathSignal);
      }
    }
#else
    (void)deathSignal;
    (void)parent;
#endif
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) fail(errno);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
      fail(errno);
    }
    CloseFrom(STDERR_FILENO + 1, out);
    if (chdirTo && chdir(chdirTo) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    fail(errno);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return forkErr;
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

int StartProcess(pid_t* pid, const char* path, const SpawnRequest& r, char* const argv[], char* const envp[]) {
#if TOVRA_HAVE_SPAWN_FILE_ACTIONS_NP
  if (r.parentDeathSignal == 0) return SpawnProcess(pid, path, r, argv, envp);
#endif
  return ForkProcess(pid, path, r, argv, envp);
}

// The program file a name without '/' stands for: the first executable file of that name in a
// directory of PATH. Looked up before the child exists, so that both ways of starting it find the
// same file and the child after a fork never has to allocate.
Result<std::string> FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error::FromErrno(err));
}

}  // namespace

Result<std::vector<pid_t>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(Error::FromErrno(errno, "open /proc"));
  std::vector<pid_t> pids;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(Error::FromErrno(err, "readdirent /proc"));
      break;
    }
    // Every entry named by a decimal number is a process; the rest (self, meminfo, ...) is not.
    std::string_view name(e->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  std::ranges::sort(pids);
  return pids;
}

Result<pid_t> Spawn(const SpawnRequest& r) {
  // A NUL inside a text (possible in a JSON string) would silently cut it short at the system call.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(r.path) || hasNul(r.dir) || std::ranges::any_of(r.args, hasNul) || std::ranges::any_of(r.env, hasNul)) {
    return Fail(Error::FromErrno(EINVAL));
  }
  std::string program = r.path;
  if (r.searchPath) {
    auto found = FindOnPath(r.path);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  // Made before the child exists: after a fork only async-signal-safe calls may run.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(r.path.c_str()));
  for (const auto& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(r.env.size() + 1);
  for (const auto& e : r.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = StartProcess(&pid, program.c_str(), r, argv.data(), envp.data()); rc != 0) {
    return Fail(Error::FromErrno(rc));
  }
  return pid;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<CommandResult> RunCommand(const std::string& name, const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  SpawnRequest r;
  r.path = name;
  r.searchPath = true;
  r.args = args;
  r.env = OwnEnvironment();
  r.stdoutFd = pipefd[1];
  auto pid = Spawn(r);
  close(pipefd[1]);
  if (!pid) {
    close(pipefd[0]);
    return FailWrap("exec: \"" + name + "\"", pid.error());
  }
  CommandResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
  return result;
}

Result<std::string> CommandOutput(const std::string& name, const std::vector<std::string>& args) {
  auto r = RunCommand(name, args);
  if (!r) return Fail(r.error());
  if (r->exitStatus != 0) return Fail("exit status " + std::to_string(r->exitStatus));
  return std::move(r->output);
}

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator serves every allocation and
// glibc's arenas are never set up: malloc_trim would walk them (a crash seen under ASan).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRA_SANITIZER_ALLOCATOR 1
#endif

void ReleaseFreeMemory() {
#if TOVRA_HAVE_MALLOC_TRIM && !defined(TOVRA_SANITIZER_ALLOCATOR)
  ::malloc_trim(0);
#endif
}

}  // namespace base
