// The update manager against a real loopback server and a real workspace: installation, removal,
// confinement to the workspace, checksum errors, the plugin's own entry and overlapping runs.
#include "core/update_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "base/fs.h"
#include "config/flags.h"
#include "support/checksum.h"
#include "support/fake_clock.h"
#include "support/file_permissions.h"
#include "support/file_server.h"
#include "support/log_capture.h"
#include "support/non_regular_files.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"
#include "support/update_runs.h"

namespace {

using core::UpdateManager;
using testsupport::Manifest;
using testsupport::RunEntry;
using namespace std::chrono_literals;

class UpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("bin/agent", "running executable");
    clock_.Set(base::ParseRFC3339("2025-03-01T08:15:30.5+08:00")->instant.ToSys());
  }

  std::shared_ptr<UpdateManager> Make(const std::string& exe = "") {
    UpdateManager::Options o;
    o.executablePath = exe.empty() ? exe_ : exe;
    return core::NewUpdateManager(clock_, workspace_.flags(), "tovra", "1.0.11", o);
  }

  // An enabled entry served by the test server with `body`.
  utils::rconf::App Served(const std::string& id, const std::string& body) {
    srv_.Serve("/bin/" + id, body);
    utils::rconf::App a;
    a.AppID = id;
    a.BinaryURL = srv_.Url("/bin/" + id);
    a.ChecksumSha256 = testsupport::Sha256Hex(body);
    a.Status = true;
    a.Version = "1.0.0";
    return a;
  }

  std::string Ws(const std::string& rel) const { return ws_ + "/" + rel; }
  bool InWs(const std::string& rel) const { return std::filesystem::exists(Ws(rel)); }
  std::string ReadWs(const std::string& rel) const { return tmp_.Read("ws/" + rel); }

  testsupport::TempDir tmp_;
  testsupport::ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  const std::string ws_ = workspace_.path();
  std::string exe_;
  testsupport::FileServer srv_;
  testsupport::FakeClock clock_;
  std::shared_ptr<base::Context> ctx_ = base::NewContext();
};

TEST_F(UpdateManagerTest, InstallsEnabledAppsAndLeavesMatchingFilesAlone) {
  testsupport::LogCapture logs;
  auto um = Make();
  utils::rconf::App a = Served("a1", "binary a1 v1");
  utils::rconf::App t = Served("t1", "tool t1");
  utils::rconf::App u = Served("Apps-u", "upper group");
  auto manifest = Manifest({a}, {{"tools", {t}}, {"Apps", {u}}});

  ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest));
  EXPECT_EQ(ReadWs("a1"), "binary a1 v1");
  EXPECT_EQ(ReadWs("tools/t1"), "tool t1");
  EXPECT_EQ(ReadWs("Apps/Apps-u"), "upper group");  // "Apps" is an ordinary group
  struct stat st {};
  ASSERT_EQ(::stat(Ws("a1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~0022u);
  EXPECT_EQ(srv_.Hits("/bin/a1"), 1);
  auto ok = logs.WithMsg("应用更新成功");
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(logs.WithMsg("开始更新应用组").size(), 3u);
  // Successes write the (empty) table.
  EXPECT_EQ(ReadWs(".retry_records.json"), "{}");
  ASSERT_NE(um->lastConfig(), nullptr);
  EXPECT_EQ(*um->lastConfig(), manifest);
  // A shared manifest becomes the latest one as it is: a large one is held once, not copied.
  auto shared = std::make_shared<const utils::rconf::Config>(manifest);
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, shared));
  EXPECT_EQ(um->lastConfig(), shared);

  // Second run with a new version but the same checksum: nothing is downloaded.
  logs.Clear();
  a.Version = "2.0.0";
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({a}, {{"tools", {t}}})));
  EXPECT_EQ(srv_.Hits("/bin/a1"), 1);
  EXPECT_EQ(srv_.Hits("/bin/t1"), 1);
  auto same = logs.WithMsg("应用无需更新");
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0]["level"], "DEBUG");
  EXPECT_TRUE(logs.WithMsg("应用更新成功").empty());

  // A changed checksum replaces the installed file.
  utils::rconf::App a2 = Served("a1", "binary a1 v2");
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({a2})));
  EXPECT_EQ(ReadWs("a1"), "binary a1 v2");
  EXPECT_EQ(srv_.Hits("/bin/a1"), 2);
}

