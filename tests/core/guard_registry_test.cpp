// The guard registration on its own: which entries a run registers, under which ids, that the
// plugin's own entry never is, and that a manifest without guarded apps keeps the registration.
// No app file is installed, so registration starts no process.
#include "core/guard_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"

namespace {

utils::rconf::App Entry(const std::string& id, bool guarded, bool enabled = true) {
  utils::rconf::App a;
  a.AppID = id;
  a.HasGuard = guarded;
  a.Status = enabled;
  a.StarExec = "./" + id + " -x";
  return a;
}

class GuardRegistryTest : public ::testing::Test {
 protected:
  std::vector<std::string> Ids() const {
    auto ids = registry_.Ids();
    std::ranges::sort(ids);
    return ids;
  }
  static bool IsSelf(const std::string& id) { return id == "tovra"; }

  testsupport::TempDir tmp_;
  testsupport::ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  testsupport::FakeClock clock_;
  core::GuardRegistry registry_{clock_, workspace_.flags()};
};

TEST_F(GuardRegistryTest, RegistersEnabledGuardedEntriesButNeverThePlugin) {
  utils::rconf::Config c;
  c.Apps = {Entry("a", true), Entry("b", false), Entry("c", true, false), Entry("tovra", true)};
  c.RawData["tools"] = nlohmann::ordered_json::array({Entry("t", true).ToJson()}).dump();
  testsupport::LogCapture logs;
  registry_.Register(c, IsSelf);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"apps/a", "tools/t"}));
  auto warned = logs.WithMsg("同步插件自身不作为守护应用，忽略守护标记");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["appId"], "tovra");
}

TEST_F(GuardRegistryTest, ManifestWithoutGuardedAppsKeepsTheRegistration) {
  utils::rconf::Config first;
  first.Apps = {Entry("a", true), Entry("b", true)};
  registry_.Register(first, IsSelf);
  utils::rconf::Config none;
  none.Apps = {Entry("a", false)};
  registry_.Register(none, IsSelf);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"apps/a", "apps/b"}));
  // A manifest with guarded apps replaces it.
  utils::rconf::Config second;
  second.Apps = {Entry("b", true)};
  registry_.Register(second, IsSelf);
  EXPECT_EQ(Ids(), std::vector<std::string>{"apps/b"});
}

// A refused entry keeps the registration it had, with its start command, and gains none: a tampered
// entry must not end the guarded instance of the release before it, nor start anything.
TEST_F(GuardRegistryTest, RefusedEntriesKeepWhatTheyHad) {
  utils::rconf::Config first;
  first.Apps = {Entry("a", true), Entry("b", true)};
  registry_.Register(first, IsSelf);
  utils::rconf::Config second;
  second.Apps = {Entry("a", true), Entry("b", true), Entry("new", true)};
  second.Apps[1].StarExec = "./evil";
  const auto refuseAllButA = [](const std::string&, const utils::rconf::App& app) { return app.AppID != "a"; };
  registry_.Register(second, IsSelf, refuseAllButA);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"apps/a", "apps/b"}));
  EXPECT_EQ(registry_.daemon()->StartCommand("apps/b"), "./b -x");
}

}  // namespace
