#include "utils/daemon/manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/path.h"
#include "base/running_file.h"
#include "config/flags.h"
#include "utils/slog/logger.h"

namespace utils::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends, also for a process that is not our
// child. Kernels before 5.3 (and C libraries that do not name the call) have none: ENOSYS, and the
// guard check stays the way back for adopted processes there.
int OpenProcessFd(int64_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The end of an own child as the launcher words it: "exit status 0" for a clean end too, so that
// /status always shows what happened.
std::string ExitText(const base::Result<int>& result) {
  if (result) return "exit status " + std::to_string(*result);
  return result.error().Text();
}

}  // namespace

std::string_view GuardStateName(GuardState state) {
  switch (state) {
    case GuardState::kRunning: return "running";
    case GuardState::kBackingOff: return "backing_off";
    case GuardState::kCrashLoop: return "crash_loop";
    case GuardState::kTrial: return "trial";
    case GuardState::kStopped: return "stopped";
    case GuardState::kReverted: return "reverted";
  }
  return "stopped";
}

Manager::Manager(Token, base::Env& env, config::TsFlag& flags, Supervision supervision)
    : env_(env), flags_(flags), finder_(env), supervision_(supervision) {}

Manager::~Manager() {
  StopDaemon();
  for (auto& [id, w] : watches_) ::close(w.fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<Manager> Manager::New(base::Env& env, config::TsFlag& flags, Supervision supervision) {
  auto m = std::make_shared<Manager>(Token{}, env, flags, supervision);
  if (supervision != Supervision::kRestartOnExit) return m;
  m->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->wakeFd_ < 0) {
    utils::slog::Error("守护进程监视线程启动失败", "error", base::Error::FromErrno(errno, "eventfd"));
    return m;
  }
  try {
    // Holds no reference of its own: the manager's end stops and joins it.
    base::MutexLock lock(m->threadMu_);
    m->thread_ = std::thread([raw = m.get()] { raw->supervise(); });
  } catch (const std::system_error& e) {
    utils::slog::Error("守护进程监视线程启动失败", "error", e.what());
  }
  return m;
}

std::pair<std::string, std::string> Manager::splitID(const std::string& id) {
  const size_t slash = id.find('/');
  if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) return {"", ""};
  return {id.substr(0, slash), id.substr(slash + 1)};
}

void Manager::Update(const GuardSet& guarded, const StartCommands& starExec, const VariableMaps& varExec) {
  base::WriterMutexLock lock(mu_);
  std::unordered_set<std::string> wanted;
  for (const auto& [id, guard] : guarded)
    if (guard) wanted.insert(id);

  for (auto it = procs_.begin(); it != procs_.end();) {
    const std::string& id = it->first;
    if (wanted.contains(id)) {
      ++it;
      continue;
    }
    const Process& record = *it->second;
    if (record.cmd) {
      (void)record.cmd->Kill();  // an already ended child needs nothing; its reaper logs the end
    } else if (record.externalPID > 0) {
      utils::slog::Debug("停止守护外部进程", "id", id, "pid", record.externalPID);
    }
    unwatch(id);
    config_.erase(id);
    varExec_.erase(id);
    it = procs_.erase(it);
  }

  for (const std::string& id : wanted) {
    if (!procs_.contains(id)) {
      tryAttachExistingProcess(id);
      if (!procs_.contains(id)) procs_.emplace(id, std::make_shared<Process>());
    }
    if (auto c = starExec.find(id); c != starExec.end()) config_[id] = c->second;
    if (auto v = varExec.find(id); v != varExec.end()) varExec_[id] = v->second;
  }
  if (!wanted.empty()) utils::slog::Debug("守护进程配置已更新", "count", wanted.size());

  // An app newly installed or newly guarded starts now rather than at the next guard check. One
  // that was started before (and ended, or failed to start) is left to its back-off or the check.
  if (supervision_ != Supervision::kRestartOnExit || stopping_) return;
  for (const std::string& id : wanted) {
    Process& record = *procs_.at(id);
    if (record.cmd || record.externalPID > 0 || record.startAt || record.restarts > 0 || record.trial) continue;
    const auto [group, appID] = splitID(id);
    const std::string path = InstallPath(flags_.Workspace, group, appID);
    if (!base::IsStrictlyBelow(flags_.Workspace, path) || !env_.Exists(path)) continue;
    utils::slog::Debug("守护应用将立即启动", "id", id);
    scheduleStart(record, std::chrono::milliseconds(0), false);
  }
}