TEST_F(UpdateManagerTest, DisabledEntriesAreRemoved) {
  testsupport::LogCapture logs;
  auto um = Make();
  tmp_.Write("ws/gone", "old");
  tmp_.Write("ws/grp/gone2", "old");
  utils::rconf::App d1;
  d1.AppID = "gone";
  utils::rconf::App d2;
  d2.AppID = "gone2";
  utils::rconf::App absent;
  absent.AppID = "never-installed";
  // A link whose target is gone counts as an absent file, like any path whose status cannot be read.
  ASSERT_EQ(::symlink(Ws("nowhere").c_str(), Ws("dangling").c_str()), 0);
  utils::rconf::App dangling;
  dangling.AppID = "dangling";

  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({d1, absent, dangling}, {{"grp", {d2}}})));
  EXPECT_FALSE(InWs("gone"));
  EXPECT_FALSE(InWs("grp/gone2"));
  EXPECT_TRUE(std::filesystem::is_symlink(Ws("dangling")));
  auto removed = logs.WithMsg("已删除应用文件");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["appId"], "gone");
  EXPECT_EQ(removed[0]["group"], "apps");
  EXPECT_EQ(removed[0]["path"], Ws("gone"));
  EXPECT_TRUE(logs.WithMsg("应用更新失败").empty());
  EXPECT_FALSE(InWs(".retry_records.json"));  // no download, no bookkeeping
}

TEST_F(UpdateManagerTest, FailedRemovalIsAnErrorOutcome) {
  testsupport::LogCapture logs;
  auto um = Make();
  // The app's file in a directory that may not be changed (a directory in the file's place is no
  // longer tried: it is not a regular file).
  tmp_.Write("ws/locked/busy", "x");
  ASSERT_EQ(::chmod(Ws("locked").c_str(), 0555), 0);
  utils::rconf::App d;
  d.AppID = "busy";
  auto err = [&] {
    testsupport::PermissionsEnforced enforced;
    return RunEntry(*um, "locked", d, logs);
  }();
  ::chmod(Ws("locked").c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("移除应用失败: 删除应用文件 " + Ws("locked/busy") + " 失败: ", 0), 0u) << *err;
  EXPECT_EQ(ReadWs("locked/busy"), "x");

  auto failed = logs.WithMsg("应用更新失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["group"], "locked");
  EXPECT_EQ(failed[0]["level"], "ERROR");
}

TEST_F(UpdateManagerTest, InstallPathsStayStrictlyBelowTheWorkspace) {
  // Files beside the workspace that an escaping entry would reach.
  tmp_.Write("victim", "keep me");
  tmp_.Write("g/x", "keep me too");
  struct Case {
    std::string group, id;
  };
  const Case escaping[] = {
      {"apps", ""},      {"apps", "."},         {"apps", ".."}, {"apps", "../victim"}, {"apps", "a/../../victim"},
      {"../g", "x"},     {"g/../..", "victim"}, {"..", ""},     {"tools", "../.."},    {"tools", "../../victim"},
      {"", "../victim"}, {"tools/..", ""},
  };
  testsupport::LogCapture logs;
  auto um = Make();
  for (const auto& c : escaping) {
    SCOPED_TRACE(c.group + " | " + c.id);
    for (bool enabled : {true, false}) {
      utils::rconf::App a = Served("victim", "attacker content");
      a.AppID = c.id;
      a.Status = enabled;  // a disabled entry asks for a removal, refused like an installation
      auto err = RunEntry(*um, c.group, a, logs);
      ASSERT_TRUE(err);
      EXPECT_NE(err->find("不在工作目录"), std::string::npos) << *err;
    }
  }
  EXPECT_EQ(tmp_.Read("victim"), "keep me");
  EXPECT_EQ(tmp_.Read("g/x"), "keep me too");
  EXPECT_EQ(srv_.Hits("/bin/victim"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(ws_));
  EXPECT_FALSE(InWs(".retry_records.json"));  // refused before any download attempt

  // ".." that stays inside the workspace is fine.
  utils::rconf::App inside = Served("inside", "ok");
  inside.AppID = "sub/../inside";
  EXPECT_FALSE(RunEntry(*um, "apps", inside, logs));
  EXPECT_EQ(ReadWs("inside"), "ok");
}

TEST_F(UpdateManagerTest, ARelativeWorkspaceConfinesByWholeElements) {
  // "-w .." from a directory inside the workspace: "../escaped" must not be taken as below "..".
  tmp_.Write("victim", "keep me");
  std::filesystem::create_directories(Ws("run"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(Ws("run"));
  workspace_.flags().Workspace = "..";
  testsupport::LogCapture logs;
  std::vector<std::optional<std::string>> results;
  {
    auto um = Make();
    utils::rconf::App escaped = Served("escaped", "attacker content");
    escaped.AppID = "../escaped";
    utils::rconf::App victim;
    victim.AppID = "../victim";
    results.push_back(RunEntry(*um, "apps", escaped, logs));
    results.push_back(RunEntry(*um, "apps", victim, logs));
    utils::rconf::App inside = Served("inside", "ok");
    results.push_back(RunEntry(*um, "apps", inside, logs));
  }
  std::filesystem::current_path(cwd);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]);
    EXPECT_NE(results[i]->find("不在工作目录"), std::string::npos) << *results[i];
  }
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(ReadWs("inside"), "ok");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("escaped")));
  EXPECT_EQ(tmp_.Read("victim"), "keep me");
  EXPECT_EQ(srv_.Hits("/bin/escaped"), 0);
}

