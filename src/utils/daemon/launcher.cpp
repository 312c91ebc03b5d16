#include "utils/daemon/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "config/flags.h"
#include "utils/rconf/jwt.h"
#include "utils/slog/logger.h"

extern char** environ;

namespace utils::daemon {
namespace {

// Length of the white-space character at s[i], or 0. The set is Unicode's White_Space property as
// Go's unicode.IsSpace has it; malformed UTF-8 is never white space.
size_t SpaceLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c == 0xC2 && cont(1)) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                  (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

std::string SignalText(int sig) {
  const char* name = strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

#if TOVRA_HAVE_SPAWN_FILE_ACTIONS_NP
// Resets what a child must not inherit from the program: blocked signals and signal dispositions
// (an ignored SIGPIPE or a blocked SIGTERM would otherwise make the application deaf to them).
base::Status PrepareAttributes(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "posix_spawnattr"));
  return {};
}

base::Status PrepareFiles(posix_spawn_file_actions_t& fa, const std::string& dir) {
  int rc = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec (by us or a library) must not leak into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "posix_spawn_file_actions"));
  return {};
}

int StartProcess(pid_t* pid, const char* path, const std::string& dir, char* const argv[], char* const envp[]) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  int rc = 0;
  auto prepared = PrepareAttributes(attr);
  if (prepared) prepared = PrepareFiles(fa, dir);
  if (!prepared) rc = prepared.error().Errno() ? prepared.error().Errno() : EINVAL;
  // posix_spawn, not posix_spawnp: the program is the installed file itself, never a PATH lookup.
  else rc = posix_spawn(pid, path, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}
#else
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

// Without posix_spawn's file actions for closing descriptors and changing the directory (Android's
// libc has neither), the child is set up by hand between fork and exec: the same streams, signals
// and directory as the posix_spawn path. Only async-signal-safe calls run in the child, as other
// threads of the agent may hold locks at the fork. An exec failure comes back through a pipe.
int StartProcess(pid_t* pid, const char* path, const std::string& dir, char* const argv[], char* const envp[]) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const char* chdirTo = dir.empty() ? nullptr : dir.c_str();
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
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) fail(errno);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) fail(errno);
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
#endif

// The agent's environment plus `extraEnv` ("NAME=value", replacing variables of those names), and
// without the device token's signing key unless the child is the agent itself: an app that could
// read the key could sign tokens as the device.
std::vector<char*> ChildEnvironment(const std::vector<std::string>& extraEnv, SigningKey key) {
  const std::string hidden = std::string(rconf::kSigningKeyEnv) + "=";
  auto sameName = [](std::string_view entry, const std::string& x) {
    size_t eq = x.find('=');
    return eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, x, 0, eq + 1) == 0;
  };
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (key == SigningKey::kWithheld && entry.starts_with(hidden)) continue;
    if (std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return sameName(entry, x); })) {
      continue;
    }
    env.push_back(*e);
  }
  for (const auto& x : extraEnv) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

base::Error MissingExecutable(const std::string& path, base::Error cause) {
  std::string text = "可执行文件不存在: " + path + ", error: " + cause.Text();
  return base::Error::WithCause(std::move(text), std::move(cause));
}

}  // namespace

// ---- spawning -------------------------------------------------------------------------------

base::Result<pid_t> Spawn(const std::string& execPath, const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& extraEnv, SigningKey key) {
  // A NUL inside a text (possible in a JSON string) would silently cut it short at the system call.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(execPath) || hasNul(dir) || std::any_of(args.begin(), args.end(), hasNul)) {
    return base::Fail(base::Error::FromErrno(EINVAL, "fork/exec " + execPath));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(execPath.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = ChildEnvironment(extraEnv, key);
  pid_t pid = 0;
  int rc = StartProcess(&pid, execPath.c_str(), dir, argv.data(), env.data());
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "fork/exec " + execPath));
  return pid;
}

// ---- Child ------------------------------------------------------------------------------------

Child::Child(pid_t pid, std::string path, std::vector<std::string> args, std::string dir)
    : pid_(pid), path_(std::move(path)), args_(std::move(args)), dir_(std::move(dir)) {}