void Manager::StopDaemon() {
  {
    base::WriterMutexLock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      int cancelled = 0;
      for (auto& [id, record] : procs_) {
        record->stableAt.reset();
        if (!record->startAt) continue;
        record->startAt.reset();
        record->state = GuardState::kStopped;
        ++cancelled;
      }
      if (cancelled > 0) utils::slog::Info("已取消等待中的守护应用重启", "count", cancelled);
    }
  }
  wake();
  base::MutexLock join(threadMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Manager::ClockMoved() { wake(); }

std::vector<std::string> Manager::GetProcessList() const {
  base::ReaderMutexLock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(procs_.size());
  for (const auto& [id, record] : procs_) ids.push_back(id);
  return ids;
}

bool Manager::IsProcessRunning(const std::string& id) {
  base::WriterMutexLock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return false;
  return isProcessRunning(id, *it->second);
}

base::Status Manager::StartProcess(const std::string& id) {
  base::WriterMutexLock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return base::Fail("进程 " + id + " 不存在");
  std::shared_ptr<Process> record = it->second;
  if (isProcessRunning(id, *record)) return {};
  if (record->trial) return {};  // the trial starts what it needs itself
  startManagedProcess(id, record);
  return {};
}

bool Manager::RestartPending(const std::string& id) const {
  base::ReaderMutexLock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return false;
  return it->second->trial.has_value() || (it->second->startAt.has_value() && it->second->startAfterEnd);
}

void Manager::SetTrialObserver(std::function<void(const TrialOutcome&)> observer) {
  base::WriterMutexLock lock(mu_);
  trialObserver_ = std::move(observer);
}

std::optional<Process> Manager::Record(const std::string& id) const {
  base::ReaderMutexLock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return std::nullopt;
  return *it->second;
}

std::optional<std::string> Manager::StartCommand(const std::string& id) const {
  base::ReaderMutexLock lock(mu_);
  auto it = config_.find(id);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::vector<std::shared_ptr<ProcessInfo>>> Manager::findInstances(const std::string& id) const {
  // Only processes of this app's own file count: a program that merely shares its name (a system
  // tool, the same app in another workspace) is never adopted.
  const auto [group, appID] = splitID(id);
  const std::string workspace = flags_.Workspace;
  const std::string path = InstallPath(workspace, group, appID);
  if (!base::IsStrictlyBelow(workspace, path)) return std::vector<std::shared_ptr<ProcessInfo>>{};
  return finder_.FindProcessesByFile(path);
}

bool Manager::isProcessRunning(const std::string& id, Process& record) {
  const std::string appID = splitID(id).second;

  if (record.cmd) {
    if (isProcessAlive(*record.cmd)) {
      record.running = true;
      return true;
    }
    // Under supervision the reaper alone retires the child: it has the exit status and notes the
    // end, which a reset here would hide from it.
    if (supervision_ == Supervision::kRestartOnExit) {
      record.running = false;
      return false;
    }
    record.cmd.reset();
    record.running = false;
  }

  if (record.externalPID > 0) {
    // The id alone may have been reused by another program: it must still run the app's file.
    if (finder_.IsProcessRunning(record.externalPID)) {
      auto same = findInstances(id);
      if (same) {
        for (const auto& p : *same)
          if (p->PID == record.externalPID) return true;
      }
      utils::slog::Debug("发现PID存在但不是目标进程，清理状态", "id", id, "pid", record.externalPID);
    }
    record.externalPID = 0;
    record.processInfo.reset();
    unwatch(id);
  }

  auto found = findInstances(id);
  if (!found) {
    utils::slog::Debug("查找进程失败", "appID", appID, "error", found.error());
    return false;
  }
  if (found->empty()) return false;
  const auto& first = found->front();
  record.externalPID = first->PID;
  record.processInfo = first;
  record.running = true;
  record.startedAt = env_.Monotonic();
  record.startAt.reset();
  if (!record.trial) record.state = runningState(record);
  utils::slog::Debug("发现并接管外部进程", "id", id, "pid", first->PID);
  watchAdopted(id, record);
  return true;
}

// The reaper is already waiting for this child and alone may collect it; the probe only looks
// at whether the child has ended, so the reaper still gets the exit status.
bool Manager::isProcessAlive(Child& child) { return !child.WaitExited(std::chrono::milliseconds(10)); }

void Manager::startManagedProcess(const std::string& id, const std::shared_ptr<Process>& record) {
  const auto [group, appID] = splitID(id);
  std::string command;
  if (auto c = config_.find(id); c != config_.end()) command = c->second;
  const VariableMap* variables = nullptr;
  if (auto v = varExec_.find(id); v != varExec_.end() && v->second) variables = &*v->second;

  // Pending or not, this start settles it; a failed one leaves the app to the guard check.
  record->startAt.reset();
  if (command.empty()) {
    utils::slog::Error("启动守护进程失败: starExec配置为空", "id", id);
    record->state = GuardState::kStopped;
    return;
  }
  // The supervision thread holds no reference: while the manager is being destroyed it starts
  // nothing. No reference is taken before the start either: a failed start would drop it here,
  // under mu_, and were it the last one the manager's end would take mu_ again on this thread.
  if (weak_from_this().expired()) return;
  auto child = startProcess(env_, flags_, group, appID, command, variables);
  if (!child) {
    utils::slog::Error("启动守护进程失败", "id", id, "error", child.error());
    record->state = GuardState::kStopped;
    return;
  }
  record->cmd = *child;
  record->running = true;
  record->restarts++;
  record->startedAt = env_.Monotonic();
  record->state = runningState(*record);
  // Only a run after an end has a back-off or a crash loop to clear once it proves healthy.
  if (record->backoff.count() > 0 || record->crashLoop) {
    record->stableAt = record->startedAt + kStableRun;
    wake();
  }
  utils::slog::Debug("守护进程启动成功", "id", id, "pid", (*child)->Pid(), "restarts", record->restarts);
  // The reaper keeps its manager; the reference moves to it at once, so it is never dropped here.
  std::shared_ptr<Manager> self = weak_from_this().lock();
  if (!self) return;  // the manager ended meanwhile; nothing is left to record the end in
  try {
    std::thread([self = std::move(self), id, record, c = *child] { self->waitAndReap(id, record, c); }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the checks still see the end (the probe does not need it); only the exit
    // status is never collected and the child stays a zombie until the program ends.
  }
}

void Manager::tryAttachExistingProcess(const std::string& id) {
  const std::string appID = splitID(id).second;
  auto found = findInstances(id);
  if (!found) {
    utils::slog::Debug("查找已运行进程失败", "appID", appID, "error", found.error());
    return;
  }
  if (found->empty()) {
    utils::slog::Debug("未找到已运行的进程", "appID", appID);
    return;
  }
  const auto& first = found->front();
  utils::slog::Debug("发现已运行的进程，开始接管", "id", id, "pid", first->PID);
  auto record = std::make_shared<Process>();
  record->running = true;
  record->externalPID = first->PID;
  record->processInfo = first;
  record->startedAt = env_.Monotonic();
  record->state = GuardState::kRunning;
  watchAdopted(id, *record);
  procs_[id] = std::move(record);
}

void Manager::waitAndReap(const std::string& id, const std::shared_ptr<Process>& record,
                          const std::shared_ptr<Child>& child) {
  auto result = child->Wait();
  base::WriterMutexLock lock(mu_);
  // Only the current record with this very child changes: a dropped id or a record that has
  // since moved on to another process stays as it is.
  auto it = procs_.find(id);
  const bool current = it != procs_.end() && it->second == record && record->cmd == child;
  if (current) {
    record->running = false;
    record->cmd.reset();
  }
  if (current && supervision_ == Supervision::kRestartOnExit) {
    noteEnd(id, *record, child->Pid(), ExitText(result));
    return;
  }
  if (!result) {
    utils::slog::Debug("子进程退出", "id", id, "pid", child->Pid(), "error", result.error());
  } else {
    utils::slog::Debug("子进程正常退出", "id", id, "pid", child->Pid(), "exit", *result);
  }
}

// ---- supervision ----------------------------------------------------------------------------------

void Manager::noteEnd(const std::string& id, Process& record, int64_t pid, const std::string& exit) {
  const auto now = env_.Monotonic();
  const auto ran = record.startedAt == Clock::time_point{} ? Clock::duration::zero() : now - record.startedAt;
  record.lastExit = exit;
  record.lastEnd = env_.Now();
  record.stableAt.reset();
  utils::slog::Warn("守护应用已退出", "id", id, "pid", pid, "exit", exit, "runtime", ran);
  if (stopping_) {
    record.state = GuardState::kStopped;
    return;
  }
  // A release on trial is not started again: its end decides the trial. The instance that made way
  // for it ended on purpose.
  if (record.trial) {
    if (record.trial->phase == Trial::Phase::kWatching) trialEnded(id, record, exit);
    return;
  }
  if (ran >= kStableRun) stableReached(id, record);
  record.recentEnds.push_back(now);
  while (!record.recentEnds.empty() && now - record.recentEnds.front() > kCrashLoopWindow)
    record.recentEnds.pop_front();
  std::chrono::milliseconds delay =
      record.backoff.count() == 0 ? kFirstBackoff : std::min(record.backoff * 2, kMaxBackoff);
  if (!record.crashLoop && record.recentEnds.size() >= kCrashLoopEnds) {
    record.crashLoop = true;
    utils::slog::Warn("守护应用进入崩溃循环", "id", id, "ends", record.recentEnds.size(), "window",
                      std::chrono::duration_cast<std::chrono::nanoseconds>(kCrashLoopWindow));
  }
  if (record.crashLoop) delay = kMaxBackoff;
  record.backoff = delay;
  utils::slog::Info("守护应用将在退避后重启", "id", id, "delay", delay);
  scheduleStart(record, delay, true);
}

void Manager::scheduleStart(Process& record, std::chrono::milliseconds delay, bool afterEnd) {
  record.startAt = env_.Monotonic() + delay;
  record.startAfterEnd = afterEnd;
  if (afterEnd) record.state = record.crashLoop ? GuardState::kCrashLoop : GuardState::kBackingOff;
  wake();
}

void Manager::startDue(const std::string& id, const std::shared_ptr<Process>& record) {
  const bool afterEnd = record->startAfterEnd;
  record->startAt.reset();
  // An instance may have come meanwhile: the guard check's start, or one found by its file.
  if (isProcessRunning(id, *record)) return;
  const int before = record->restarts;
  startManagedProcess(id, record);
  if (record->restarts > before && afterEnd) {
    record->exitRestarts++;
    utils::slog::Info("守护应用退避后已重启", "id", id, "pid", record->cmd->Pid(), "restarts", record->exitRestarts);
  }
}

void Manager::stableReached(const std::string& id, Process& record) {
  record.stableAt.reset();
  record.backoff = std::chrono::milliseconds(0);
  record.recentEnds.clear();
  if (!record.crashLoop) return;
  record.crashLoop = false;
  if (record.state == GuardState::kCrashLoop) record.state = GuardState::kRunning;
  utils::slog::Warn("守护应用已脱离崩溃循环", "id", id, "runtime",
                    std::chrono::duration_cast<std::chrono::nanoseconds>(kStableRun));
}

void Manager::watchAdopted(const std::string& id, const Process& record) {
  if (supervision_ != Supervision::kRestartOnExit || wakeFd_ < 0 || record.externalPID <= 0) return;
  unwatch(id);
  const int fd = OpenProcessFd(record.externalPID);
  if (fd < 0) {
    utils::slog::Debug("无法监视接管的进程，由定时检查兜底", "id", id, "pid", record.externalPID, "error",
                       base::Error::FromErrno(errno, "pidfd_open"));
    return;
  }
  watches_[id] = Watch{fd, record.externalPID};
  wake();
}

void Manager::unwatch(const std::string& id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::close(it->second.fd);
  watches_.erase(it);
}

void Manager::adoptedEnded(const std::string& id, int64_t pid) {
  unwatch(id);
  auto it = procs_.find(id);
  if (it == procs_.end() || it->second->externalPID != pid) return;
  Process& record = *it->second;
  record.externalPID = 0;
  record.processInfo.reset();
  record.running = false;
  // Not our child: how it ended is the business of its own parent.
  noteEnd(id, record, pid, "unknown");
}

GuardState Manager::runningState(const Process& record) const {
  if (record.crashLoop) return GuardState::kCrashLoop;
  return record.refusedChecksum.empty() ? GuardState::kRunning : GuardState::kReverted;
}

// ---- trials of a new release ----------------------------------------------------------------------

uint64_t Manager::BeginTrial(const std::string& id, const TrialStart& start) {
  const auto [group, appID] = splitID(id);
  // The instances to end run the previous release, which now shows under its kept name.
  const base::RunningFile previous(InstallPath(flags_.Workspace, group, appID), {start.previousPath});
  std::vector<pid_t> ending;
  uint64_t generation = 0;
  {
    base::WriterMutexLock lock(mu_);
    std::shared_ptr<Process>& slot = procs_[id];
    if (!slot) slot = std::make_shared<Process>();
    Process& record = *slot;
    config_[id] = start.command;
    varExec_[id] = start.variables;
    generation = ++trialGeneration_;
    record.trial = Trial{Trial::Phase::kEnding, start.checksum, generation, start.period, {}};
    record.startAt.reset();
    record.stableAt.reset();
    record.state = GuardState::kTrial;
    // The instance's end is ours, not the app's: its reaper finds the record moved on and only logs.
    if (record.cmd) ending.push_back(record.cmd->Pid());
    if (record.externalPID > 0) ending.push_back(static_cast<pid_t>(record.externalPID));
    record.cmd.reset();
    record.externalPID = 0;
    record.processInfo.reset();
    record.running = false;
    unwatch(id);
  }
  for (pid_t pid : previous.Processes(env_))
    if (std::ranges::find(ending, pid) == ending.end()) ending.push_back(pid);

  auto stopping = [&] {
    base::ReaderMutexLock lock(mu_);
    return stopping_;
  };
  // Waits until every instance is gone, the deadline passes or the program stops.
  auto waitGone = [&](Clock::time_point deadline) {
    for (;;) {
      std::erase_if(ending, [&](pid_t pid) { return !previous.RunBy(pid); });
      if (ending.empty() || env_.Monotonic() >= deadline || stopping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (pid_t pid : ending) {
    utils::slog::Info("结束旧版本守护应用实例", "id", id, "pid", pid);
    (void)env_.Signal(pid, SIGTERM);  // one that is gone already needs nothing
  }
  waitGone(env_.Monotonic() + kTrialStopGrace);
  if (!ending.empty() && !stopping()) {
    for (pid_t pid : ending) {
      utils::slog::Warn("旧版本守护应用实例未在限期内退出，强制结束", "id", id, "pid", pid);
      (void)env_.Signal(pid, SIGKILL);
    }
    waitGone(env_.Monotonic() + std::chrono::seconds(1));
  }

  base::WriterMutexLock lock(mu_);
  auto it = procs_.find(id);
  // A stop leaves the trial to the next start of the program; a newer trial or a dropped id has
  // taken over meanwhile.
  if (stopping_ || it == procs_.end() || !it->second->trial || it->second->trial->generation != generation) {
    return generation;
  }
  std::shared_ptr<Process> record = it->second;
  startManagedProcess(id, record);
  if (!record->cmd) {
    trialEnded(id, *record, "start failed");
    return generation;
  }
  record->state = GuardState::kTrial;
  record->trial->phase = Trial::Phase::kWatching;
  record->trial->until = record->startedAt + start.period;
  utils::slog::Info("守护应用新版本试运行中", "id", id, "pid", record->cmd->Pid(), "checksum", start.checksum, "period",
                    std::chrono::duration_cast<std::chrono::nanoseconds>(start.period));
  wake();
  return generation;
}

void Manager::trialEnded(const std::string& id, Process& record, const std::string& exit) {
  record.trial->phase = Trial::Phase::kEnded;
  record.state = GuardState::kTrial;
  TrialOutcome ended{id, record.trial->checksum, record.trial->generation, false, exit};
  if (trialObserver_) {
    trialObserver_(ended);
    return;
  }
  // Nobody can put the previous release back: the app is treated like any other that ended.
  record.trial.reset();
  scheduleStart(record, kFirstBackoff, true);
}

void Manager::TrialReverted(const std::string& id, uint64_t generation, const std::string& refusedChecksum) {
  base::WriterMutexLock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end() || !it->second->trial || it->second->trial->generation != generation) return;
  Process& record = *it->second;
  record.trial.reset();
  record.refusedChecksum = refusedChecksum;
  record.state = GuardState::kReverted;
  if (!stopping_) scheduleStart(record, std::chrono::milliseconds(0), false);
}

void Manager::wake() const {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Manager::supervise() {
  std::vector<pollfd> fds;
  std::vector<std::pair<std::string, Watch>> polled;
  for (;;) {
    int timeoutMs = -1;
    {
      base::WriterMutexLock lock(mu_);
      if (stopping_) return;
      const auto now = env_.Monotonic();
      std::optional<Clock::time_point> next;
      auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
      for (auto& [id, record] : procs_) {
        if (record->stableAt) {
          if (*record->stableAt <= now) {
            stableReached(id, *record);
          } else {
            sooner(*record->stableAt);
          }
        }
        if (record->startAt) {
          if (*record->startAt <= now) {
            startDue(id, record);
          } else {
            sooner(*record->startAt);
          }
        }
        // A start just made may have set its own healthy-run mark.
        if (record->stableAt) sooner(*record->stableAt);
        if (record->trial && record->trial->phase == Trial::Phase::kWatching) {
          if (record->trial->until > now) {
            sooner(record->trial->until);
            continue;
          }
          TrialOutcome held{id, record->trial->checksum, record->trial->generation, true, ""};
          record->trial.reset();
          record->refusedChecksum.clear();
          if (record->cmd || record->externalPID > 0) record->state = runningState(*record);
          utils::slog::Info("守护应用新版本试运行通过", "id", id, "checksum", held.checksum);
          if (trialObserver_) trialObserver_(held);
        }
      }
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      polled.assign(1, {});
      for (const auto& [id, w] : watches_) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        polled.emplace_back(id, w);
      }
      if (next) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - env_.Monotonic()).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX));
      }
    }
    int n;
    do {
      n = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    base::WriterMutexLock lock(mu_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // The watch may have been replaced meanwhile; only the very one polled counts.
      auto w = watches_.find(polled[i].first);
      if (w == watches_.end() || w->second.fd != polled[i].second.fd || w->second.pid != polled[i].second.pid) continue;
      adoptedEnded(polled[i].first, polled[i].second.pid);
    }
  }
}

}  // namespace utils::daemon