TEST_F(UpdateManagerTest, LinksInsideTheWorkspaceNeverLeadAnInstallOrRemovalOutside) {
  tmp_.Write("outside/victim", "keep me");
  ASSERT_EQ(::symlink(tmp_.Path("outside").c_str(), Ws("linked").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Path("outside/planted").c_str(), Ws("dangling").c_str()), 0);
  testsupport::LogCapture logs;
  auto um = Make();
  struct Case {
    std::string group, id;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{"linked", "x", true},
                                         {"linked", "sub/x", true},
                                         {"linked", "victim", false},
                                         {"apps", "linked/x", true},
                                         {"apps", "linked/victim", false}}) {
    SCOPED_TRACE(c.group + " | " + c.id);
    utils::rconf::App a = Served("x", "attacker content");
    a.AppID = c.id;
    a.Status = c.enabled;
    auto err = RunEntry(*um, c.group, a, logs);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("经符号链接通向工作目录之外"), std::string::npos) << *err;
  }
  EXPECT_EQ(tmp_.Read("outside/victim"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("outside/x")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("outside/sub")));
  EXPECT_EQ(srv_.Hits("/bin/x"), 0);

  // A link at the app's own name is replaced by the installed file, never written through.
  utils::rconf::App d = Served("dangling", "installed here");
  ASSERT_FALSE(RunEntry(*um, "apps", d, logs));
  EXPECT_FALSE(std::filesystem::is_symlink(Ws("dangling")));
  EXPECT_EQ(ReadWs("dangling"), "installed here");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("outside/planted")));
}

// Runs `step` on a thread of its own and waits at most `limit`. A step that hangs cannot be taken
// back (a thread blocked opening a FIFO, one hashing /dev/zero): the test program ends there.
void Promptly(const std::function<void()>& step, std::chrono::seconds limit, const char* what) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(limit) == std::future_status::ready) return done.get();
  std::cerr << what << " still running after " << limit.count() << " s: it hangs\n";
  std::_Exit(1);
}

