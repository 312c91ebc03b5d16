// Guarded apps through the update manager: registration from manifests, the process pass starting
// real small programs installed from a loopback server, the update pass for UpdateInDaemon
// entries, and the stop operations.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "config/flags.h"
#include "core/update_manager.h"
#include "support/checksum.h"
#include "support/guarded_apps_fixture.h"
#include "support/log_capture.h"
#include "utils/daemon/test_apps.h"

namespace {

using core::UpdateManager;
using namespace std::chrono_literals;

// A guarded program: writes its arguments to args-<name> in its working directory, then idles.
std::string Program(const std::string& name) {
  return "#!/bin/sh\necho \"$@\" > \"args-" + name + "\"\nwhile :; do sleep 0.2; done\n";
}

std::string Dump(const testsupport::LogCapture& logs) {
  std::string all;
  for (const auto& l : logs.Lines()) all += l;
  return all;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

class GuardedAppsTest : public testsupport::GuardedAppsFixture {
 protected:
  void SetUp() override { um_ = MakeManager(); }

  utils::rconf::App Entry(const std::string& id, const std::string& body) {
    srv_.Serve("/bin/" + id, body);
    utils::rconf::App a;
    a.AppID = id;
    a.Status = true;
    a.BinaryURL = srv_.Url("/bin/" + id);
    a.ChecksumSha256 = testsupport::Sha256Hex(body);
    return a;
  }
  utils::rconf::App Guarded(const std::string& id, const std::string& command = "") {
    utils::rconf::App a = Entry(id, Program(id));
    a.HasGuard = true;
    a.StarExec = command;
    return a;
  }

  static utils::rconf::Config Manifest(std::vector<utils::rconf::App> apps,
                                       const std::vector<utils::rconf::App>& tools = {}) {
    utils::rconf::Config c;
    c.Apps = std::move(apps);
    if (!tools.empty()) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& a : tools) arr.push_back(a.ToJson());
      c.RawData["tools"] = arr.dump();
    }
    return c;
  }

  std::vector<std::string> Registered() const { return Sorted(um_->daemon()->GetProcessList()); }
  pid_t PidOf(const std::string& guardID) const {
    auto rec = um_->daemon()->Record(guardID);
    return rec && rec->cmd ? rec->cmd->Pid() : 0;
  }
};

TEST_F(GuardedAppsTest, RunsRegisterGuardedAppsAndKeepThemWithoutNewOnes) {
  testsupport::LogCapture logs;
  const std::string g1 = Name("g1"), t1 = Name("t1"), off = Name("off"), plain = Name("pl");
  utils::rconf::App disabledGuard = Guarded(off);
  disabledGuard.Status = false;
  utils::rconf::App notGuarded = Entry(plain, "x");
  ASSERT_TRUE(
      um_->ProcessUpdate(*ctx_, Manifest({Guarded(g1, "run"), disabledGuard, notGuarded}, {Guarded(t1, "run")})));
  EXPECT_EQ(Registered(), Sorted({"apps/" + g1, "tools/" + t1}));
  auto found = logs.WithMsg("发现需要守护的应用，将通过定时任务管理");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["count"], 2);
  // Registration starts the installed apps at once, not at the next guard check.
  EXPECT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(g1).size() == 1; }, 5s));
  EXPECT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(t1).size() == 1; }, 5s));
  EXPECT_TRUE(daemontest::PidsNamed(off).empty());

  // A manifest without guarded apps leaves the registration as it was.
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({notGuarded})));
  EXPECT_TRUE(logs.Has("没有需要守护的应用"));
  EXPECT_EQ(Registered(), Sorted({"apps/" + g1, "tools/" + t1}));

  // A guarded app that becomes disabled loses its registration and its file.
  utils::rconf::App g1off = Guarded(g1);
  g1off.Status = false;
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({g1off}, {Guarded(t1)})));
  EXPECT_EQ(Registered(), std::vector<std::string>{"tools/" + t1});
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/" + g1));
}

