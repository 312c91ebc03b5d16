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
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"
#include "utils/daemon/launcher.h"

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
  // The trial is the agent itself: it needs the signing key to fetch its manifest.
  auto pid = utils::daemon::Spawn(env, o.exe, o.args, "", {std::string(kTrialMarkerEnv) + "=" + o.markerPath},
                                  utils::daemon::SigningKey::kPassed);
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

base::Error ReplaceProcessImage(const std::string& exe, const std::vector<std::string>& args) {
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
  ::execve(exe.c_str(), argv.data(), environ);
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
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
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
