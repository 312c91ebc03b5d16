// A new release of a guarded app on trial, with real small programs installed from a loopback
// server: a release that ends during its trial is rolled back (the previous file put back and
// started, the release counted as a failed download and refused for a day), one that keeps running
// is kept; a stop during a trial leaves a working file and the next start undoes the trial.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "config/flags.h"
#include "core/status_report.h"
#include "core/update_manager.h"
#include "support/checksum.h"
#include "support/guarded_apps_fixture.h"
#include "support/log_capture.h"
#include "utils/daemon/test_apps.h"
#include "utils/file/downloader.h"

namespace {

using core::UpdateManager;
using utils::daemon::GuardState;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A release of the guarded program: notes "<pid> <release>" in marker-<name> in its working
// directory, then does what `then` says.
std::string Release(const std::string& name, const std::string& release, const std::string& then) {
  return "#!/bin/sh\necho \"$$ " + release + "\" > \"marker-" + name + "\"\n" + then + "\n";
}
constexpr const char* kHolds = "while :; do sleep 0.2; done";

class AppTrialTest : public testsupport::GuardedAppsFixture {
 protected:
  void SetUp() override { um_ = NewManager(); }

  std::shared_ptr<UpdateManager> NewManager(std::chrono::milliseconds trial = 6s) {
    UpdateManager::Options o;
    o.appTrial = trial;
    return MakeManager(o);
  }

  // The manifest naming `body` as release `release` of the guarded app `name`.
  utils::rconf::Config Manifest(const std::string& name, const std::string& release, const std::string& body) {
    srv_.Serve("/bin/" + name + "-" + release, body);
    utils::rconf::App a;
    a.AppID = name;
    a.Status = true;
    a.HasGuard = true;
    a.StarExec = "run";
    a.BinaryURL = srv_.Url("/bin/" + name + "-" + release);
    a.ChecksumSha256 = testsupport::Sha256Hex(body);
    utils::rconf::Config c;
    c.Apps = {a};
    return c;
  }

  // The release that the running instance of `name` says it is, once one instance runs.
  std::string Running(const std::string& name) {
    std::string release;
    daemontest::WaitFor([&] {
      auto pids = daemontest::PidsNamed(name);
      if (pids.size() != 1) return false;
      const std::string marker = daemontest::ReadText(ws_ + "/marker-" + name);
      if (!marker.starts_with(std::to_string(pids[0]) + " ")) return false;
      release = marker.substr(marker.find(' ') + 1);
      while (!release.empty() && release.back() == '\n') release.pop_back();
      return true;
    });
    return release;
  }

  Json GuardedStatus(const std::string& id) {
    core::StatusReport report(clock_, nullptr, um_, "1.0.11", "", clock_.Now());
    const Json doc = Json::parse(report.StatusJSON());
    for (const auto& g : doc["guarded"])
      if (g["id"] == id) return g;
    return nullptr;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws_)) {
      const std::string n = e.path().filename();
      if (n.ends_with(".previous") || n.find("-t2") != std::string::npos || n.ends_with(".new")) out.push_back(n);
    }
    return out;
  }
};

struct TrialCase {
  const char* name;
  const char* then;  // what the new release does once started
  bool kept;
  const char* exit;  // how the new release ended, for a revert
  // The release runs for seconds, so the test sees the trial itself; one that exits at once may be
  // reverted before ProcessUpdate's caller looks.
  bool seenOnTrial;
};

class ReleaseOnTrial : public AppTrialTest, public ::testing::WithParamInterface<TrialCase> {};