// A FIFO where an app's file belongs used to block the run (and /status) for ever, a link to
// /dev/zero to hash for ever; a socket was renamed away and replaced, a directory cost a download.
TEST_F(UpdateManagerTest, SpecialFilesAtInstallPathsAreReportedAndLeftAlone) {
  testsupport::LogCapture logs;
  auto um = Make();
  struct Planted {
    std::string id, group, path;
    mode_t type;
  };
  std::vector<Planted> planted;
  std::vector<utils::rconf::App> apps, grouped;
  const auto& kinds = testsupport::NonRegularFiles();
  for (size_t i = 0; i < kinds.size(); ++i) {
    for (bool enabled : {true, false}) {
      const std::string id = "s" + std::to_string(i) + (enabled ? "on" : "off");
      const bool inGroup = i % 2 == 1;
      std::filesystem::create_directories(Ws("grp"));
      const std::string path = Ws(inGroup ? "grp/" + id : id);
      ASSERT_TRUE(testsupport::MakeNonRegularFile(kinds[i], path)) << kinds[i].what;
      utils::rconf::App a = Served(id, "content of " + id);
      a.Status = enabled;
      a.UpdateInDaemon = true;
      (inGroup ? grouped : apps).push_back(a);
      planted.push_back({id, inGroup ? "grp" : "apps", path, kinds[i].type});
    }
  }
  const auto manifest = Manifest(apps, {{"grp", grouped}});
  Promptly([&] { ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest)); }, 20s, "the update run");
  // The guard check's update pass looks at the same files.
  Promptly([&] { um->CheckDaemons(); }, 20s, "the guard check");

  auto failed = logs.WithMsg("应用更新失败");
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(testsupport::FileTypeAt(p.path), p.type) << "replaced or removed";
    EXPECT_EQ(srv_.Hits("/bin/" + p.id), 0) << "downloaded";
    const std::string want = "应用 " + p.id + " 的安装路径 " + p.path + " 不是普通文件（";
    size_t reported = 0;
    for (const auto& f : failed) {
      if (f["error"].get<std::string>().starts_with(want) && f["group"] == p.group) ++reported;
    }
    EXPECT_EQ(reported, 1u) << "not reported once by the run";
  }
  EXPECT_EQ(tmp_.Read("ws/s2on/inside"), "keep me");
  EXPECT_TRUE(um->retryRecords().empty()) << "no download was tried, so none failed";
}

TEST_F(UpdateManagerTest, TheAgentsOwnFilesAreNeverApps) {
  testsupport::LogCapture logs;
  // The executable lies in the workspace, as it often does on devices.
  const std::string exe = tmp_.Write("ws/agent9", "running executable");
  tmp_.Write("ws/id", "device-id");
  tmp_.Write("ws/logs/tovra.log", "log records");
  tmp_.Write("ws/.retry_records.json", "{}");
  tmp_.Write("ws/.cache/x", "cached");
  tmp_.Write("ws/agent9.new", "prepared update");
  tmp_.Write("ws/agent9.backup", "previous executable");
  auto um = Make(exe);
  struct Case {
    std::string group, id, path;
  };
  const std::vector<Case> own = {{"apps", "id", "id"},
                                 {"apps", "logs", "logs"},
                                 {"apps", "logs/tovra.log", "logs/tovra.log"},
                                 {"logs", "tovra.log", "logs/tovra.log"},
                                 {"apps", ".retry_records.json", ".retry_records.json"},
                                 {"apps", ".cache", ".cache"},
                                 {".cache", "x", ".cache/x"},
                                 {"apps", "agent9.new", "agent9.new"},
                                 {"apps", "agent9.backup", "agent9.backup"},
                                 {"other", "../agent9", "agent9"}};
  for (const auto& c : own) {
    for (bool enabled : {true, false}) {
      SCOPED_TRACE(c.group + " | " + c.id + (enabled ? " enabled" : " disabled"));
      utils::rconf::App a = Served("own", "app content");
      a.AppID = c.id;
      a.Status = enabled;
      auto err = RunEntry(*um, c.group, a, logs);
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, "应用 " + c.id + " 的路径 " + Ws(c.path) + " 是同步插件自身的文件，拒绝处理");
    }
  }
  EXPECT_EQ(ReadWs("id"), "device-id");
  EXPECT_EQ(ReadWs("logs/tovra.log"), "log records");
  EXPECT_EQ(ReadWs(".retry_records.json"), "{}");
  EXPECT_EQ(ReadWs(".cache/x"), "cached");
  EXPECT_EQ(ReadWs("agent9"), "running executable");
  EXPECT_EQ(ReadWs("agent9.new"), "prepared update");
  EXPECT_EQ(ReadWs("agent9.backup"), "previous executable");
  EXPECT_EQ(srv_.Hits("/bin/own"), 0);

  // A run names each refused app and its path in an error record.
  logs.Clear();
  utils::rconf::App a = Served("own", "app content");
  a.AppID = "id";
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({a})));
  auto failed = logs.WithMsg("应用更新失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "应用 id 的路径 " + Ws("id") + " 是同步插件自身的文件，拒绝处理");
  EXPECT_EQ(ReadWs("id"), "device-id");
}

