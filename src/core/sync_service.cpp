#include "core/sync_service.h"

#include <algorithm>
#include <mutex>

#include "base/path.h"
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
      afterFirstAttempt_(std::move(options.afterFirstAttempt)),
      syncEvery_(options.syncEvery),
      startJitter_(options.startJitter),
      clockFloor_(env, base::JoinPath({flags.Workspace, kClockFloorFile}), options.buildTime),
      random_(std::random_device{}()) {
  updateManager_ = NewUpdateManager(env_, flags_, pluginName_, pluginVersion_, options.updateManager);
  daemon_ = utils::daemon::Manager::New(env_, flags_);
}

SyncService::~SyncService() {
  ctx_->Cancel();
  base::MutexLock lock(taskMu_);
  lock.Wait(taskCv_, [this]() REQUIRES(taskMu_) {
    return taskState_ == TaskState::kNotStarted || taskState_ == TaskState::kDone;
  });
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
  base::MutexLock lock(syncMu_);
  lastSync_ = std::move(rec);
}

std::optional<SyncRecord> SyncService::LastSync() const {
  base::MutexLock lock(syncMu_);
  return lastSync_;
}

base::Status SyncService::initializeOnce(std::optional<std::chrono::seconds>* retryAfter) {
  utils::slog::Info("正在初始化同步服务...");
  warnIfClockNotSet();
  auto ctx = base::WithTimeout(ctx_, kAttemptTimeout);
  struct Release {
    base::Context& ctx;
    ~Release() { ctx.Cancel(); }
  } release{*ctx};

  // The fetch runs without mu_: the guard check and the stop wait for mu_, and a slow manifest
  // server must hold up neither. The attempt's context bounds the fetch and Stop cancels it.
  utils::rconf::FetchExchange exchange;
  std::shared_ptr<const utils::rconf::Config> lastReply;
  {
    base::MutexLock lock(etagMu_);
    exchange.ifNoneMatch = etag_;
    lastReply = etagConfig_;
  }
  const base::SysTime fetchedAt = env_.Now();
  auto fetched = utils::rconf::Fetch(env_, flags_, cfgURL_, ctx.get(), &exchange);
  // Any reply vouches for the time: the server's Date, else the moment it answered.
  if (exchange.status != 0) (void)clockFloor_.Observe(exchange.serverDate.value_or(fetchedAt));
  if (retryAfter) *retryAfter = exchange.retryAfter;
  std::shared_ptr<const utils::rconf::Config> config;
  if (fetched) {
    config = std::make_shared<const utils::rconf::Config>(std::move(*fetched));
    base::MutexLock lock(etagMu_);
    etag_ = exchange.etag;
    etagConfig_ = exchange.etag.empty() ? nullptr : config;
  } else if (exchange.notModified && lastReply) {
    // Applied again as it was: files deleted or damaged since are repaired, nothing is transferred.
    utils::slog::Info("配置未变化，重新应用上次的配置", "etag", exchange.ifNoneMatch);
    config = std::move(lastReply);
  } else {
    return base::FailWrap("获取配置失败", fetched.error());
  }
  base::WriterMutexLock lock(mu_);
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
  base::MutexLock lock(taskMu_);
  taskState_ = state;
  taskCv_.notify_all();
}

void SyncService::retryLoop() {
  struct Done {
    SyncService* s;
    ~Done() { s->setTaskState(TaskState::kDone); }
  } done{this};

  // A trial run of a new version must report within its trial period: it never waits.
  if (startJitter_.count() > 0 && !afterFirstAttempt_) {
    std::chrono::nanoseconds delay = randomBelow(startJitter_);
    utils::slog::Info("首次同步前随机等待", "delay", delay);
    setTaskState(TaskState::kWaiting);
    if (!env_.SleepFor(delay, ctx_.get()) || ctx_->Cancelled()) {
      utils::slog::Info("同步服务初始化被取消");
      return;
    }
  }
  if (!runAttempts("startup", true) || syncEvery_.count() <= 0) return;
  auto slot = env_.Monotonic();
  while (waitForSlot(slot)) {
    if (sharedRunInFlight()) continue;
    if (!runAttempts("periodic", false)) return;
  }
}

void SyncService::SetRunInFlight(std::function<std::optional<base::Status>()> join) {
  base::MutexLock lock(runInFlightMu_);
  runInFlight_ = std::move(join);
}

bool SyncService::sharedRunInFlight() {
  std::function<std::optional<base::Status>()> join;
  {
    base::MutexLock lock(runInFlightMu_);
    join = runInFlight_;
  }
  if (!join) return false;
  setTaskState(TaskState::kAttempt);
  std::optional<base::Status> outcome = join();
  if (!outcome) return false;
  // The run just fetched and applied this device's manifest: a second one beside it would only
  // double the server's load. Its failure leaves the slot to a run of its own, with its retries.
  utils::slog::Info("定期同步共用进行中的更新请求", "success", outcome->has_value());
  return outcome->has_value();
}