TEST_P(ReleaseOnTrial, IsRevertedWhenItEndsWithinItsTrialAndKeptWhenItHolds) {
  const TrialCase& c = GetParam();
  const std::string name = Name("r"), id = "apps/" + name, path = ws_ + "/" + name;
  const std::string v1 = Release(name, "v1", kHolds), v2 = Release(name, "v2", c.then);
  const std::string v2sum = testsupport::Sha256Hex(v2);
  testsupport::LogCapture logs;

  // The first install has nothing to go back to: it simply starts.
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v1", v1)));
  ASSERT_EQ(Running(name), "v1");
  EXPECT_FALSE(logs.Has("守护应用新版本试运行中"));

  const auto published = std::chrono::steady_clock::now();
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v2", v2)));
  ASSERT_TRUE(logs.Has("守护应用新版本试运行中"));
  if (c.seenOnTrial) {
    EXPECT_EQ(daemontest::ReadText(path), v2);
    EXPECT_EQ(daemontest::ReadText(utils::file::PreviousPath(path)), v1)
        << "the previous release is kept during the trial";
    EXPECT_EQ(um_->daemon()->Record(id)->state, GuardState::kTrial);
  }

  if (c.kept) {
    ASSERT_TRUE(daemontest::WaitFor([&] { return logs.Has("守护应用新版本已保留"); }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - published, 6s);
    EXPECT_EQ(daemontest::ReadText(path), v2);
    EXPECT_EQ(Running(name), "v2");
    EXPECT_FALSE(um_->retryRecords().contains(name));
    const Json g = GuardedStatus(id);
    EXPECT_EQ(g["state"], "running");
    EXPECT_TRUE(g["refused_checksum"].is_null());
  } else {
    ASSERT_TRUE(daemontest::WaitFor([&] { return logs.Has("守护应用新版本试运行失败，已回滚到上一版本"); }, 15s));
    auto reverted = logs.WithMsg("守护应用新版本试运行失败，已回滚到上一版本");
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_EQ(reverted[0]["level"], "ERROR");
    EXPECT_EQ(reverted[0]["id"], id);
    EXPECT_EQ(reverted[0]["checksum"], v2sum);
    EXPECT_EQ(reverted[0]["exit"], c.exit);
    EXPECT_EQ(daemontest::ReadText(path), v1);
    EXPECT_EQ(Running(name), "v1");
    auto records = um_->retryRecords();
    ASSERT_TRUE(records.contains(name));
    EXPECT_EQ(records[name].RetryCount, 1);
    ASSERT_TRUE(daemontest::WaitFor([&] { return GuardedStatus(id)["state"] == "reverted"; }));
    EXPECT_EQ(GuardedStatus(id)["refused_checksum"], v2sum);
  }
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // Nothing was installed or started but the two releases, one instance at a time.
  EXPECT_EQ(daemontest::PidsNamed(name).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseOnTrial,
                         ::testing::Values(TrialCase{"ExitsAtOnce", "exit 3", false, "exit status 3", false},
                                           TrialCase{"ExitsAfterFiveSeconds", "sleep 5; exit 1", false, "exit status 1",
                                                     true},
                                           TrialCase{"Holds", kHolds, true, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTrialTest, AFailedReleaseIsRefusedForADayWhileAnotherIsTriedAtOnce) {
  const std::string name = Name("f"), id = "apps/" + name, path = ws_ + "/" + name;
  const std::string v1 = Release(name, "v1", kHolds), bad = Release(name, "bad", "exit 2"),
                    v3 = Release(name, "v3", kHolds);
  testsupport::LogCapture logs;
  auto revertedCount = [&] { return logs.WithMsg("守护应用新版本试运行失败，已回滚到上一版本").size(); };

  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v1", v1)));
  ASSERT_EQ(Running(name), "v1");
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "bad", bad)));
  ASSERT_TRUE(daemontest::WaitFor([&] { return revertedCount() == 1; }, 15s));
  ASSERT_EQ(Running(name), "v1");
  const pid_t v1pid = daemontest::PidsNamed(name)[0];

  // Named again within the day, even by a new process of the agent: not downloaded, not installed.
  for (auto after : {0h, 23h}) {
    SCOPED_TRACE(testing::Message() << "after " << after.count() << " h");
    if (after == 23h) {
      um_.reset();
      um_ = NewManager();
      clock_.Advance(23h);
    }
    const int hits = srv_.Hits("/bin/" + name + "-bad");
    logs.Clear();
    ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "bad", bad)));
    EXPECT_TRUE(logs.Has("跳过试运行失败的版本"));
    EXPECT_EQ(srv_.Hits("/bin/" + name + "-bad"), hits);
    EXPECT_EQ(daemontest::ReadText(path), v1);
    EXPECT_EQ(daemontest::PidsNamed(name), std::vector<pid_t>{v1pid});
  }

  // After the day, one new trial.
  clock_.Advance(2h);
  logs.Clear();
  const int hits = srv_.Hits("/bin/" + name + "-bad");
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "bad", bad)));
  EXPECT_EQ(srv_.Hits("/bin/" + name + "-bad"), hits + 1);
  ASSERT_TRUE(daemontest::WaitFor([&] { return revertedCount() == 1; }, 15s));
  ASSERT_EQ(Running(name), "v1");
  // Counted as a failed download again, in a new window (the day has passed).
  auto records = um_->retryRecords();
  EXPECT_EQ(records[name].RetryCount, 1);
  EXPECT_EQ(records[name].LastRetry.instant.ToSys(), clock_.Now());

  // Another release is tried at once.
  logs.Clear();
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v3", v3)));
  EXPECT_TRUE(logs.Has("守护应用新版本试运行中"));
  EXPECT_EQ(daemontest::ReadText(path), v3);
  EXPECT_EQ(Running(name), "v3");
}