TEST_F(UpdateManagerTest, TheNextRunRepairsAnInterruptedSwap) {
  testsupport::LogCapture logs;
  auto um = Make();
  // A crash between the two renames of a replacement: the old program only under its backup name.
  tmp_.Write("ws/a1-t20250301081530", "binary a1 v1", 0755);
  tmp_.Write("ws/.a1.new", "binary a1 v2, cut short");
  // A whole target with leftovers of an earlier cut beside it.
  tmp_.Write("ws/tools/t1", "tool t1");
  tmp_.Write("ws/tools/t1-t20250301081530", "tool t1 old");
  tmp_.Write("ws/tools/.t1.new", "tool t1 partial");
  utils::rconf::App a = Served("a1", "binary a1 v1");
  utils::rconf::App t = Served("t1", "tool t1");

  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({a}, {{"tools", {t}}})));
  EXPECT_EQ(ReadWs("a1"), "binary a1 v1");
  EXPECT_EQ(ReadWs("tools/t1"), "tool t1");
  EXPECT_EQ(srv_.Hits("/bin/a1"), 0);  // the restored file already matches
  EXPECT_EQ(srv_.Hits("/bin/t1"), 0);
  for (const char* gone : {"a1-t20250301081530", ".a1.new", "tools/t1-t20250301081530", "tools/.t1.new"}) {
    EXPECT_FALSE(InWs(gone)) << gone;
  }
  ASSERT_EQ(logs.WithMsg("已恢复中断替换前的应用文件").size(), 1u);
  EXPECT_EQ(logs.WithMsg("已恢复中断替换前的应用文件")[0]["target"], Ws("a1"));
}

// A run whose entries all fail the same way logs the first few in full and then one summary with
// the count; a different failure is still logged in full.
TEST_F(UpdateManagerTest, RepeatedIdenticalFailuresOfOneRunAreSummarised) {
  std::vector<utils::rconf::App> apps;
  for (int i = 0; i < 10; ++i) {
    utils::rconf::App a = Served("same" + std::to_string(i), "x");
    a.ChecksumSha256 = "not hex";
    apps.push_back(a);
  }
  utils::rconf::App other = Served("other", "y");
  other.ChecksumSha256 = "abc";  // odd length: a different error text
  apps.push_back(other);
  auto um = Make();
  testsupport::LogCapture logs;
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest(apps)));
  auto failed = logs.WithMsg("应用更新失败");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0]["error"], failed[2]["error"]);
  EXPECT_NE(failed[3]["error"], failed[0]["error"]);
  auto summary = logs.WithMsg("相同的应用更新失败已省略");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["error"], failed[0]["error"]);
  EXPECT_EQ(summary[0]["省略数量"], 7);

  // The count starts again with every run.
  logs.Clear();
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest(apps)));
  EXPECT_EQ(logs.WithMsg("应用更新失败").size(), 4u);
}

