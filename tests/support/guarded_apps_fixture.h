// Where the tests of guarded apps through the update manager start from: a workspace, a loopback
// file server for the releases, a fake clock, and uniquely named real programs. Guarded apps outlive
// their manager on purpose, so the tear-down ends every program a test named and waits for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/update_manager.h"
#include "support/fake_clock.h"
#include "support/file_server.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace testsupport {

class GuardedAppsFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (um_) um_->daemon()->Update({}, {}, {});
    daemontest::KillAllNamed(names_);
    daemontest::WaitFor([&] {
      for (const auto& n : names_)
        if (!daemontest::PidsNamed(n).empty()) return false;
      return true;
    });
  }

  std::shared_ptr<core::UpdateManager> MakeManager(core::UpdateManager::Options o = {}) {
    o.executablePath = tmp_.Write("bin/agent", "exe");
    return core::NewUpdateManager(clock_, workspace_.flags(), "tovra", "1.0.11", o);
  }

  // A program name of this test, ended at its tear-down.
  std::string Name(const std::string& tag) {
    names_.push_back(daemontest::UniqueName(tag));
    return names_.back();
  }

  TempDir tmp_;
  ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  const std::string ws_ = workspace_.path();
  FileServer srv_;
  FakeClock clock_{base::SysTime{std::chrono::hours(480000)}};
  std::shared_ptr<core::UpdateManager> um_;
  std::vector<std::string> names_;
  std::shared_ptr<base::Context> ctx_ = base::NewContext();
};

}  // namespace testsupport