TEST_F(AppTrialTest, AStopDuringATrialEndsAtOnceAndTheNextStartPutsThePreviousReleaseBack) {
  um_ = NewManager(60s);
  const std::string name = Name("s"), id = "apps/" + name, path = ws_ + "/" + name;
  const std::string v1 = Release(name, "v1", kHolds), v2 = Release(name, "v2", kHolds);
  testsupport::LogCapture logs;
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v1", v1)));
  ASSERT_EQ(Running(name), "v1");
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v2", v2)));
  ASSERT_EQ(Running(name), "v2");

  const auto before = std::chrono::steady_clock::now();
  um_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Both releases are whole on disk; the one on trial keeps running (guarded apps outlive the agent).
  EXPECT_EQ(daemontest::ReadText(path), v2);
  EXPECT_EQ(daemontest::ReadText(utils::file::PreviousPath(path)), v1);
  EXPECT_EQ(Running(name), "v2");

  // The next start: the trial had not proven its release, the previous one comes back, the release
  // on trial is told to end and is not refused.
  um_.reset();
  logs.Clear();
  um_ = NewManager(60s);
  EXPECT_TRUE(logs.Has("守护应用试运行未完成，已恢复上一版本"));
  EXPECT_EQ(daemontest::ReadText(path), v1);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(name).empty(); }));
  auto trials = core::ReadAppTrials(ws_ + "/.app_trials.json");
  ASSERT_TRUE(trials.has_value());
  EXPECT_TRUE(trials->trials.empty());
  EXPECT_TRUE(trials->refused.empty());
  // Its registration starts the previous release; the next run installs the new one on a new trial.
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v1", v1)));
  EXPECT_EQ(Running(name), "v1");
  logs.Clear();
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v2", v2)));
  EXPECT_TRUE(logs.Has("守护应用新版本试运行中"));
  EXPECT_EQ(Running(name), "v2");
}

TEST_F(AppTrialTest, AnUnreadableTrialFileRefusesReplacementsOfGuardedApps) {
  const std::string name = Name("u"), path = ws_ + "/" + name;
  const std::string v1 = Release(name, "v1", kHolds), v2 = Release(name, "v2", kHolds);
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v1", v1)));
  ASSERT_EQ(Running(name), "v1");
  um_.reset();
  testsupport::LogCapture logs;
  tmp_.Write("ws/.app_trials.json", "{\"trials\": [");
  um_ = NewManager();
  EXPECT_TRUE(logs.Has("读取守护应用试运行记录失败"));
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest(name, "v2", v2)));
  auto failed = logs.WithMsg("应用更新失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find(".app_trials.json"), std::string::npos) << failed[0];
  EXPECT_EQ(daemontest::ReadText(path), v1);
  EXPECT_EQ(Running(name), "v1");
}

}  // namespace