TEST_F(UpdateManagerTest, InvalidChecksumsNeverDownload) {
  testsupport::LogCapture logs;
  auto um = Make();
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "解析哈希失败: odd length hex string"},
      {"zz", "解析哈希失败: invalid byte: U+007A 'z'"},
      {"0g", "解析哈希失败: invalid byte: U+0067 'g'"},
  };
  for (const auto& [checksum, want] : cases) {
    utils::rconf::App a = Served("c", "content");
    a.ChecksumSha256 = checksum;
    auto err = RunEntry(*um, "apps", a, logs);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, want);
  }
  EXPECT_EQ(srv_.Hits("/bin/c"), 0);
  EXPECT_TRUE(um->retryRecords().empty());
  EXPECT_FALSE(InWs(".retry_records.json"));
}

TEST_F(UpdateManagerTest, DownloadFailuresAreOutcomesAndCountAsAttempts) {
  testsupport::LogCapture logs;
  auto um = Make();
  utils::rconf::App bad = Served("bad", "served content");
  bad.ChecksumSha256 = testsupport::Sha256Hex("other content");
  utils::rconf::App good = Served("good", "fine");
  // A regular file where group "blocked" needs its directory.
  tmp_.Write("ws/blocked", "file in the way");
  utils::rconf::App blocked = Served("b", "x");

  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({bad, good}, {{"blocked", {blocked}}})));
  EXPECT_EQ(ReadWs("good"), "fine");
  EXPECT_FALSE(InWs("bad"));
  auto failed = logs.WithMsg("应用更新失败");
  ASSERT_EQ(failed.size(), 2u);
  std::set<std::string> errors;
  for (auto& f : failed) errors.insert(f["error"].get<std::string>().substr(0, 20));
  EXPECT_TRUE(errors.count("创建目录失败: ")) << failed[0].dump();
  EXPECT_TRUE(errors.count("下载更新失败: ")) << failed[1].dump();
  auto records = um->retryRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["bad"].RetryCount, 1);
  EXPECT_EQ(records["b"].RetryCount, 1);
  EXPECT_EQ(srv_.Hits("/bin/b"), 0);
}

// An entry's "size" bounds its download; a download stopped there is a failed attempt like any
// other and leaves nothing behind.
TEST_F(UpdateManagerTest, ADownloadPastTheEntrysSizeFailsAndCountsOneAttempt) {
  testsupport::LogCapture logs;
  auto um = Make();
  utils::rconf::App big = Served("big", std::string(5000, 'b'));
  big.Size = 4000;
  utils::rconf::App exact = Served("exact", std::string(5000, 'e'));
  exact.Size = 5000;
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({big, exact})));
  EXPECT_EQ(ReadWs("exact"), std::string(5000, 'e'));
  EXPECT_FALSE(InWs("big"));
  EXPECT_FALSE(InWs(".big.new"));
  auto failed = logs.WithMsg("应用更新失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("4000"), std::string::npos) << failed[0].dump();
  auto records = um->retryRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records["big"].RetryCount, 1);
}

