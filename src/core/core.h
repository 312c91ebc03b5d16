// The facade the entry point drives: one App, its three phases and its configuration manager.
#pragma once

#include <memory>

#include "base/error.h"
#include "core/app.h"
#include "core/config_manager.h"

namespace core {

class CoreImpl {
 public:
  explicit CoreImpl(std::unique_ptr<App> app) : app_(std::move(app)) {}

  base::Status Initialize() { return app_->Initialize(); }
  base::Status Start() { return app_->Start(); }
  base::Status Stop() { return app_->Stop(); }
  ConfigManager& GetConfigManager() { return app_->configManager(); }

 private:
  std::unique_ptr<App> app_;
};

/// Makes the App with NewApp and wraps it.
std::unique_ptr<CoreImpl> NewCore(base::Env& env, config::TsFlag& flags, AppConfig appConfig);

}  // namespace core
