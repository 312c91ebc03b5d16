// The self-update against a real loopback server and a real "executable" in a temp dir: the
// decisions that change nothing, the retry limit, a failed download, a full replacement whose new
// version (a small script that writes its arguments down and reports like a healthy agent) passes
// its trial run, the rollback of new versions that do not, the restore after a failed replacement,
// and the restart arguments. The final replacement of the process image is recorded instead of done.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "config/flags.h"
#include "core/config_manager.h"
#include "core/handover.h"
#include "core/retry_records.h"
#include "core/self_update_state.h"
#include "core/update_manager.h"
#include "support/checksum.h"
#include "support/emulation.h"
#include "support/fake_clock.h"
#include "support/file_server.h"
#include "support/log_capture.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using core::UpdateManager;
using namespace std::chrono_literals;

const std::string kOld = "old executable";
// The "new version": writes its arguments, one per line, beside itself (atomically, so the test
// never reads half a file), reports its first synchronisation like an agent on trial does, and runs
// until it is stopped. The test's server plays its /health.
const std::string kNewVersion =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n"
    ": > \"$TOVRA_SELF_UPDATE_TRIAL\"\n"
    "exec sleep 30\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The fixture's clock and files, with the new version's download vanishing once the backup of the
// old one is in place: the swap then finds nothing to move.
class DownloadLostBeforeTheSwap final : public base::EnvWrapper {
 public:
  DownloadLostBeforeTheSwap(base::Env& env, std::string exe) : EnvWrapper(env), exe_(std::move(exe)) {}
  base::Status Rename(const std::string& from, const std::string& to) override {
    base::Status st = EnvWrapper::Rename(from, to);
    if (to == exe_ + ".backup") ::unlink((exe_ + ".new").c_str());
    return st;
  }

 private:
  const std::string exe_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("bin/agent", kOld, 0700);
    clock_.Set(base::ParseRFC3339("2025-03-01T08:15:30+08:00")->instant.ToSys());
    config::TsFlag& flags = workspace_.flags();
    flags.ChannelID = "channel 7";
    flags.DeviceSN = "SN12345678";
    flags.LogLevel = "debug";
    flags.CachePath = tmp_.Path("cache");
    flags.Domain = "http://127.0.0.1:1";
  }

  std::shared_ptr<UpdateManager> Make() { return Make(clock_); }
  std::shared_ptr<UpdateManager> Make(base::Env& env) {
    UpdateManager::Options o;
    o.executablePath = exe_;
    o.selfReplaceDelay = 20ms;
    o.selfTrialTimeout = 3s;
    o.healthURL = srv_.Url("/health");
    o.replaceImage = [this](const std::string& exe, const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      handovers_.push_back({exe, args});
    };
    o.exitProcess = [this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
    };
    srv_.Serve("/health", R"({"status":"ok"})");
    return core::NewUpdateManager(env, workspace_.flags(), "tovra", "1.0.11", o);
  }

  // A run whose manifest holds only the plugin's own entry: its outcome is the entry's.
  base::Status RunSelf(UpdateManager& um, const utils::rconf::App& self) {
    utils::rconf::Config manifest;
    manifest.Apps = {self};
    return um.ProcessUpdate(*ctx_, manifest);
  }

  // The retry file as an earlier run left it after `n` failed attempts of the plugin's own entry,
  // the last one just now; the next Make reads it.
  void PriorFailures(int n) {
    const base::ZonedTime now = base::ToLocal(clock_.Now());
    core::RetryRecordTable table;
    table["tovra"] = {"tovra", srv_.Url("/tovra"), n, now, now, false};
    tmp_.Write("ws/.retry_records.json", core::EncodeRetryRecords(table));
  }

  // The plugin's own entry, served with `body`.
  utils::rconf::App Self(const std::string& body) {
    srv_.Serve("/tovra", body);
    utils::rconf::App a;
    a.AppID = "tovra";
    a.BinaryURL = srv_.Url("/tovra");
    a.ChecksumSha256 = testsupport::Sha256Hex(body);
    a.Status = true;
    a.Version = "2.0.0";
    return a;
  }

  // The record of an uncommitted take-over by `body`, taken over now.
  std::string Commit(const std::string& body, bool rolledBack = false, int starts = 0) {
    return nlohmann::json{{"appId", "tovra"},
                          {"url", srv_.Url("/tovra")},
                          {"checksum", testsupport::Sha256Hex(body)},
                          {"since", core::UnixSeconds(clock_.Now())},
                          {"starts", starts},
                          {"rolledBack", rolledBack}}
        .dump();
  }

  std::vector<int> Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // The executables the process image was replaced with.
  std::vector<std::string> Handovers() {
    std::lock_guard lock(mu_);
    std::vector<std::string> exes;
    for (const auto& h : handovers_) exes.push_back(h.first);
    return exes;
  }
  std::set<std::string> BinDir() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Path("bin"))) names.insert(e.path().filename());
    return names;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  std::string exe_;
  testsupport::FileServer srv_;
  testsupport::FakeClock clock_;
  std::shared_ptr<base::Context> ctx_ = base::NewContext();
  std::mutex mu_;
  std::vector<int> exits_;                                                   // guarded by mu_
  std::vector<std::pair<std::string, std::vector<std::string>>> handovers_;  // guarded by mu_
};

