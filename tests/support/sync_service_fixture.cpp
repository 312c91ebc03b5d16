#include "support/sync_service_fixture.h"

#include "config/flags.h"
#include "support/test_host.h"
#include "utils/rconf/jwt.h"

namespace testsupport {

SyncServiceFixture::SyncServiceFixture() : savedHost_(config::HostCache().Host()) {
  SetArmLinuxHost();
  env_.Set(utils::rconf::kSigningKeyEnv, "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15");
  files_.Serve("/bin/app", kAppContent);
}

SyncServiceFixture::~SyncServiceFixture() {
  service_.reset();
  if (savedHost_) config::HostCache().Set("host", *savedHost_);
  else config::HostCache().Set("host", std::any());
}

std::shared_ptr<core::SyncService> SyncServiceFixture::NewService(base::Env& env, const std::string& manifestURL,
                                                                  core::SyncService::Options o) {
  o.updateManager.executablePath = tmp_.Write("bin/agent", "exe");
  service_ = core::NewSyncService(env, workspace_.flags(), manifestURL, "tovra", "1.0.11", o);
  return service_;
}

std::vector<std::chrono::nanoseconds> SyncServiceFixture::Waits() {
  std::lock_guard lock(waitsMu_);
  return waits_;
}

}  // namespace testsupport