base::Result<int> Child::Wait() {
  {
    std::lock_guard lock(mu_);
    if (waitCalled_) return base::Fail("exec: Wait was already called");
    waitCalled_ = true;
  }
  // Wait for the end without collecting it, so that Kill (under mu_) can never hit a reused id:
  // the id stays ours until waitpid below runs with mu_ held.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  const int waitErr = rc < 0 ? errno : 0;

  std::lock_guard lock(mu_);
  exited_ = true;
  exitedCv_.notify_all();
  if (waitErr != 0) {
    collected_ = true;  // not our child any more: never signal this id again
    return base::Fail(base::Error::FromErrno(waitErr, "wait"));
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  const int collectErr = got < 0 ? errno : 0;
  collected_ = true;
  if (collectErr != 0) return base::Fail(base::Error::FromErrno(collectErr, "wait"));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return 0;
    return base::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return base::Fail(text);
  }
  return base::Fail("exit status unknown");
}

bool Child::exitedLocked() {
  if (exited_ || collected_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc == 0 && info.si_pid == 0) return false;  // still running
  exited_ = true;  // ended, or no longer our child at all
  return true;
}

bool Child::WaitExited(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mu_);
  for (;;) {
    if (exitedLocked()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The thread in Wait wakes us at once; the short slices also catch an end while nobody waits.
    exitedCv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(2)));
  }
}

base::Status Child::Kill() {
  std::lock_guard lock(mu_);
  if (collected_) return base::Fail("os: process already finished");
  if (::kill(pid_, SIGKILL) != 0) return base::Fail(base::Error::FromErrno(errno, "kill"));
  return {};
}

// ---- launch -----------------------------------------------------------------------------------

std::string InstallPath(const std::string& workspace, const std::string& group, const std::string& appId) {
  if (group == "apps") return base::JoinPath({workspace, appId});
  return base::JoinPath({workspace, group, appId});
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SpaceLen(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < text.size() && SpaceLen(text, i) == 0) ++i;
    fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

base::Result<std::shared_ptr<Child>> startProcess(config::TsFlag& flags, const std::string& group, const std::string& appId,
                                                  const std::string& command, const VariableMap* variables) {
  const std::string workspace = flags.Workspace;
  const std::string path = InstallPath(workspace, group, appId);
  // The confinement comes before any look at the file: an id of ".." must not even probe outside.
  if (!base::IsStrictlyBelow(workspace, path)) {
    return base::Fail(MissingExecutable(path, base::Error("路径不在工作目录之下")));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(MissingExecutable(path, base::Error::FromErrno(errno, "stat " + path)));
  }
  // A link inside the workspace must not make us start a program that lies outside it.
  auto root = base::ResolveExisting(workspace);
  auto real = base::ResolveExisting(path);
  if (!root || !real || !base::IsStrictlyBelow(*root, *real)) {
    return base::Fail(MissingExecutable(path, base::Error("路径经符号链接通向工作目录之外")));
  }

  const std::vector<std::string> args = SplitFields(VariableResolver(flags).ResolveVariables(command, variables));
  slog::Debug("StarExec变量解析", "id", appId, "参数数量", args.size());

  // A relative workspace: the file tested above is found from the program's current directory,
  // while the child starts inside the workspace, where the same relative path would name another
  // file. Starting it by its absolute path launches exactly the file that was tested.
  std::string execPath = path;
  if (!execPath.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) execPath = base::JoinPath({cwd, path});
  }

  slog::Debug("进程启动命令", "path", path, "args", args, "starExec", command, "configCachePath",
              flags.CachePath);
  auto pid = Spawn(execPath, args, workspace);
  if (!pid) {
    slog::Error("启动进程失败", "path", path, "error", pid.error());
    return base::FailWrap("启动进程失败", pid.error());
  }
  slog::Debug("进程启动成功", "path", path, "pid", *pid);
  return std::make_shared<Child>(*pid, execPath, args, workspace);
}

}  // namespace utils::daemon