TEST_F(SelfUpdateTest, DecisionsThatChangeNothing) {
  struct Case {
    std::string name;
    bool status;
    std::string checksum;
    std::string wantError;   // empty: no error
    std::string wantMsg;     // the one record written
    std::string key, value;  // one of its attributes
    std::string wantResult;  // the self-update's latest result afterwards
  };
  const std::vector<Case> cases = {
      {"disabled", false, testsupport::Sha256Hex("new"), "", "同步插件被标记为禁用，跳过自更新", "appId", "tovra",
       "disabled"},
      {"unchanged", true, testsupport::Sha256Hex(kOld), "", "同步插件无需更新", "currentVersion", "1.0.11",
       "up_to_date"},
      {"invalid checksum", true, "12g4", "检查自更新状态失败: 解析校验和失败: invalid byte: U+0067 'g'", "", "", "",
       "check_failed"},
      {"odd-length checksum", true, "0", "检查自更新状态失败: 解析校验和失败: odd length hex string", "", "", "",
       "check_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto um = Make();
    utils::rconf::App self = Self("new");
    self.Status = c.status;
    self.ChecksumSha256 = c.checksum;
    testsupport::LogCapture logs;
    auto st = RunSelf(*um, self);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      // What the entry's step wrote: the records after the run's last step before it, the guard
      // registration (which finds no guarded app here).
      auto all = logs.Records();
      auto seen = std::find_if(all.begin(), all.end(), [](const auto& r) { return r["msg"] == "没有需要守护的应用"; });
      ASSERT_NE(seen, all.end());
      std::vector<nlohmann::ordered_json> records(seen + 1, all.end());
      ASSERT_EQ(records.size(), 1u) << logs.Lines().back();
      EXPECT_EQ(records[0]["msg"], c.wantMsg);
      EXPECT_EQ(records[0][c.key], c.value);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantError);
    }
    auto status = um->selfUpdateStatus();
    EXPECT_EQ(status.state, "idle");
    EXPECT_EQ(status.lastResult, c.wantResult);
    EXPECT_EQ(status.lastError, c.wantError);
    um.reset();  // would wait for any task that had been started
    EXPECT_EQ(tmp_.Read("bin/agent"), kOld);
    EXPECT_FALSE(tmp_.Exists("bin/agent.new"));
    EXPECT_EQ(srv_.Hits("/tovra"), 0);
    EXPECT_TRUE(Exits().empty());
    EXPECT_TRUE(Handovers().empty());
  }
}