TEST_F(GuardedAppsTest, ProcessPassStartsAndRestartsRegisteredApps) {
  const std::string g = Name("pg"), t = Name("pt");
  utils::rconf::App dupFirst = Guarded(g, "first");
  utils::rconf::App dupLast = Guarded(g, "last :v :WorksSpace");
  dupLast.VariableExec = {{":v", "from-manifest"}};
  testsupport::LogCapture logs;
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({dupFirst, dupLast}, {Guarded(t, "tool")})));

  // Registration started both at once.
  const std::string gid = "apps/" + g, tid = "tools/" + t;
  ASSERT_TRUE(daemontest::WaitFor([&] {
    return daemontest::PidsNamed(g).size() == 1 && daemontest::PidsNamed(t).size() == 1;
  })) << Dump(logs);
  // The entry met last decides the start command; variables are resolved.
  ASSERT_TRUE(daemontest::WaitFor([&] { return std::filesystem::exists(ws_ + "/args-" + g); }));
  ASSERT_TRUE(daemontest::WaitFor([&] {
    return daemontest::ReadText(ws_ + "/args-" + g) == "last from-manifest " + ws_ + "\n";
  })) << daemontest::ReadText(ws_ + "/args-" + g);

  // Running apps are left alone by the check.
  logs.Clear();
  ASSERT_TRUE(daemontest::WaitFor([&] { return PidOf(gid) > 0 && PidOf(tid) > 0; }));
  pid_t first = PidOf(gid);
  um_->CheckDaemons();
  auto check = logs.WithMsg("检查守护应用状态");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0]["count"], 2);
  EXPECT_TRUE(logs.WithMsg("守护应用已重启").empty());
  EXPECT_TRUE(logs.WithMsg("守护应用检查完成").empty());
  EXPECT_EQ(PidOf(gid), first);

  // An app that ended and waits for its back-off is left to it by a check that comes meanwhile:
  // the manager starts it after the back-off, once.
  ::kill(first, SIGKILL);
  ASSERT_TRUE(daemontest::WaitFor([&] { return um_->daemon()->RestartPending(gid); }));
  logs.Clear();
  um_->CheckDaemons();
  EXPECT_TRUE(logs.WithMsg("守护应用已重启").empty());
  auto waiting = logs.WithMsg("守护应用等待退避后重启");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["id"], gid);
  EXPECT_TRUE(daemontest::PidsNamed(g).empty());
  ASSERT_TRUE(daemontest::WaitFor([&] { return logs.Has("守护应用退避后已重启"); }, 5s)) << Dump(logs);
  ASSERT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(g).size() == 1; }));
  const pid_t second = daemontest::PidsNamed(g)[0];
  EXPECT_NE(second, first);
  EXPECT_EQ(PidOf(gid), second);

  // An app that is not running and waits for nothing is started by the check.
  um_->daemon()->StopDaemon();  // no restart on exit from here on
  ::kill(second, SIGKILL);
  ASSERT_TRUE(daemontest::WaitFor([&] { return !um_->daemon()->IsProcessRunning(gid); }));
  ASSERT_TRUE(daemontest::WaitFor([&] { return !um_->daemon()->Record(gid)->cmd; }));
  logs.Clear();
  um_->CheckDaemons();
  auto again = logs.WithMsg("守护应用已重启");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], gid);
  auto summary = logs.WithMsg("守护应用检查完成");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["运行"], 1);
  EXPECT_EQ(summary[0]["重启"], 1);
  EXPECT_NE(PidOf(gid), second);

  // Stopping the managers leaves the apps running.
  logs.Clear();
  um_->Stop();
  um_->StopDaemonManager();
  std::vector<std::string> msgs;
  for (auto& r : logs.Records()) msgs.push_back(r["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"正在停止更新管理器...", "正在停止更新管理器的守护进程管理器...",
                                            "更新管理器的守护进程管理器已停止"}));
  EXPECT_EQ(::kill(PidOf(gid), 0), 0);
  EXPECT_FALSE(daemontest::PidsNamed(t).empty());
}

TEST_F(GuardedAppsTest, BeforeTheFirstRunOnlyTheProcessPassRuns) {
  testsupport::LogCapture logs;
  um_->CheckDaemons();
  EXPECT_TRUE(logs.Records().empty());
  EXPECT_EQ(um_->lastConfig(), nullptr);
}

TEST_F(GuardedAppsTest, UpdatePassBringsFlaggedFilesInLine) {
  const std::string u = Name("up");
  utils::rconf::App flagged = Entry(u, "version 1");
  flagged.UpdateInDaemon = true;  // not guarded: still kept up to date
  flagged.IsThirdParty = true;
  utils::rconf::App badSum = Entry("badsum", "y");
  badSum.UpdateInDaemon = true;
  badSum.ChecksumSha256 = "not hex";
  utils::rconf::App badSumOutside = badSum;  // the checksum is judged before the install path
  badSumOutside.AppID = "../badsum-outside";
  utils::rconf::App unflagged = Entry("unflagged", "z");
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({flagged, badSum, badSumOutside, unflagged})));
  ASSERT_EQ(tmp_.Read("ws/" + u), "version 1");

  // Nothing differs: no download and no log.
  testsupport::LogCapture logs;
  um_->CheckDaemons();
  EXPECT_EQ(srv_.Hits("/bin/" + u), 1);
  EXPECT_TRUE(logs.WithMsg("检测到应用需要更新").empty());
  auto badLog = logs.WithMsg("解析SHA256失败");  // every pass says so, and never downloads
  ASSERT_EQ(badLog.size(), 2u);
  EXPECT_EQ(badLog[0]["appId"], "badsum");
  EXPECT_EQ(badLog[1]["appId"], "../badsum-outside");
  EXPECT_TRUE(logs.WithMsg("守护任务中更新失败").empty());
  EXPECT_EQ(srv_.Hits("/bin/badsum"), 0);

  // The file changed on disk: the pass downloads the manifest's version again.
  tmp_.Write("ws/" + u, "tampered");
  std::filesystem::remove(ws_ + "/unflagged");
  logs.Clear();
  um_->CheckDaemons();
  EXPECT_EQ(tmp_.Read("ws/" + u), "version 1");
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/unflagged"));
  auto need = logs.WithMsg("检测到应用需要更新");
  ASSERT_EQ(need.size(), 1u);
  EXPECT_EQ(need[0]["path"], ws_ + "/" + u);
  EXPECT_EQ(need[0]["group"], "apps");
  EXPECT_EQ(need[0]["isThirdParty"], true);
  auto ok = logs.WithMsg("守护任务中更新成功");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["appId"], u);
  EXPECT_EQ(ok[0]["isThirdParty"], true);
  auto done = logs.WithMsg("守护任务更新完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["更新数量"], 1);
}

