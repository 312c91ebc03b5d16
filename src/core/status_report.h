// The answer of the local API's GET "/status": what an operator needs to see of a device without a
// shell on it. Everything is read when the request comes; an installed file is hashed again only
// when it is not the version hashed for an earlier request (its inode, size, modification or change
// time differ), so that a client polling the route does not read every installed file each time.
//
// The answer's keys are snake_case, like the keys of the agent's log records ("remote_addr",
// "http_port") and of the -config summary ("device_sn"); README.md describes each.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "utils/api/status.h"
#include "utils/file/digest_cache.h"

namespace core {

class SyncService;
class UpdateManager;

/// "loopback" when the connectivity probe of this build asks loopback resolvers only (the test and
/// demo builds), else "production".
std::string_view BuildFlavour();

class StatusReport final : public utils::api::StatusProvider {
 public:
  /// `updateManager` is the sync service's: taken from it once, since asking the service waits for
  /// a synchronisation in progress, and a status request must not. `deviceSN` is shown masked.
  /// `env` gives the monotonic clock that the uptime counts on.
  StatusReport(base::Env& env, std::shared_ptr<SyncService> syncService, std::shared_ptr<UpdateManager> updateManager,
               std::string version, std::string deviceSN, base::SysTime startedAt);

  std::string StatusJSON() override;
  void SyncEnded(const base::Status& outcome) override;

 private:
  const std::shared_ptr<SyncService> syncService_;
  const std::shared_ptr<UpdateManager> updateManager_;
  const std::string version_;
  const std::string deviceSN_;
  const base::SysTime startedAt_;
  base::Env& env_;
  const std::chrono::steady_clock::time_point startedSteady_;
  utils::file::DigestCache digests_;  // of the installed files shown
};

}  // namespace core