TEST_F(SelfUpdateTest, RetryLimitRefusesTheDownload) {
  PriorFailures(5);
  auto um = Make();
  utils::rconf::App self = Self(kNewVersion);
  auto st = RunSelf(*um, self);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "自更新在24小时内已重试 5 次，已达到最大重试限制");
  EXPECT_EQ(um->selfUpdateStatus().state, "idle");
  EXPECT_EQ(um->selfUpdateStatus().lastResult, "refused");
  EXPECT_EQ(um->selfUpdateStatus().lastError, st.error().Text());
  EXPECT_EQ(srv_.Hits("/tovra"), 0);
  EXPECT_EQ(um->retryRecords().at("tovra").RetryCount, 5);
  um.reset();
  EXPECT_TRUE(Exits().empty());
  EXPECT_EQ(tmp_.Read("bin/agent"), kOld);
}

TEST_F(SelfUpdateTest, FailedDownloadIsRecordedAndMayBeTriedAgain) {
  auto um = Make();
  utils::rconf::App self = Self(kNewVersion);
  srv_.Serve("/tovra", "tampered");
  auto st = RunSelf(*um, self);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("下载新版本失败: 下载更新失败: checksum mismatch")) << st.error().Text();
  EXPECT_EQ(um->retryRecords().at("tovra").RetryCount, 1);
  EXPECT_EQ(um->selfUpdateStatus().state, "idle");
  EXPECT_EQ(um->selfUpdateStatus().lastResult, "download_failed");
  EXPECT_EQ(um->selfUpdateStatus().lastError, st.error().Text());
  EXPECT_FALSE(tmp_.Exists("bin/agent.new"));
  EXPECT_EQ(tmp_.Read("bin/agent"), kOld);

  // A failed preparation does not block the next one, and a new version that passes its trial
  // clears the record.
  testsupport::LogCapture logs;
  srv_.Serve("/tovra", kNewVersion);
  ASSERT_TRUE(RunSelf(*um, self));
  ASSERT_TRUE(daemontest::WaitFor([&] { return !Handovers().empty(); }, 20s));
  EXPECT_EQ(um->retryRecords().count("tovra"), 0u);
  EXPECT_EQ(um->selfUpdateStatus().lastResult, "updated");
  EXPECT_EQ(um->selfUpdateStatus().lastError, "");
  um.reset();
  EXPECT_EQ(logs.WithMsg("新版本已启动").size(), 1u);
  EXPECT_EQ(Handovers(), std::vector<std::string>{exe_});
  EXPECT_TRUE(Exits().empty());
}

TEST_F(SelfUpdateTest, PreparedUpdateHandsOverToAHealthyNewVersion) {
  tmp_.Write("bin/agent.new", "stale download of an earlier attempt");
  PriorFailures(1);
  auto um = Make();
  utils::rconf::App self = Self(kNewVersion);
  testsupport::LogCapture logs;

  utils::rconf::Config manifest;
  manifest.Apps = {self};
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest));
  auto prepared = logs.WithMsg("自更新准备完成，将在3秒后原地替换重启");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0]["currentPath"], exe_);
  EXPECT_EQ(prepared[0]["tempPath"], exe_ + ".new");
  // The new version was downloaded there, verified, over the stale file.
  auto downloaded = logs.WithMsg("文件下载更新成功");
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded[0]["url"], self.BinaryURL);
  EXPECT_EQ(downloaded[0]["target"], exe_ + ".new");

  // A second request while this one is pending downloads nothing and succeeds.
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest));
  EXPECT_EQ(logs.WithMsg("自更新已在进行中，跳过本次自更新").size(), 1u);
  EXPECT_EQ(srv_.Hits("/tovra"), 1);

  um.reset();  // waits for the replacement task, which ends in the (recorded) handover
  EXPECT_EQ(tmp_.Read("bin/agent"), kNewVersion);
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_EQ(Handovers(), std::vector<std::string>{exe_});
  EXPECT_TRUE(Exits().empty());
  EXPECT_GE(srv_.Hits("/health"), 1);
  // The trial ran with the restart arguments; the process image takes the same ones.
  const std::vector<std::string> want = {"-s=channel 7",
                                         "-m=SN12345678",
                                         "-log-level=debug",
                                         "-d=" + tmp_.Path("cache"),
                                         "-w=" + workspace_.path(),
                                         "-domain=http://127.0.0.1:1"};
  EXPECT_EQ(Lines(tmp_.Read("bin/agent.args")), want);
  EXPECT_EQ(handovers_[0].second, want);
  EXPECT_EQ(logs.WithMsg("新版本已启动").size(), 1u);
  EXPECT_TRUE(logs.Has("自更新完成，新版本已启动"));
  // The attempt counts once the new version proved itself: the earlier failure's record is gone.
  auto um2 = Make();
  EXPECT_EQ(um2->retryRecords().count("tovra"), 0u);
  // No trial marker, no stale download; the previous version is kept, with the record of the
  // uncommitted take-over, until the new one has run for the commit period.
  EXPECT_EQ(BinDir(), (std::set<std::string>{"agent", "agent.args", "agent.backup", "agent.commit"}));
  EXPECT_EQ(tmp_.Read("bin/agent.backup"), kOld);
  for (const char* msg : {"备份当前文件失败", "替换文件失败", "重启新版本失败", "已恢复备份文件"}) {
    EXPECT_FALSE(logs.Has(msg)) << msg;
  }
}

