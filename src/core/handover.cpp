#include "core/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/http.h"
#include "base/path.h"
#include "core/self_update_state.h"
#include "utils/daemon/launcher.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"

extern char** environ;

namespace core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{200};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One short GET of the trial's /health; any answer but 200 is "not yet".
bool HealthAnswers(const std::string& url) {
  auto h = base::http::NewHandle(url, base::http::ClientLimits{});
  if (!h) return false;
  CURL* c = h->get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  if (curl_easy_perform(c) != CURLE_OK) return false;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code == 200;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Stops the trial child and collects it. It may already have ended by itself.
void StopTrial(base::Env& env, pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  (void)env.Signal(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)env.Signal(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Status RunTrial(base::Env& env, const TrialOptions& o) {
  (void)::unlink(o.markerPath.c_str());
  // The trial is the agent itself: it needs the signing key to fetch its manifest. It must not
  // outlive this process: an orphaned trial keeps the API's port from the agent that is started
  // next and restarts guarded apps on a version that never passed. SIGKILL, not SIGTERM: a version on
  // trial is unproven and may not honour a request to stop.
  auto pid = utils::daemon::Spawn(env, o.exe, o.args, "", {std::string(kTrialMarkerEnv) + "=" + o.markerPath},
                                  utils::daemon::SigningKey::kPassed, SIGKILL);
  if (!pid) return base::FailWrap("启动新版本失败", pid.error());

  base::Status verdict = base::Fail("新版本在 " + std::to_string(o.timeout.count() / 1000) + " 秒内未就绪");
  const auto deadline = Clock::now() + o.timeout;
  bool ended = false;
  while (Clock::now() < deadline) {
    if (o.cancel && o.cancel->load()) {
      verdict = base::Fail("自更新被停止");
      break;
    }
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      verdict = base::Fail("新版本已退出: " + DescribeStatus(status));
      ended = true;
      break;
    }
    // The marker comes after the first synchronisation attempt, which starts after the API is up on
    // a healthy agent; both must hold.
    if (env.Exists(o.markerPath) && HealthAnswers(o.healthURL)) {
      verdict = {};
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!ended) StopTrial(env, *pid, o.stopGrace);
  (void)::unlink(o.markerPath.c_str());
  return verdict;
}

base::Error ReplaceProcessImage(const std::string& exe, const std::vector<std::string>& args,
                                const std::vector<std::string>& extraEnv) {
  // Nothing of this image may reach the next one but the standard streams: the listening socket, the
  // log file and any transfer's socket would otherwise stay open, unowned, for the process's life.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || end == e->d_name || fd <= STDERR_FILENO || fd == own) continue;
      int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (const auto& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), envp.data());
  return base::Error::FromErrno(errno, "execve " + exe);
}

void ReapInheritedChildren(base::Env& env) {
  const pid_t self = ::getpid();
  auto pids = env.Processes();
  if (!pids) return;
  for (pid_t pid : *pids) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    // The name in parentheses may hold anything; the fields after the last ')' are: state, ppid.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(fields >> state >> ppid) || ppid != self) continue;
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the child is collected by nobody; it still runs, which is what matters.
    }
  }
}

int EndLeftoverTrials(base::Env& env, const std::string& exe, std::chrono::milliseconds bound) {
  if (exe.empty()) return 0;
  auto pids = env.Processes();
  if (!pids) return 0;
  // The trial's environment as it was started: the agent removes the variable from its own copy,
  // but /proc shows the block the process began with.
  const std::string wanted = std::string(kTrialMarkerEnv) + "=" + exe + ".trial";
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  for (pid_t pid : *pids) {
    if (pid == self) continue;
    auto environ = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    if (!environ) continue;
    std::string_view rest(*environ);
    while (!rest.empty()) {
      size_t end = rest.find('\0');
      if (rest.substr(0, end) == wanted) {
        found.push_back(pid);
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (pid_t pid : found) {
    utils::slog::Warn("结束遗留的试运行进程", "pid", pid, "path", exe);
    (void)env.Signal(pid, SIGKILL);
  }
  // Gone, or a zombie that no longer holds anything, before this process listens.
  const auto deadline = Clock::now() + bound;
  for (pid_t pid : found) {
    while (Clock::now() < deadline) {
      auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      if (!stat) break;
      size_t close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return static_cast<int>(found.size());
}

namespace {
std::atomic<bool> trialRun{false};
}  // namespace

void SetTrialRun(bool trial) { trialRun = trial; }
bool IsTrialRun() { return trialRun; }

void MarkFirstAttempt(const std::string& markerPath) {
  if (markerPath.empty()) return;
  int fd = ::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

bool RepairInterruptedSelfUpdate(base::Env& env, const std::string& exe) {
  if (exe.empty()) return false;
  const std::string dir = base::DirName(exe);
  bool changed = false;
  const std::string backup = exe + ".backup";
  // A record of an uncommitted take-over (or an unreadable one) means the backup is kept on purpose;
  // only a rolled-back record asks for it to go back in place.
  auto pending = ReadPendingCommit(CommitFilePath(exe));
  const bool keepBackup = !pending || (*pending && !(*pending)->rolledBack);
  struct stat st {};
  if (!keepBackup && ::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto old = base::ReadFile(backup);
    auto current = base::ReadFile(exe);
    if (old && current && *old == *current) {
      (void)env.Remove(backup);
    } else if (auto st = env.Rename(backup, exe); st) {
      utils::slog::Warn("自更新被中断，已恢复旧版本", "path", exe);
      changed = true;
    } else {
      utils::slog::Error("恢复备份失败", "error", st.error());
    }
  }
  for (const char* leftover : {".backup.tmp", ".new", ".trial"}) (void)env.Remove(exe + leftover);
  (void)env.SyncDir(dir);
  return changed;
}

}  // namespace core