bool SyncService::waitForSlot(std::chrono::steady_clock::time_point& slot) {
  // Slots keep their distance from the first synchronisation's end, so the fleet's spread holds; a
  // run that outlasts its interval stands for the slots it overlapped: they share it.
  const auto now = env_.Monotonic();
  slot += syncEvery_;
  if (slot < now) slot += (now - slot) / syncEvery_ * syncEvery_ + syncEvery_;
  const auto start = slot + randomBelow(syncEvery_ * kPeriodicJitterPercent / 100);
  setTaskState(TaskState::kWaiting);
  if (!env_.SleepFor(start - now, ctx_.get()) || ctx_->Cancelled()) {
    utils::slog::Info("定期同步被取消");
    return false;
  }
  return true;
}

bool SyncService::runAttempts(const std::string& trigger, bool first) {
  std::chrono::nanoseconds backoff = kClockBackoffStart;
  int counted = 0;  // failed attempts made with the clock at or past the floor
  for (int attempt = 1;; ++attempt) {
    setTaskState(TaskState::kAttempt);
    std::optional<std::chrono::seconds> retryAfter;
    base::Status st = initializeOnce(&retryAfter);
    RecordSync(trigger, st);
    base::ReleaseFreeMemory();  // the attempt's manifest is gone; hand its memory back
    if (first && attempt == 1 && afterFirstAttempt_) afterFirstAttempt_();
    if (st) {
      utils::slog::Info("同步服务初始化成功");
      return true;
    }
    // Below the floor the failure is likely the clock's (TLS certificates "not yet valid"): the
    // usual attempts would be spent before anyone sets it.
    // Only failures with a set clock count towards giving up: once the clock is set, the
    // synchronisation still gets its usual attempts.
    std::chrono::nanoseconds delay;
    if (clockFloor_.Below(env_.Now())) {
      delay = backoff;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kClockBackoffMax);
    } else {
      ++counted;
      delay = counted * kRetryStep;
    }
    if (retryAfter && *retryAfter > delay) {
      delay = *retryAfter;
      utils::slog::Warn("服务器要求稍后重试", "retry_after", delay);
    }
    utils::slog::Warn("同步服务初始化失败，将重试", "attempt", attempt, "max_attempts", kMaxAttempts, "retry_delay",
                      delay, "error", st.error());
    setTaskState(TaskState::kWaiting);
    // A cancellation that arrives as the delay runs out still counts: no attempt starts after Stop.
    if (!env_.SleepFor(delay, ctx_.get()) || ctx_->Cancelled()) {
      utils::slog::Info("同步服务初始化被取消");
      return false;
    }
    if (counted >= kMaxAttempts) {
      utils::slog::Error("同步服务初始化失败，已达到最大重试次数", "max_attempts", kMaxAttempts);
      return true;
    }
  }
}

std::chrono::nanoseconds SyncService::randomBelow(std::chrono::nanoseconds bound) {
  if (bound.count() <= 0) return std::chrono::nanoseconds{0};
  base::MutexLock lock(randomMu_);
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, bound.count() - 1)(random_));
}

void SyncService::warnIfClockNotSet() {
  const base::SysTime now = env_.Now();
  const base::SysTime floor = clockFloor_.floor();
  if (!clockFloor_.Below(now) || clockWarned_.exchange(true)) return;
  utils::slog::Warn("系统时钟尚未设置", "now", base::FormatRFC3339(base::ToLocal(now)), "floor",
                    base::FormatRFC3339(base::ToLocal(floor)));
}

std::shared_ptr<UpdateManager> SyncService::GetUpdateManager() {
  base::ReaderMutexLock lock(mu_);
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
  base::ReaderMutexLock lock(mu_);
  updateManager_->CheckDaemons();
}

void SyncService::Stop() {
  utils::slog::Info("正在停止同步服务...");
  ctx_->Cancel();
  {
    // A task waiting between attempts wakes at once and ends; letting it finish keeps its record
    // inside the stop sequence. An attempt in progress is not waited for.
    base::MutexLock lock(taskMu_);
    if (taskState_ == TaskState::kWaiting) {
      lock.Wait(taskCv_, [this]() REQUIRES(taskMu_) { return taskState_ == TaskState::kDone; });
    }
  }
  if (updateManager_) updateManager_->Stop();
  utils::slog::Info("同步服务已停止");
}

void SyncService::StopDaemonManager() {
  // A guard check holds mu_ for reading through its whole pass; tell it to end first.
  if (updateManager_) updateManager_->EndGuardChecks();
  base::WriterMutexLock lock(mu_);
  utils::slog::Info("正在停止守护进程管理器...");
  if (daemon_) daemon_->StopDaemon();
  if (updateManager_) updateManager_->StopDaemonManager();
  utils::slog::Info("守护进程管理器已停止");
}

}  // namespace core