TEST_F(SelfUpdateTest, NewVersionThatFailsItsTrialIsRolledBack) {
  struct Case {
    std::string name;
    std::string body;       // the verified new version
    std::string wantError;  // start of the "重启新版本失败" record's error
  };
  const std::vector<Case> cases = {
      {"not a program", "plain data, neither ELF nor script", "启动新版本失败: fork/exec " + exe_ + ": "},
      {"missing interpreter", "#!/nonexistent/interpreter\n", "启动新版本失败: fork/exec " + exe_ + ": "},
      {"exits at once", "#!/bin/sh\nexit 1\n", "新版本已退出: exit status 1"},
      {"dies a moment later", "#!/bin/sh\nsleep 1\nexit 3\n", "新版本已退出: exit status 3"},
      {"never healthy", "#!/bin/sh\nexec sleep 30\n", "新版本在 3 秒内未就绪"},
  };
  const std::string execUnseen = testsupport::FailedExecUnseen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!execUnseen.empty() && c.wantError.starts_with("启动新版本失败")) {
      std::cout << "skipped: " << c.name << ": " << execUnseen << "\n";
      continue;
    }
    tmp_.Write("bin/agent", kOld, 0700);
    ::unlink((workspace_.path() + "/.retry_records.json").c_str());
    // Each case is a device of its own: no earlier case's self-update counts against its budget.
    ::unlink((workspace_.path() + "/" + core::kSelfUpdateStateFileName).c_str());
    {
      std::lock_guard lock(mu_);
      handovers_.clear();
    }
    auto um = Make();
    testsupport::LogCapture logs;
    ASSERT_TRUE(RunSelf(*um, Self(c.body)));  // the request's answer stays a success
    ASSERT_TRUE(daemontest::WaitFor([&] { return !Handovers().empty(); }, 20s));
    EXPECT_EQ(um->selfUpdateStatus().state, "idle");
    EXPECT_EQ(um->selfUpdateStatus().lastResult, "rolled_back");
    EXPECT_TRUE(um->selfUpdateStatus().lastError.starts_with(c.wantError)) << um->selfUpdateStatus().lastError;
    um.reset();

    auto failed = logs.WithMsg("重启新版本失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(c.wantError)) << failed[0].dump();
    EXPECT_TRUE(logs.Has("已恢复备份文件"));
    EXPECT_TRUE(logs.Has("新版本未能正常运行，已回滚到旧版本"));
    EXPECT_FALSE(logs.Has("新版本已启动"));
    // The old executable, with its mode, runs again in this process; nothing else is left.
    EXPECT_EQ(tmp_.Read("bin/agent"), kOld);
    EXPECT_EQ(ModeOf(exe_), 0700u);
    EXPECT_EQ(Handovers(), std::vector<std::string>{exe_});
    EXPECT_TRUE(Exits().empty());
    EXPECT_EQ(BinDir(), std::set<std::string>{"agent"});
    // A broken release counts as a failed download, so the retry limit bounds how often it is tried.
    auto um2 = Make();
    EXPECT_EQ(um2->retryRecords().at("tovra").RetryCount, 1);
  }
}

