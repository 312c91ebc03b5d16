#include "core/app.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http.h"
#include "base/path.h"
#include "build_settings.h"
#include "config/flags.h"
#include "core/handover.h"
#include "core/signals.h"
#include "core/status_report.h"
#include "core/sync_service.h"
#include "utils/api/server.h"
#include "utils/slog/logger.h"
#include "utils/slog/setup.h"

namespace core {
namespace {

constexpr int kListenAttempts = 5;
constexpr std::chrono::milliseconds kListenRetryDelay = std::chrono::seconds(2);

}  // namespace

base::Status ListenWithRetry(base::Env& env, const std::string& port, const std::function<base::Status()>& tryListen) {
  for (int attempt = 1;; ++attempt) {
    base::Status s = tryListen();
    if (s) {
      utils::slog::Info("HTTP服务器已启动", "port", port);
      return {};
    }
    if (attempt == kListenAttempts) {
      utils::slog::Error("HTTP服务器最终仍无法监听，放弃", "attempt", attempt, "port", port, "error", s.error());
      return s;
    }
    utils::slog::Warn("HTTP服务器监听失败，重试", "attempt", attempt, "port", port, "error", s.error());
    env.SleepFor(kListenRetryDelay);
  }
}

App::App(base::Env& env, config::TsFlag& flags, AppConfig appConfig)
    : env_(env),
      flags_(flags),
      configManager_(flags),
      ctx_(base::NewContext()),
      startedAt_(env.Now()),
      appConfig_(std::move(appConfig)) {}

App::~App() = default;

std::unique_ptr<App> NewApp(base::Env& env, config::TsFlag& flags, AppConfig appConfig) {
  return std::make_unique<App>(env, flags, std::move(appConfig));
}

base::Status App::Initialize() {
  base::http::ResumeAll();  // an earlier run of an App in this process may have stopped transfers
  absolutePaths();
  if (auto s = configManager_.Initialize(); !s) return base::FailWrap("初始化配置管理器失败", s.error());
  if (auto s = initWorkspace(); !s) return base::FailWrap("初始化工作目录失败", s.error());
  if (auto s = initCachePath(); !s) return base::FailWrap("初始化缓存目录失败", s.error());
  if (auto s = configManager_.EnsureDirectories(); !s) return base::FailWrap("创建目录失败", s.error());
  if (auto s = initLogger(); !s) return base::FailWrap("初始化日志失败", s.error());

  utils::slog::Info("应用配置", "config", configManager_.GetConfigSummary());
  logHostInfo();

  const config::TsFlag& f = flags_;
  // Plain concatenation: a trailing slash on the domain stays, no separator is added.
  const std::string cfgURL = f.Domain + f.UrlPath;
  SyncService::Options options;
  options.syncEvery = f.syncEvery;
  options.startJitter = f.startJitter;
  options.buildTime = base::SysTime(std::chrono::seconds(build_settings::kBuildTimeSeconds));
  if (!appConfig_.TrialMarker.empty()) {
    options.afterFirstAttempt = [marker = appConfig_.TrialMarker] { MarkFirstAttempt(marker); };
  }
  syncService_ =
      NewSyncService(env_, flags_, cfgURL, appConfig_.PluginName, appConfig_.PluginVersion, std::move(options));
  syncService_->InitializeWithRetry();  // returns at once; the first sync runs in the background
  return {};
}

// Guarded apps start inside the workspace: a relative workspace or cache path handed to them (the
// start-command variables) would be resolved a second time from there and name another place. Both
// are made absolute once, before anything reads them.
void App::absolutePaths() {
  config::TsFlag& f = flags_;
  if (!f.Workspace.empty()) f.Workspace = base::AbsolutePath(f.Workspace);
  if (!f.CachePath.empty()) f.CachePath = base::AbsolutePath(f.CachePath);
}

base::Status App::initWorkspace() {
  config::TsFlag& f = flags_;
  if (!f.Workspace.empty()) return {};
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::Error::FromErrno(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  f.Workspace = buf.data();
  return {};
}

base::Status App::initCachePath() {
  config::TsFlag& f = flags_;
  if (f.CachePath.empty()) f.CachePath = base::JoinPath({f.Workspace, ".cache"});
  return base::MakeDirs(f.CachePath, 0777);
}

base::Status App::initLogger() {
  utils::slog::LogOptions options;
  options.Level = flags_.LogLevel;
  options.FilePath = configManager_.GetLogFilePath();
  utils::slog::Setup(env_, options);  // reports no failure: without a file it logs to standard output alone
  return {};
}

void App::logHostInfo() {
  auto info = config::HostCache().HostInfo();
  if (!info) {
    utils::slog::Debug("获取主机信息失败", "error", info.error());
    return;
  }
  utils::slog::Debug("主机信息", "info", *info);
}

base::Status App::Start() {
  if (auto s = startHTTPServer(); !s) return base::FailWrap("启动HTTP服务器失败", s.error());
  if (auto s = startCronJobs(); !s) return base::FailWrap("启动定时任务失败", s.error());
  // A self-update's trial run of the new version needs the API's port, and no guard check nor
  // restart on exit may start apps while it runs: the new version adopts them, and both agents
  // restarting one that ended would leave two instances. This image is replaced or ends after it.
  if (auto updateManager = syncService_ ? syncService_->GetUpdateManager() : nullptr) {
    updateManager->SetBeforeHandover([this, daemon = updateManager->daemon()] {
      if (cron_) cron_->Stop();
      if (httpServer_) (void)httpServer_->Stop();
      if (daemon) daemon->StopDaemon();
    });
  }
  waitForShutdown();
  return {};
}

base::Status App::startHTTPServer() {
  // Without an update manager the API still serves /health and answers update requests with 500.
  std::shared_ptr<UpdateManager> updateManager = syncService_ ? syncService_->GetUpdateManager() : nullptr;
  const std::string& port = flags_.Port;
  httpServer_ = utils::api::New(env_, flags_, port, updateManager);
  if (syncService_) syncService_->SetRunInFlight(httpServer_->JoinRunInFlight());
  httpServer_->SetStatusProvider(std::make_shared<StatusReport>(env_, syncService_, updateManager,
                                                                appConfig_.PluginVersion, flags_.DeviceSN, startedAt_));
  return ListenWithRetry(env_, port, [this] { return httpServer_->TryListen(); });
}

base::Status App::startCronJobs() {
  cron_ = std::make_unique<base::Cron>(base::CronFields::WithSeconds);
  auto guard = cron_->AddFunc(build_settings::kGuardSchedule, [this] {
    if (syncService_) syncService_->CheckDaemons();
    // A new version that has run for its commit period no longer needs the previous one kept.
    if (auto updateManager = syncService_ ? syncService_->GetUpdateManager() : nullptr) {
      updateManager->CommitSelfUpdateIfDue();
    }
  });
  if (!guard) return base::FailWrap("添加守护检查任务失败", guard.error());
  auto cleanup = cron_->AddFunc(build_settings::kCleanupSchedule, [this] {
    auto updateManager = syncService_ ? syncService_->GetUpdateManager() : nullptr;
    if (updateManager) updateManager->CleanupExpiredRetryRecords();
  });
  if (!cleanup) return base::FailWrap("添加清理重试记录任务失败", cleanup.error());
  cron_->Start();
  return {};
}

void App::waitForShutdown() {
  // For good: one that arrives during the stop sequence finds the queue full or waits there, unread,
  // instead of ending the process half-way.
  SubscribeShutdownSignals();

  const std::string& port = flags_.Port;
  utils::slog::Info("服务已启动, 按Ctrl+C退出", "http_port", port, "update_endpoint", "GET /api/update",
                    "health_endpoint", "GET /health");
  for (;;) {
    if (ctx_->Cancelled()) {
      utils::slog::Info("应用程序上下文已取消，正在停止服务...");
      base::http::AbortAll();  // a transfer in progress would hold up the steps below
      if (syncService_) syncService_->StopDaemonManager();
      return;
    }
    int sig = WaitShutdownSignal();
    if (sig == 0) continue;  // woken by Stop: the context says so
    utils::slog::Info("收到退出信号，正在停止服务...", "signal", sig);
    utils::slog::Info("停止守护进程管理器以防止进程重启...");
    base::http::AbortAll();  // a transfer in progress would hold up the steps below
    if (syncService_) syncService_->StopDaemonManager();
    utils::slog::Info("立即停止 cron 调度器...");
    if (cron_) cron_->Stop();  // running jobs are not waited for
    return;
  }
}

base::Status App::Stop() {
  utils::slog::Info("正在停止应用程序...");
  ctx_->Cancel();
  WakeShutdownWait();  // a Start still waiting returns
  base::http::AbortAll();
  if (cron_) cron_->Stop();
  std::vector<base::Error> errors;
  if (httpServer_) {
    if (auto s = httpServer_->Stop(); !s) errors.push_back(base::Error::Wrap("停止HTTP服务器失败", s.error()));
  }
  if (syncService_) syncService_->Stop();
  if (!errors.empty()) {
    std::vector<std::string> texts;
    texts.reserve(errors.size());
    for (const base::Error& e : errors) texts.push_back(e.Text());
    (void)utils::slog::FlushLogFile();
    return base::Fail("停止应用程序时发生错误: " + base::FormatList(texts));
  }
  utils::slog::Info("应用程序已停止");
  // The log file is buffered: write out the last records of the run before the process ends.
  (void)utils::slog::FlushLogFile();
  return {};
}

}  // namespace core
