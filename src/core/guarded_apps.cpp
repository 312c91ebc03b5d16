// Guarded apps: registration with the daemon manager, the periodic guard check (process pass and
// update pass) and the stop operations.
#include <mutex>

#include "base/hex.h"
#include "core/update_manager.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"

namespace core {

std::vector<std::string> RegisterGuardedApps(utils::daemon::Manager& daemon, const utils::rconf::Config& config,
                                             const std::function<bool(const std::string&)>& isSelf,
                                             const RefusedEntry& refused) {
  utils::daemon::Manager::GuardSet guarded;
  utils::daemon::Manager::StartCommands starExec;
  utils::daemon::Manager::VariableMaps varExec;
  std::vector<std::string> selfIgnored;
  utils::rconf::ForEachAppGroup(config, [&](const std::string& group, const std::vector<utils::rconf::App>& apps) {
    for (const utils::rconf::App& app : apps) {
      if (!app.HasGuard || !app.Status) continue;
      if (refused && refused(group, app)) {
        // A refused entry changes nothing, its guarding included: an app guarded before stays
        // guarded with the command it had, since dropping it would end the instance the agent
        // started. One that was not guarded is not started for a release that is not trusted.
        std::string id = group + "/" + app.AppID;
        if (daemon.Record(id)) guarded[id] = true;
        continue;
      }
      // The agent is replaced only by its self-update: guarding it as an app would start and stop
      // processes of the agent itself.
      if (isSelf && isSelf(app.AppID)) {
        selfIgnored.push_back(app.AppID);
        continue;
      }
      // A guard id met twice keeps the values of the entry met last.
      std::string id = group + "/" + app.AppID;
      guarded[id] = true;
      starExec[id] = app.StarExec;
      if (app.VariableExec.empty()) {
        varExec[id] = std::nullopt;
      } else {
        varExec[id] = utils::VariableMap(app.VariableExec.begin(), app.VariableExec.end());
      }
    }
  });
  if (guarded.empty()) {
    // Apps guarded before stay guarded: a manifest without guarded apps is no reason to stop.
    utils::slog::Debug("没有需要守护的应用");
    return selfIgnored;
  }
  utils::slog::Debug("发现需要守护的应用，将通过定时任务管理", "count", guarded.size());
  daemon.Update(guarded, starExec, varExec);
  return selfIgnored;
}

void UpdateManager::updateDaemons(const utils::rconf::Config& config) {
  guards_.Register(
      config, [this](const std::string& id) { return isSelfUpdate(id); },
      [this](const std::string& group, const utils::rconf::App& app) {
        return releaseRefusal(group, app).has_value();
      });
}

void UpdateManager::CheckDaemons() {
  // With thousands of guarded apps a pass can outlast the schedule's period; passes that pile up
  // would compete for the processors and for the stop.
  if (guardPassRunning_.exchange(true)) {
    utils::slog::Debug("上一次守护检查仍在运行，跳过本次");
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{guardPassRunning_};
  std::shared_ptr<const utils::rconf::Config> config = lastManifest_.Get();
  checkDaemonProcesses();
  if (config) checkDaemonUpdates(*config);
}

void UpdateManager::checkDaemonProcesses() {
  const std::vector<std::string> ids = guards_.Ids();
  if (ids.empty()) return;
  utils::daemon::Manager& daemon = *guards_.daemon();
  utils::slog::Debug("检查守护应用状态", "count", ids.size());
  int running = 0, restarted = 0;
  for (const std::string& id : ids) {
    if (stopping_) return;
    if (daemon.IsProcessRunning(id)) {
      ++running;
      continue;
    }
    // An app that ended is started again by the daemon manager once its back-off has passed; a
    // start from here would cut the back-off short and keep a crash-looping app at the check's pace.
    if (daemon.RestartPending(id)) {
      utils::slog::Debug("守护应用等待退避后重启", "id", id);
      continue;
    }
    if (auto st = daemon.StartProcess(id); !st) {
      utils::slog::Error("启动守护应用失败", "id", id, "error", st.error());
      continue;
    }
    utils::slog::Debug("守护应用已重启", "id", id);
    ++restarted;
  }
  if (restarted > 0) utils::slog::Debug("守护应用检查完成", "总数", ids.size(), "运行", running, "重启", restarted);
}

void UpdateManager::checkDaemonUpdates(const utils::rconf::Config& config) {
  int updated = 0;
  struct Flush {
    UpdateManager* m;
    ~Flush() { m->FlushRetryRecords(); }
  } flush{this};  // the pass's attempts in one write, also when a stop ends it early
  utils::rconf::ForEachAppGroup(config, [&](const std::string& group, const std::vector<utils::rconf::App>& apps) {
    for (const utils::rconf::App& app : apps) {
      if (stopping_) return;  // the groups after this one return at once too
      if (!app.Status || !app.UpdateInDaemon) continue;
      if (isSelfUpdate(app.AppID)) continue;  // only the self-update replaces the agent
      if (!needUpdateForDaemon(group, app)) continue;
      if (RetryVerdict verdict = canRetryDownload(app); !verdict) {
        utils::slog::Debug("守护任务跳过更新，已达重试限制", "appId", app.AppID, "retryCount", verdict.retryCount);
        continue;
      }
      // No deadline of its own: the download bounds itself (a minimum average rate, a cap on the
      // whole transfer) and a stop aborts it; a fixed two minutes would cut a large app on a slow
      // link every time and spend its retries.
      base::Context unbounded;
      UpdateResult result = updateApp(unbounded, group, app);
      if (result.Error) {
        utils::slog::Warn("守护任务中更新失败", "appId", app.AppID, "group", group, "error", *result.Error,
                          "isThirdParty", app.IsThirdParty);
        continue;
      }
      utils::slog::Info("守护任务中更新成功", "appId", app.AppID, "group", group, "isThirdParty", app.IsThirdParty);
      ++updated;
    }
  });
  if (stopping_) return;
  if (updated > 0) utils::slog::Debug("守护任务更新完成", "更新数量", updated);
}

bool UpdateManager::needUpdateForDaemon(const std::string& group, const utils::rconf::App& app) {
  auto path = confinedAppPath(group, app.AppID);
  auto digest = base::DecodeHex(app.ChecksumSha256);
  if (!digest) {
    utils::slog::Warn("解析SHA256失败", "appId", app.AppID, "error", digest.error());
    return false;
  }
  // A path outside the workspace is never read; updateApp reports it as that entry's failure.
  if (!path) return true;
  if (!utils::file::NeedUpdate(*path, *digest)) return false;
  utils::slog::Debug("检测到应用需要更新", "appId", app.AppID, "group", group, "path", *path, "isThirdParty",
                     app.IsThirdParty);
  return true;
}

void UpdateManager::Stop() {
  utils::slog::Info("正在停止更新管理器...");
  EndGuardChecks();
  // A new version on trial is stopped and the old executable put back before the stop goes on.
  selfUpdate_.WaitForSwap();
  guards_.Stop();
  trials_.StopOutcomes(false);
  FlushRetryRecords();
}

void UpdateManager::StopDaemonManager() {
  EndGuardChecks();  // before the lock: a guard check in progress must not hold up the stop
  base::MutexLock lock(mu_);
  utils::slog::Info("正在停止更新管理器的守护进程管理器...");
  guards_.Stop();
  trials_.StopOutcomes(false);
  retries_.Flush();
  utils::slog::Info("更新管理器的守护进程管理器已停止");
}

}  // namespace core
