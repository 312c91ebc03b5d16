// The guard registration of the update manager: its own daemon manager, which every run hands the
// manifest's guarded apps and which the guard check starts apps with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "config/flags.h"
#include "utils/daemon/manager.h"
#include "utils/rconf/config.h"

namespace core {

/// Registers the guarded apps of `config` (entries with HasGuard and Status, keyed "group/appId")
/// with `daemon`; a manifest without any leaves the previous registration in place. Entries whose
/// id `isSelf` names are never registered; their ids are returned.
/// `refused` names entries the release check refuses; they are not registered either.
using RefusedEntry = std::function<bool(const std::string& group, const utils::rconf::App& app)>;
std::vector<std::string> RegisterGuardedApps(utils::daemon::Manager& daemon, const utils::rconf::Config& config,
                                             const std::function<bool(const std::string&)>& isSelf,
                                             const RefusedEntry& refused = {});

/// A registration is one step: the guard check lists the ids before or after it, never during it.
class GuardRegistry {
 public:
  /// A fresh, empty daemon manager; `env` and `flags` must outlive the registry.
  GuardRegistry(base::Env& env, config::TsFlag& flags);
  GuardRegistry(const GuardRegistry&) = delete;
  GuardRegistry& operator=(const GuardRegistry&) = delete;

  /// Registers the guarded apps of `config`, the entries `isSelf` names left out (and warned of),
  /// those `refused` names left out silently (their refusal is reported where it is found).
  void Register(const utils::rconf::Config& config, const std::function<bool(const std::string&)>& isSelf,
                const RefusedEntry& refused = {});
  /// The registered guard ids.
  std::vector<std::string> Ids() const;
  /// Asks the daemon manager to stop without waiting for anything; guarded apps keep running.
  void Stop();

  const std::shared_ptr<utils::daemon::Manager>& daemon() const { return daemon_; }

 private:
  // Constant after construction; has a lock of its own for every single call.
  const std::shared_ptr<utils::daemon::Manager> daemon_;
  // Held for writing by a registration, for reading while the ids are listed.
  mutable base::SharedMutex mu_;
};

}  // namespace core