TEST_F(SelfUpdateTest, StopDuringTheTrialPutsTheOldVersionBack) {
  auto um = Make();
  testsupport::LogCapture logs;
  ASSERT_TRUE(RunSelf(*um, Self("#!/bin/sh\nexec sleep 30\n")));
  ASSERT_TRUE(daemontest::WaitFor([&] { return logs.Has("新版本试运行中"); }, 10s));
  EXPECT_EQ(um->selfUpdateStatus().state, "trial");
  um->Stop();  // returns once the swap is undone
  EXPECT_EQ(tmp_.Read("bin/agent"), kOld);
  EXPECT_EQ(BinDir(), std::set<std::string>{"agent"});
  um.reset();
  EXPECT_TRUE(Handovers().empty());
  EXPECT_TRUE(Exits().empty());
}

TEST_F(SelfUpdateTest, ReplacementTaskFailures) {
  struct Case {
    std::string name;
    bool downloadLost;    // the verified download is gone by the time of the swap
    bool executableGone;  // the running executable's file is gone before the run
    std::string wantMsg;
    std::function<std::string()> wantError;
    bool restored;
    std::string wantExe;
  };
  const std::vector<Case> cases = {
      {"temporary file missing", true, false, "替换文件失败", [&] { return "临时文件不存在: " + exe_ + ".new"; }, true,
       kOld},
      {"executable missing", false, true, "备份当前文件失败", [&] { return "当前文件不存在: " + exe_; }, false,
       "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("bin/agent", kOld, 0700);
    ::unlink((exe_ + ".new").c_str());
    ::unlink((workspace_.path() + "/.retry_records.json").c_str());
    if (c.executableGone) ::unlink(exe_.c_str());
    DownloadLostBeforeTheSwap losing(clock_, exe_);
    auto um = c.downloadLost ? Make(losing) : Make();
    testsupport::LogCapture logs;
    const int hits = srv_.Hits("/tovra");
    EXPECT_TRUE(RunSelf(*um, Self(kNewVersion)));  // the preparation succeeds; the task fails later
    um.reset();
    EXPECT_EQ(srv_.Hits("/tovra"), hits + 1);  // downloaded, also where no executable was there to compare
    auto failed = logs.WithMsg(c.wantMsg);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], c.wantError());
    EXPECT_EQ(logs.Has("已恢复备份文件"), c.restored);
    EXPECT_FALSE(logs.Has("新版本已启动"));
    EXPECT_EQ(tmp_.Read("bin/agent"), c.wantExe);
    EXPECT_FALSE(tmp_.Exists("bin/agent.backup"));
    // This process goes on running the old version; the failure counts against the retry limit.
    EXPECT_TRUE(Exits().empty());
    EXPECT_TRUE(Handovers().empty());
    auto um2 = Make();
    EXPECT_EQ(um2->retryRecords().at("tovra").RetryCount, 1);
  }
}

TEST_F(SelfUpdateTest, CopyFileKeepsContentAndMode) {
  std::string src = tmp_.Write("copy/src", std::string(100 * 1024, 'x') + "end", 0750);
  std::string dst = tmp_.Write("copy/dst", "longer previous content that must not survive the truncation", 0600);
  ASSERT_TRUE(core::CopyFileDurably(clock_, src, dst));
  EXPECT_EQ(tmp_.Read("copy/dst"), tmp_.Read("copy/src"));
  EXPECT_EQ(ModeOf(dst), 0750u);

  auto missing = core::CopyFileDurably(clock_, tmp_.Path("copy/none"), dst);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(tmp_.Read("copy/dst"), tmp_.Read("copy/src"));
}

