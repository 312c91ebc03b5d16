// The application object: completes the configuration, prepares the directories and the logger,
// starts the sync service, the local API and the periodic jobs, waits for SIGINT or SIGTERM and
// stops everything in order.
//
// Everything here runs on the main thread. The signal thread (core/signals.h) must run before the
// first other thread starts; the shutdown wait takes SIGINT and SIGTERM from its queue, so a second
// signal during the stop sequence is dropped instead of ending the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/cron.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "build_settings.h"
#include "config/flags.h"
#include "core/config_manager.h"

namespace utils::api {
class Api;  // the local HTTP API
}

namespace core {

class SyncService;  // the sync service

/// The plugin's identity.
struct AppConfig {
  std::string PluginName = "tovra";
  std::string PluginVersion{build_settings::kPluginVersion};
  std::string PluginDesc = "同步插件";
  /// Set when this process is a new version's trial run: the file to create once the first
  /// synchronisation has been attempted (see core/handover.h).
  std::string TrialMarker;
};

/// Tries `tryListen` up to 5 times, 2 s apart (slept through `env`), logging each failure; the error
/// of the fifth attempt is returned unchanged.
base::Status ListenWithRetry(base::Env& env, const std::string& port, const std::function<base::Status()>& tryListen);

class App {
 public:
  /// `env` and `flags` (the program's configuration record, completed by Initialize) must outlive
  /// the application; every component gets `env` and what it needs of `flags`.
  App(base::Env& env, config::TsFlag& flags, AppConfig appConfig);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  base::Status Initialize();
  /// Starts the API and the jobs, then blocks until a signal arrives or the context is cancelled.
  base::Status Start();
  base::Status Stop();

  ConfigManager& configManager() { return configManager_; }

 private:
  void absolutePaths();
  base::Status initWorkspace();
  base::Status initCachePath();
  base::Status initLogger();
  void logHostInfo();
  base::Status startHTTPServer();
  base::Status startCronJobs();
  void waitForShutdown();

  base::Env& env_;
  config::TsFlag& flags_;
  ConfigManager configManager_;
  std::shared_ptr<SyncService> syncService_;     // made by Initialize
  std::shared_ptr<utils::api::Api> httpServer_;  // made by Start
  std::unique_ptr<base::Cron> cron_;             // made by Start
  std::shared_ptr<base::Context> ctx_;           // the application's context; Stop cancels it
  const base::SysTime startedAt_;                // when the application object was made
  AppConfig appConfig_;
};

std::unique_ptr<App> NewApp(base::Env& env, config::TsFlag& flags, AppConfig appConfig);

}  // namespace core
