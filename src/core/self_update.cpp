// The plugin's own manifest entry: recognising it, and deciding what to do with it.
#include <string_view>

#include "base/fold.h"
#include "core/update_manager.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

// The name without its extension (from the last "." to the end; a name without "." has none).
std::string_view WithoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

bool UpdateManager::isSelfUpdate(const std::string& appID) const {
  const std::string_view candidates[] = {pluginName_, "tovra", WithoutExtension(currentExeName_), currentExeName_};
  for (std::string_view name : candidates) {
    // An empty name (no executable path, or a name that is all extension) names nothing; an empty
    // app id is an invalid entry, not the plugin.
    if (!name.empty() && base::EqualFold(appID, name)) return true;
  }
  return false;
}

base::Status UpdateManager::processSelfUpdate(const base::Context&, const rconf::App& self) {
  if (!self.Status) {
    slog::Warn("同步插件被标记为禁用，跳过自更新", "appId", self.AppID);
    return {};
  }
  auto differs = needUpdate(currentExePath_, self.ChecksumSha256);
  if (!differs) return base::FailWrap("检查自更新状态失败", differs.error());
  if (!*differs) {
    slog::Info("同步插件无需更新", "currentVersion", pluginVersion_);
    return {};
  }
  // NOT YET ENABLED: downloading the new executable, swapping it in and restarting belong here
  // (retry limit, download beside the executable, replacement task, exit task). Until that lands a
  // differing self entry is reported as an error, so that nothing half-done touches the executable.
  return base::Fail("自更新尚未启用");
}

}  // namespace core
