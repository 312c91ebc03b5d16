// Where both sync service test programs start from: a workspace, the ARM host record and the
// token's signing key fixed for the test (the process-wide host record is put back after it), the
// app file "app content" served on loopback at files_.Url("/bin/app"), and an environment whose
// waits are recorded and return at once. Each program adds its own manifest server.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sync_service.h"
#include "support/file_server.h"
#include "support/instant_sleeps.h"
#include "support/scoped_env.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"
#include "utils/s_sys/sys.h"

namespace testsupport {

class SyncServiceFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAppContent = "app content";

  SyncServiceFixture();
  ~SyncServiceFixture() override;

  /// A service that fetches `manifestURL` in `env`, kept in service_; its executable is a file in tmp_.
  std::shared_ptr<core::SyncService> NewService(base::Env& env, const std::string& manifestURL,
                                                core::SyncService::Options o = {});
  /// What a service in recordedWaits_ asked to wait so far.
  std::vector<std::chrono::nanoseconds> Waits();

  TempDir tmp_;
  ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  ScopedEnv env_;
  FileServer files_;

 private:
  std::optional<utils::s_sys::HostInfoStat> savedHost_;
  std::mutex waitsMu_;
  std::vector<std::chrono::nanoseconds> waits_;  // guarded by waitsMu_

 protected:
  InstantSleeps recordedWaits_{[this](std::chrono::nanoseconds d) {
    std::lock_guard lock(waitsMu_);
    waits_.push_back(d);
  }};
  std::shared_ptr<core::SyncService> service_;
};

}  // namespace testsupport
