/*
 * Feeds guarded apps from a configuration into one daemon manager, with registration under the
 * writer lock and listing under the reader lock, so a listing never falls in the middle of a
 * registration.
 */
#include "core/guard_registry.h"

#include <mutex>

#include "utils/slog/logger.h"

namespace core {

GuardRegistry::GuardRegistry(base::Env& env, config::TsFlag& flags)
    : daemon_(utils::daemon::Manager::New(env, flags, utils::daemon::Supervision::kRestartOnExit)) {}

void GuardRegistry::Register(const utils::rconf::Config& config, const std::function<bool(const std::string&)>& isSelf,
                             const RefusedEntry& refused) {
  base::WriterMutexLock lock(mu_);
  auto selfIgnored = RegisterGuardedApps(*daemon_, config, isSelf, refused);
  if (!selfIgnored.empty()) utils::slog::Warn("同步插件自身不作为守护应用，忽略守护标记", "appId", selfIgnored.front());
}

std::vector<std::string> GuardRegistry::Ids() const {
  base::ReaderMutexLock lock(mu_);
  return daemon_->GetProcessList();
}

// Takes no mu_, so stopping does not wait here for a registration.
void GuardRegistry::Stop() { daemon_->StopDaemon(); }

}  // namespace core
