#include "utils/daemon/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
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
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                 cp == 0x205F || cp == 0x3000;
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

// The agent's environment plus `extraEnv` ("NAME=value", replacing variables of those names), and
// without the device token's signing key unless the child is the agent itself: an app that could
// read the key could sign tokens as the device.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extraEnv, SigningKey key) {
  const std::string hidden = std::string(utils::rconf::kSigningKeyEnv) + "=";
  auto sameName = [](std::string_view entry, const std::string& x) {
    size_t eq = x.find('=');
    return eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, x, 0, eq + 1) == 0;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (key == SigningKey::kWithheld && entry.starts_with(hidden)) continue;
    if (std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return sameName(entry, x); })) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

base::Error MissingExecutable(const std::string& path, base::Error cause) {
  std::string text = "可执行文件不存在: " + path + ", error: " + cause.Text();
  return base::Error::WithCause(std::move(text), std::move(cause));
}

}  // namespace

// ---- spawning -------------------------------------------------------------------------------

base::Result<pid_t> Spawn(base::Env& env, const std::string& execPath, const std::vector<std::string>& args,
                          const std::string& dir, const std::vector<std::string>& extraEnv, SigningKey key,
                          int parentDeathSignal) {
  // No PATH lookup: the program is the installed file itself.
  base::SpawnRequest r;
  r.path = execPath;
  r.args = args;
  r.env = ChildEnvironment(extraEnv, key);
  r.dir = dir;
  r.parentDeathSignal = parentDeathSignal;
  auto pid = env.Spawn(r);
  if (!pid) return base::FailWrap("fork/exec " + execPath, pid.error());
  return pid;
}

// ---- Child ------------------------------------------------------------------------------------

Child::Child(base::Env& env, pid_t pid, std::string path, std::vector<std::string> args, std::string dir)
    : env_(env), pid_(pid), path_(std::move(path)), args_(std::move(args)), dir_(std::move(dir)) {}

base::Result<int> Child::Wait() {
  {
    base::MutexLock lock(mu_);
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

  base::MutexLock lock(mu_);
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
  exited_ = true;                                 // ended, or no longer our child at all
  return true;
}

bool Child::WaitExited(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::MutexLock lock(mu_);
  for (;;) {
    if (exitedLocked()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The thread in Wait wakes us at once; the short slices also catch an end while nobody waits.
    lock.WaitUntil(exitedCv_, std::min(deadline, now + std::chrono::milliseconds(2)));
  }
}

base::Status Child::Kill() {
  base::MutexLock lock(mu_);
  if (collected_) return base::Fail("os: process already finished");
  if (auto st = env_.Signal(pid_, SIGKILL); !st) return base::FailWrap("kill", st.error());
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

base::Result<std::shared_ptr<Child>> startProcess(base::Env& env, config::TsFlag& flags, const std::string& group,
                                                  const std::string& appId, const std::string& command,
                                                  const VariableMap* variables) {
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
  utils::slog::Debug("StarExec变量解析", "id", appId, "参数数量", args.size());

  // A relative workspace: the file tested above is found from the program's current directory,
  // while the child starts inside the workspace, where the same relative path would name another
  // file. Starting it by its absolute path launches exactly the file that was tested.
  std::string execPath = path;
  if (!execPath.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) execPath = base::JoinPath({cwd, path});
  }

  utils::slog::Debug("进程启动命令", "path", path, "args", args, "starExec", command, "configCachePath",
                     flags.CachePath);
  auto pid = Spawn(env, execPath, args, workspace);
  if (!pid) {
    utils::slog::Error("启动进程失败", "path", path, "error", pid.error());
    return base::FailWrap("启动进程失败", pid.error());
  }
  utils::slog::Debug("进程启动成功", "path", path, "pid", *pid);
  return std::make_shared<Child>(env, *pid, execPath, args, workspace);
}

}  // namespace utils::daemon