// What a power cut in the middle of a swap leaves, and what the next start makes of it.
TEST_F(SelfUpdateTest, TheNextStartPutsBackTheVersionOfAnInterruptedSwap) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;  // beside bin/agent, by suffix
    std::string exe;                           // bin/agent before the start
    std::string wantExe;
    bool wantChanged;
  };
  const std::vector<Case> cases = {
      {"cut during the trial", {{".backup", kOld}, {".trial", ""}}, kNewVersion, kOld, true},
      {"cut after the backup, before the swap", {{".backup", kOld}, {".new", kNewVersion}}, kOld, kOld, false},
      {"cut while the backup was written", {{".backup.tmp", "old exec"}}, kOld, kOld, false},
      {"cut after the download", {{".new", kNewVersion}}, kOld, kOld, false},
      {"nothing interrupted", {}, kOld, kOld, false},
      {"rolled back, cut before the rename",
       {{".backup", kOld}, {".commit", Commit(kNewVersion, true)}},
       kNewVersion,
       kOld,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((exe_ + ".commit").c_str());
    tmp_.Write("bin/agent", c.exe, 0700);
    for (const auto& [suffix, content] : c.files) tmp_.Write("bin/agent" + suffix, content, 0700);
    EXPECT_EQ(core::RepairInterruptedSelfUpdate(base::DefaultEnv(), exe_), c.wantChanged);
    EXPECT_EQ(tmp_.Read("bin/agent"), c.wantExe);
    for (const char* suffix : {".backup", ".backup.tmp", ".new", ".trial"}) {
      EXPECT_FALSE(tmp_.Exists(std::string("bin/agent") + suffix)) << suffix;
    }
  }
}

// A server that offers another build at every run: at most two self-updates within the window, also
// across managers (each hand-over starts a new one); then the entry waits without downloading, with
// one record, until the window has moved on.
TEST_F(SelfUpdateTest, SelfUpdateBudgetHoldsAcrossHandOvers) {
  testsupport::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    tmp_.Write("bin/agent", kOld, 0700);
    auto um = Make();
    ASSERT_TRUE(RunSelf(*um, Self(kNewVersion + "# build " + std::to_string(i) + "\n")));
    ASSERT_TRUE(daemontest::WaitFor([&] { return Handovers().size() == static_cast<size_t>(i + 1); }, 20s));
    clock_.Advance(10min);
  }
  tmp_.Write("bin/agent", kOld, 0700);
  const int hits = srv_.Hits("/tovra");
  auto um = Make();
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(RunSelf(*um, Self(kNewVersion + "# build 2\n")));
  EXPECT_EQ(srv_.Hits("/tovra"), hits);
  EXPECT_EQ(logs.WithMsg("自更新次数已达上限，暂缓自更新").size(), 1u);
  auto status = um->selfUpdateStatus();
  EXPECT_EQ(status.state, "waiting");
  ASSERT_TRUE(status.waitUntil.has_value());
  EXPECT_EQ(*status.waitUntil, clock_.Now() - 20min + 30min);

  // Once the first of the two has left the window, the next self-update goes ahead.
  clock_.Advance(10min);
  ASSERT_TRUE(RunSelf(*um, Self(kNewVersion + "# build 2\n")));
  EXPECT_EQ(srv_.Hits("/tovra"), hits + 1);
  ASSERT_TRUE(daemontest::WaitFor([&] { return Handovers().size() == 3u; }, 20s));
}

// The budget's state is never guessed: a file that cannot be read refuses the self-update.
TEST_F(SelfUpdateTest, UnreadableSelfUpdateStateRefusesTheSelfUpdate) {
  for (const std::string& content : {std::string("{not json"), std::string(R"({"handovers":"x","refused":{}})")}) {
    SCOPED_TRACE(content);
    tmp_.Write(std::string("ws/") + core::kSelfUpdateStateFileName, content);
    auto um = Make();
    auto st = RunSelf(*um, Self(kNewVersion));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("读取自更新状态失败，拒绝自更新")) << st.error().Text();
    EXPECT_EQ(srv_.Hits("/tovra"), 0);
    EXPECT_EQ(um->selfUpdateStatus().lastResult, "refused");
    um.reset();
    EXPECT_TRUE(Handovers().empty());
  }
}