TEST_F(UpdateManagerTest, TheSelfEntryIsSetAsideInEveryGroupAndCase) {
  testsupport::LogCapture logs;
  auto um = Make();
  // Files at the install paths an ordinary walk would touch.
  tmp_.Write("ws/TOVRA", "not the plugin's business");
  tmp_.Write("ws/g/Agent", "x");
  utils::rconf::App disabledSelf;
  disabledSelf.AppID = "TOVRA";
  disabledSelf.Version = "9.9.9";
  utils::rconf::App alsoSelf;
  alsoSelf.AppID = "Agent";  // the executable's file name
  alsoSelf.Version = "9.9.8";
  utils::rconf::App other = Served("other", "o");

  // Groups are visited in name order here ("apps" before "g"): the entry met last is handed on.
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, Manifest({disabledSelf, other}, {{"g", {alsoSelf}}})));
  EXPECT_EQ(ReadWs("TOVRA"), "not the plugin's business");
  EXPECT_EQ(ReadWs("g/Agent"), "x");
  EXPECT_EQ(ReadWs("other"), "o");
  auto seen = logs.WithMsg("检测到同步插件自更新");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["version"], "9.9.9");
  auto skipped = logs.WithMsg("同步插件被标记为禁用，跳过自更新");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["appId"], "Agent");
}

TEST_F(UpdateManagerTest, SelfEntryDecisions) {
  auto um = Make();
  utils::rconf::App self;
  self.AppID = "tovra";
  self.Status = true;

  self.ChecksumSha256 = testsupport::Sha256Hex("running executable");
  testsupport::LogCapture logs;
  EXPECT_TRUE(um->ProcessUpdate(*ctx_, Manifest({self})));
  auto same = logs.WithMsg("同步插件无需更新");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0]["currentVersion"], "1.0.11");

  self.ChecksumSha256 = "xyz";
  auto st = um->ProcessUpdate(*ctx_, Manifest({self}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "检查自更新状态失败: 解析校验和失败: invalid byte: U+0078 'x'");

  // A self entry that cannot be decided does not hold back the ordinary entries of the run.
  utils::rconf::App other = Served("other", "o");
  st = um->ProcessUpdate(*ctx_, Manifest({self, other}));
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadWs("other"), "o");
  EXPECT_EQ(tmp_.Read("bin/agent"), "running executable");
  ASSERT_NE(um->lastConfig(), nullptr);
  EXPECT_EQ(um->lastConfig()->Apps.size(), 2u);
}

TEST_F(UpdateManagerTest, SelfIdentityFollowsNameAndExecutable) {
  // The executable is reached through a link; its resolved name carries an extension.
  std::string real = tmp_.Write("real/Sync.Agent.bin", "exe");
  std::string link = tmp_.path() + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  testsupport::LogCapture logs;
  auto um = Make(link);
  EXPECT_EQ(um->currentExePath(), real);
  EXPECT_EQ(um->currentExeName(), "Sync.Agent.bin");
  auto init = logs.WithMsg("UpdateManager初始化");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["execPath"], link);
  EXPECT_EQ(init[0]["realPath"], real);
  EXPECT_EQ(init[0]["exeName"], "Sync.Agent.bin");
  EXPECT_EQ(init[0]["pluginName"], "tovra");

  const std::pair<std::string, bool> cases[] = {
      {"tovra", true},      {"TOVRA", true},          {"ToVrA", true},
      {"sync.agent", true}, {"SYNC.AGENT.BIN", true}, {"Sync.Agent.bin", true},
      {"sync", false},      {"sync.agent.bi", false}, {"tovra2", false},
      {"", false},          {"agent.bin", false},     {"tovra ", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(um->isSelfUpdate(id), want) << id;

  // Simple case folding beyond ASCII: the Kelvin sign folds to "k".
  UpdateManager::Options o;
  o.executablePath = real;
  UpdateManager kit(clock_, workspace_.flags(), "kit", "1", o);
  EXPECT_TRUE(kit.isSelfUpdate("\u212Ait"));
  EXPECT_TRUE(kit.isSelfUpdate("KIT"));
  EXPECT_FALSE(kit.isSelfUpdate("kits"));
}

TEST_F(UpdateManagerTest, ExecutablePathFallsBackWhenLinksCannotBeResolved) {
  testsupport::LogCapture logs;
  std::string missing = tmp_.path() + "/nowhere/plugin.exe";
  auto um = Make(missing);
  EXPECT_EQ(um->currentExePath(), missing);
  EXPECT_EQ(um->currentExeName(), "plugin.exe");
  auto warn = logs.WithMsg("无法解析符号链接，使用原始路径");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["path"], missing);
  EXPECT_NE(warn[0]["error"].get<std::string>().find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(um->isSelfUpdate("PLUGIN"));
}

TEST_F(UpdateManagerTest, RunningExecutableIsFoundThroughProc) {
  UpdateManager::Options o;
  auto um = core::NewUpdateManager(base::DefaultEnv(), workspace_.flags(), "tovra", "1.0.11", o);
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(um->currentExePath(), self.string());
  EXPECT_EQ(um->currentExeName(), "core_update_manager_test");
  EXPECT_EQ(um->workspaceDir(), ws_);
  EXPECT_EQ(um->retryRecordsFile(), ws_ + "/.retry_records.json");
}

TEST_F(UpdateManagerTest, EmptyManifestStillCompletesTheRun) {
  auto um = Make();
  EXPECT_EQ(um->lastConfig(), nullptr);
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, utils::rconf::Config{}));
  ASSERT_NE(um->lastConfig(), nullptr);
  EXPECT_TRUE(um->lastConfig()->Apps.empty());
  EXPECT_FALSE(InWs(".retry_records.json"));
}

