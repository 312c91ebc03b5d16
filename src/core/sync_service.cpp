#include "core/sync_service.h"

#include <mutex>

#include "base/process.h"
#include "utils/rconf/fetcher.h"
#include "utils/slog/logger.h"

namespace core {

SyncService::SyncService(base::Env& env, config::TsFlag& flags, std::string cfgURL, std::string pluginName,
                         std::string pluginVersion, Options options)
    : cfgURL_(std::move(cfgURL)),
      pluginName_(std::move(pluginName)),
      pluginVersion_(std::move(pluginVersion)),
      ctx_(base::NewContext()),
      env_(env),
      flags_(flags),
      afterFirstAttempt_(std::move(options.afterFirstAttempt)) {
  updateManager_ = NewUpdateManager(env_, flags_, pluginName_, pluginVersion_, options.updateManager);
  daemon_ = utils::daemon::Manager::New(env_, flags_);
}

SyncService::~SyncService() {
  ctx_->Cancel();
  std::unique_lock lock(taskMu_);
  taskCv_.wait(lock, [this] { return taskState_ == TaskState::kNotStarted || taskState_ == TaskState::kDone; });
}

std::shared_ptr<SyncService> NewSyncService(base::Env& env, config::TsFlag& flags, std::string cfgURL,
                                            std::string pluginName, std::string pluginVersion,
                                            SyncService::Options options) {
  return std::make_shared<SyncService>(env, flags, std::move(cfgURL), std::move(pluginName), std::move(pluginVersion),
                                       std::move(options));
}

base::Status SyncService::Initialize() {
  base::Status st = initializeOnce();
  RecordSync("startup", st);
  return st;
}

void SyncService::RecordSync(std::string trigger, const base::Status& outcome) {
  SyncRecord rec{.time = env_.Now(),
                 .trigger = std::move(trigger),
                 .success = outcome.has_value(),
                 .error = outcome ? std::string() : outcome.error().Text()};
  std::lock_guard lock(syncMu_);
  lastSync_ = std::move(rec);
}

std::optional<SyncRecord> SyncService::LastSync() const {
  std::lock_guard lock(syncMu_);
  return lastSync_;
}

base::Status SyncService::initializeOnce() {
  utils::slog::Info("正在初始化同步服务...");
  auto ctx = base::WithTimeout(ctx_, kAttemptTimeout);
  struct Release {
    base::Context& ctx;
    ~Release() { ctx.Cancel(); }
  } release{*ctx};

  // The fetch runs without mu_: the guard check and the stop wait for mu_, and a slow manifest
  // server must hold up neither. The attempt's context bounds the fetch and Stop cancels it.
  auto fetched = utils::rconf::Fetch(env_, flags_, cfgURL_, ctx.get());
  if (!fetched) return base::FailWrap("获取配置失败", fetched.error());
  auto config = std::make_shared<const utils::rconf::Config>(std::move(*fetched));
  std::unique_lock lock(mu_);
  if (auto st = updateManager_->ProcessUpdate(*ctx, config); !st) return base::FailWrap("处理更新失败", st.error());
  updateDaemons(*config);
  utils::slog::Info("同步服务初始化完成");
  return {};
}

void SyncService::InitializeWithRetry() {
  // Detached: the agent never destroys the service and may end while the task runs, so nothing
  // would join it; the destructor waits for the task's end through its state instead.
  std::call_once(started_, [this] {
    setTaskState(TaskState::kAttempt);
    std::thread([this] { retryLoop(); }).detach();
  });
}

void SyncService::setTaskState(TaskState state) {
  // Notified under the lock: once the task is done, a destructor waiting for that may free the
  // service as soon as it can take the lock, and the task touches nothing of it afterwards.
  std::lock_guard lock(taskMu_);
  taskState_ = state;
  taskCv_.notify_all();
}

void SyncService::retryLoop() {
  struct Done {
    SyncService* s;
    ~Done() { s->setTaskState(TaskState::kDone); }
  } done{this};

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    setTaskState(TaskState::kAttempt);
    auto st = Initialize();
    base::ReleaseFreeMemory();  // the attempt's manifest is gone; hand its memory back
    if (attempt == 1 && afterFirstAttempt_) afterFirstAttempt_();
    if (st) {
      utils::slog::Info("同步服务初始化成功");
      return;
    }
    std::chrono::nanoseconds delay = attempt * kRetryStep;
    utils::slog::Warn("同步服务初始化失败，将重试", "attempt", attempt, "max_attempts", kMaxAttempts, "retry_delay",
                      delay, "error", st.error());
    setTaskState(TaskState::kWaiting);
    // A cancellation that arrives as the delay runs out still counts: no attempt starts after Stop.
    if (!env_.SleepFor(delay, ctx_.get()) || ctx_->Cancelled()) {
      utils::slog::Info("同步服务初始化被取消");
      return;
    }
  }
  utils::slog::Error("同步服务初始化失败，已达到最大重试次数", "max_attempts", kMaxAttempts);
}

std::shared_ptr<UpdateManager> SyncService::GetUpdateManager() {
  std::shared_lock lock(mu_);
  return updateManager_;
}

void SyncService::updateDaemons(const utils::rconf::Config& config) {
  // The update manager's registration of the same manifest already warned about an ignored flag.
  (void)RegisterGuardedApps(
      *daemon_, config, [this](const std::string& id) { return updateManager_->isSelfUpdate(id); },
      [this](const std::string& group, const utils::rconf::App& app) {
        return updateManager_->releaseRefusal(group, app).has_value();
      });
}

void SyncService::CheckDaemons() {
  std::shared_lock lock(mu_);
  updateManager_->CheckDaemons();
}

void SyncService::Stop() {
  utils::slog::Info("正在停止同步服务...");
  ctx_->Cancel();
  {
    // A task waiting between attempts wakes at once and ends; letting it finish keeps its record
    // inside the stop sequence. An attempt in progress is not waited for.
    std::unique_lock lock(taskMu_);
    if (taskState_ == TaskState::kWaiting) taskCv_.wait(lock, [this] { return taskState_ == TaskState::kDone; });
  }
  if (updateManager_) updateManager_->Stop();
  utils::slog::Info("同步服务已停止");
}

void SyncService::StopDaemonManager() {
  // A guard check holds mu_ for reading through its whole pass; tell it to end first.
  if (updateManager_) updateManager_->EndGuardChecks();
  std::unique_lock lock(mu_);
  utils::slog::Info("正在停止守护进程管理器...");
  if (daemon_) daemon_->StopDaemon();
  if (updateManager_) updateManager_->StopDaemonManager();
  utils::slog::Info("守护进程管理器已停止");
}

}  // namespace core