// After a take-over the previous version stays until the commit period has passed. Each start of the
// new version is counted; the third one before the commit puts the previous version back, and the
// agent that then runs records a failed attempt and refuses that release for a day.
TEST_F(SelfUpdateTest, UncommittedVersionIsRolledBackAtItsThirdStart) {
  using core::StartOutcome;
  struct Case {
    std::string name;
    std::chrono::minutes ranFor;  // between the take-over and each start
    std::vector<StartOutcome> starts;
    std::string wantExe;
  };
  const std::vector<Case> cases = {
      {"dies before its commit",
       1min,
       {StartOutcome::kCounted, StartOutcome::kCounted, StartOutcome::kRolledBack},
       kOld},
      {"ran for the commit period", 10min, {StartOutcome::kCommitted, StartOutcome::kNone}, kNewVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((workspace_.path() + "/.retry_records.json").c_str());
    ::unlink((workspace_.path() + "/" + core::kSelfUpdateStateFileName).c_str());
    ::unlink((exe_ + ".args").c_str());  // written by an earlier case's trial
    tmp_.Write("bin/agent", kNewVersion, 0755);
    tmp_.Write("bin/agent.backup", kOld, 0700);
    tmp_.Write("bin/agent.commit", Commit(kNewVersion));
    for (StartOutcome want : c.starts) {
      clock_.Advance(c.ranFor);
      EXPECT_EQ(core::CountUncommittedStart(clock_, exe_, 10min, 3), want);
      // The repair of an interrupted swap leaves the kept backup alone.
      EXPECT_FALSE(core::RepairInterruptedSelfUpdate(clock_, exe_));
    }
    EXPECT_EQ(tmp_.Read("bin/agent"), c.wantExe);
    EXPECT_FALSE(tmp_.Exists("bin/agent.backup"));
    if (c.wantExe == kNewVersion) {
      EXPECT_EQ(BinDir(), std::set<std::string>{"agent"});
      continue;
    }
    EXPECT_EQ(ModeOf(exe_), 0700u);
    auto um = Make();  // the previous version's start: it records the failure
    EXPECT_EQ(um->retryRecords().at("tovra").RetryCount, 1);
    EXPECT_EQ(BinDir(), std::set<std::string>{"agent"});
    testsupport::LogCapture logs;
    ASSERT_TRUE(RunSelf(*um, Self(kNewVersion)));
    EXPECT_EQ(srv_.Hits("/tovra"), 0);
    EXPECT_EQ(um->selfUpdateStatus().lastResult, "refused");
    EXPECT_EQ(logs.WithMsg("该版本曾在提交前回滚，暂不更新").size(), 1u);
    // A day later the release may be tried again.
    clock_.Advance(24h);
    ASSERT_TRUE(RunSelf(*um, Self(kNewVersion)));
    EXPECT_EQ(srv_.Hits("/tovra"), 1);
    um.reset();
  }
}

TEST_F(SelfUpdateTest, RestartArguments) {
  struct Case {
    std::string name;
    std::string channel, sn, level, cache, workspace, domain;
    std::vector<std::string> want;
  };
  const std::string builtIn = core::DefaultDomain();
  const std::vector<Case> cases = {
      {"all", "ch 1", "SN1", "debug", "/c", "/w", builtIn, {"-s=ch 1", "-m=SN1", "-log-level=debug", "-d=/c", "-w=/w"}},
      {"default level", "ch", "SN1", "error", "/c", "/w", builtIn, {"-s=ch", "-m=SN1", "-d=/c", "-w=/w"}},
      {"level differs in case", "ch", "", "ERROR", "", "/w", builtIn, {"-s=ch", "-log-level=ERROR", "-w=/w"}},
      {"all empty", "", "", "", "", "", builtIn, {}},
      {"own server kept",
       "ch",
       "SN1",
       "error",
       "",
       "/w",
       "http://127.0.0.1:9",
       {"-s=ch", "-m=SN1", "-w=/w", "-domain=http://127.0.0.1:9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::TsFlag flags;
    flags.ChannelID = c.channel;
    flags.DeviceSN = c.sn;
    flags.LogLevel = c.level;
    flags.CachePath = c.cache;
    flags.Workspace = c.workspace;
    flags.Domain = c.domain;
    EXPECT_EQ(core::RestartArgs(flags), c.want);
  }
}

}  // namespace