// One guard check at a time: a check that finds the previous one still running returns at once, and
// a stop ends a check in progress before its next app.
TEST_F(GuardedAppsTest, GuardChecksNeverOverlapAndAStopEndsOneBetweenApps) {
  const std::string a = Name("ov"), b = Name("ow");
  utils::rconf::App first = Entry(a, "a1");
  first.UpdateInDaemon = true;
  utils::rconf::App second = Entry(b, "b1");
  second.UpdateInDaemon = true;
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({first, second})));
  tmp_.Write("ws/" + a, "tampered");
  tmp_.Write("ws/" + b, "tampered");
  // The next download of the first app is held until the test lets it go.
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  testsupport::FileServer::Reply held;
  held.body = "a1";
  held.midway = [released] { released.wait_for(20s); };
  srv_.Serve("/bin/" + a, held);

  testsupport::LogCapture logs;
  std::thread pass([&] { um_->CheckDaemons(); });
  ASSERT_TRUE(daemontest::WaitFor([&] { return srv_.Hits("/bin/" + a) == 2; }, 10s));
  auto start = std::chrono::steady_clock::now();
  um_->CheckDaemons();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(logs.Has("上一次守护检查仍在运行，跳过本次"));

  um_->Stop();
  gate.set_value();
  pass.join();
  EXPECT_EQ(srv_.Hits("/bin/" + a), 2);
  EXPECT_EQ(tmp_.Read("ws/" + a), "a1");
  EXPECT_EQ(srv_.Hits("/bin/" + b), 1);  // the stop came before the next app
  EXPECT_EQ(tmp_.Read("ws/" + b), "tampered");
}

TEST_F(GuardedAppsTest, UpdatePassFailuresCountAndTheLimitOnlyLogsAtDebug) {
  utils::rconf::App broken = Entry("broken", "served");
  broken.ChecksumSha256 = testsupport::Sha256Hex("promised");
  broken.UpdateInDaemon = true;
  utils::rconf::App escaping = Entry("esc", "e");
  escaping.AppID = "../outside";
  escaping.UpdateInDaemon = true;
  tmp_.Write("outside", "keep");
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({broken, escaping})));  // first failed attempt

  testsupport::LogCapture logs;
  for (int i = 0; i < 4; ++i) um_->CheckDaemons();  // attempts 2 to 5
  auto failed = logs.WithMsg("守护任务中更新失败");
  ASSERT_EQ(failed.size(), 8u);
  EXPECT_EQ(failed[0]["appId"], "broken");
  EXPECT_EQ(failed[0]["group"], "apps");
  EXPECT_EQ(failed[0]["isThirdParty"], false);
  EXPECT_EQ(failed[1]["appId"], "../outside");
  EXPECT_EQ(srv_.Hits("/bin/broken"), 5);

  logs.Clear();
  um_->CheckDaemons();
  auto skipped = logs.WithMsg("守护任务跳过更新，已达重试限制");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["retryCount"], 5);
  EXPECT_EQ(srv_.Hits("/bin/broken"), 5);
  EXPECT_EQ(tmp_.Read("outside"), "keep");
  EXPECT_EQ(srv_.Hits("/bin/esc"), 0);
}

TEST_F(GuardedAppsTest, ThePluginsOwnEntryIsNeverGuardedOrUpdatedAsAnApp) {
  const std::string g = Name("gs");
  utils::rconf::App self = Guarded("TOVRA", "run");
  self.UpdateInDaemon = true;
  self.Status = true;
  self.Version = "1.0.11";
  self.ChecksumSha256 = testsupport::Sha256Hex("exe");  // the running executable: no self-update
  testsupport::LogCapture logs;
  ASSERT_TRUE(um_->ProcessUpdate(*ctx_, Manifest({self, Guarded(g, "run")})));
  EXPECT_EQ(Registered(), std::vector<std::string>{"apps/" + g});
  auto warned = logs.WithMsg("同步插件自身不作为守护应用，忽略守护标记");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["appId"], "TOVRA");
  EXPECT_EQ(warned[0]["level"], "WARN");

  // The guard check neither starts nor installs the agent as an app.
  um_->CheckDaemons();
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/TOVRA"));
  EXPECT_EQ(srv_.Hits("/bin/TOVRA"), 0);
  EXPECT_EQ(logs.WithMsg("同步插件自身不作为守护应用，忽略守护标记").size(), 1u);
}

}  // namespace