TEST_F(UpdateManagerTest, OverlappingRunsTakeTurnsPerInstallPath) {
  testsupport::LogCapture logs;
  auto um = Make();
  // The first request for "same" is held until a second run is waiting for the same path.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  testsupport::FileServer::Reply slow;
  slow.body = std::string(64 * 1024, 's');
  slow.midwayAfter = 0;
  slow.midway = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return released; });
  };
  srv_.Serve("/bin/same", slow);
  utils::rconf::App same;
  same.AppID = "same";
  same.Status = true;
  same.BinaryURL = srv_.Url("/bin/same");
  same.ChecksumSha256 = testsupport::Sha256Hex(slow.body);

  base::Status r1, r2;
  std::thread t1([&] { r1 = um->ProcessUpdate(*ctx_, Manifest({same})); });
  while (srv_.Hits("/bin/same") == 0) std::this_thread::sleep_for(1ms);
  std::thread t2([&] { r2 = um->ProcessUpdate(*ctx_, Manifest({same})); });
  std::this_thread::sleep_for(100ms);  // give t2 the chance to (wrongly) start a second download
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_FALSE(logs.Has("应用更新失败"));  // both runs' steps for "same" went through
  EXPECT_EQ(srv_.Hits("/bin/same"), 1);    // the second run found the file up to date
  EXPECT_EQ(ReadWs("same"), slow.body);

  // Different paths do not wait for each other: "p" is held until "q" has been requested.
  testsupport::FileServer::Reply holdP;
  holdP.body = "p";
  std::atomic<bool> qSeenWhileP{false};
  holdP.midway = [&] {
    for (int i = 0; i < 500 && srv_.Hits("/bin/q") == 0; ++i) std::this_thread::sleep_for(10ms);
    qSeenWhileP = srv_.Hits("/bin/q") > 0;
  };
  srv_.Serve("/bin/p", holdP);
  utils::rconf::App p;
  p.AppID = "p";
  p.Status = true;
  p.BinaryURL = srv_.Url("/bin/p");
  p.ChecksumSha256 = testsupport::Sha256Hex("p");
  utils::rconf::App q = Served("q", "q");
  std::thread tp([&] { (void)um->ProcessUpdate(*ctx_, Manifest({p})); });
  while (srv_.Hits("/bin/p") == 0) std::this_thread::sleep_for(1ms);
  std::thread tq([&] { (void)um->ProcessUpdate(*ctx_, Manifest({q})); });
  tq.join();
  tp.join();
  EXPECT_TRUE(qSeenWhileP);
  EXPECT_EQ(ReadWs("p"), "p");
  EXPECT_EQ(ReadWs("q"), "q");
}

}  // namespace
