#include "utils/daemon/manager.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/path.h"
#include "config/flags.h"
#include "utils/slog/logger.h"

namespace utils::daemon {

std::shared_ptr<Manager> Manager::New(base::Env& env, config::TsFlag& flags) {
  return std::make_shared<Manager>(Token{}, env, flags);
}

std::pair<std::string, std::string> Manager::splitID(const std::string& id) {
  const size_t slash = id.find('/');
  if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) return {"", ""};
  return {id.substr(0, slash), id.substr(slash + 1)};
}

void Manager::Update(const GuardSet& guarded, const StartCommands& starExec, const VariableMaps& varExec) {
  std::unique_lock lock(mu_);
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
}

void Manager::StopDaemon() {}

std::vector<std::string> Manager::GetProcessList() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(procs_.size());
  for (const auto& [id, record] : procs_) ids.push_back(id);
  return ids;
}

bool Manager::IsProcessRunning(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return false;
  return isProcessRunning(id, *it->second);
}

base::Status Manager::StartProcess(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return base::Fail("进程 " + id + " 不存在");
  std::shared_ptr<Process> record = it->second;
  if (isProcessRunning(id, *record)) return {};
  startManagedProcess(id, record);
  return {};
}

std::optional<Process> Manager::Record(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = procs_.find(id);
  if (it == procs_.end()) return std::nullopt;
  return *it->second;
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
  utils::slog::Debug("发现并接管外部进程", "id", id, "pid", first->PID);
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

  if (command.empty()) {
    utils::slog::Error("启动守护进程失败: starExec配置为空", "id", id);
    return;
  }
  auto child = startProcess(env_, flags_, group, appID, command, variables);
  if (!child) {
    utils::slog::Error("启动守护进程失败", "id", id, "error", child.error());
    return;
  }
  record->cmd = *child;
  record->running = true;
  record->restarts++;
  utils::slog::Debug("守护进程启动成功", "id", id, "pid", (*child)->Pid(), "restarts", record->restarts);
  try {
    std::thread([self = shared_from_this(), id, record, c = *child] { self->waitAndReap(id, record, c); }).detach();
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
  procs_[id] = std::move(record);
}

void Manager::waitAndReap(const std::string& id, const std::shared_ptr<Process>& record,
                          const std::shared_ptr<Child>& child) {
  auto result = child->Wait();
  std::unique_lock lock(mu_);
  // Only the current record with this very child changes: a dropped id or a record that has
  // since moved on to another process stays as it is.
  auto it = procs_.find(id);
  if (it != procs_.end() && it->second == record && record->cmd == child) {
    record->running = false;
    record->cmd.reset();
  }
  if (!result) {
    utils::slog::Debug("子进程退出", "id", id, "pid", child->Pid(), "error", result.error());
  } else {
    utils::slog::Debug("子进程正常退出", "id", id, "pid", child->Pid(), "exit", *result);
  }
}

}  // namespace utils::daemon
