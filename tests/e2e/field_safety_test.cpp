// The real agent in a hostile field: relative workspaces and links that lead out of the workspace,
// app ids that name the agent's own files, a kill in the middle of an installation, state files that
// are FIFOs, devices or huge, retry records from the future, programs of the same name started from
// elsewhere, a guard flag on the agent's own entry, and the signing key in the apps' environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/time.h"
#include "core/retry_records.h"
#include "support/checksum.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/manifest_server.h"
#include "support/non_regular_files.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kSigningKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";

// The log records named `msg` in the agent's standard output, which also carries the plain lines
// of the terminate step.
std::vector<json> WithMsg(const std::string& out, const std::string& msg) {
  std::vector<json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with('{')) continue;
    json r = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!r.is_discarded() && r["msg"] == msg) found.push_back(r);
  }
  return found;
}

// The line of a record named `msg`, in JSON on standard output or, before the log set-up, in text
// on standard error; empty when there is none.
std::string LineWith(const std::string& text, const std::string& msg) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(msg) != std::string::npos) return line;
  return "";
}

using testsupport::AppEntry;

class FieldSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    ASSERT_TRUE(srv_.Start());
  }
  void TearDown() override { daemontest::KillAllNamed(names_); }

  std::string Serve(const std::string& name, const std::string& body, bool slow = false) {
    return srv_.Serve(name, body, slow);
  }
  int Hits(const std::string& name) { return srv_.Hits(name); }
  void SetManifest(const json& m) { srv_.SetManifest(m); }
  std::vector<std::string> DeviceIDs() { return srv_.DeviceIDs(); }
  std::string Name(const std::string& tag) {
    names_.push_back(daemontest::UniqueName(tag));
    return names_.back();
  }

  std::unique_ptr<ChildProcess> StartAgent(const std::string& workspace, const std::string& cwd = "",
                                           const std::vector<std::string>& more = {}) {
    ChildProcess::Options opts;
    opts.cwd = cwd;
    opts.env["TOVRA_SIGNING_KEY"] = kSigningKey;
    std::vector<std::string> args{"-w",         workspace, "-m",      "SN12345678",
                                  "-log-level", "debug",   "-domain", srv_.BaseUrl()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(testsupport::TovraBinary(), args, opts);
  }
  // Stops the agent with SIGTERM; its whole output.
  static std::string Stop(ChildProcess& agent) {
    agent.Signal(SIGTERM);
    auto code = agent.Wait(30s);
    EXPECT_TRUE(code.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(code.value_or(-1), 0) << agent.Stderr();
    return agent.Stdout();
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::ManifestServer srv_;
  std::vector<std::string> names_;
};

TEST_F(FieldSafety, ARelativeWorkspaceAndLinksInsideItNeverLeadOutside) {
  dir_.Write("victim", "keep me");
  dir_.Write("outside/v", "keep me too");
  const std::string guarded = Name("lg");
  dir_.Write("outside/" + guarded, "#!/bin/sh\ntouch '" + dir_.Path("ran") + "'\n", 0755);
  fs::create_directories(dir_.Path("ws/run"));
  fs::create_directory_symlink(dir_.Path("outside"), dir_.Path("ws/linked"));
  const std::string attack = "attacker content";
  json linkedGuarded = AppEntry(guarded, true, Serve("g", attack), attack);
  linkedGuarded["hasGuard"] = true;
  linkedGuarded["starExec"] = "run";
  SetManifest({{"apps",
                {AppEntry("../escaped", true, Serve("escaped", attack), attack), AppEntry("../victim", false),
                 AppEntry("linked/x", true, Serve("x", attack), attack), AppEntry("linked/v", false),
                 AppEntry("ok", true, Serve("ok", "fine"), "fine")}},
               {"linked", {linkedGuarded}}});

  // "-w .." from a directory inside the workspace.
  auto agent = StartAgent("..", dir_.Path("ws/run"));
  ASSERT_TRUE(agent->WaitForStdout("同步服务初始化成功", 30s)) << agent->Stdout() << agent->Stderr();
  // The guard check (every 10 s in the test build) refuses to start the linked program.
  EXPECT_TRUE(agent->WaitForStdout("启动守护进程失败", 30s)) << agent->Stdout();
  const std::string out = Stop(*agent);

  EXPECT_EQ(dir_.Read("ws/ok"), "fine");
  EXPECT_FALSE(dir_.Exists("escaped"));
  EXPECT_EQ(dir_.Read("victim"), "keep me");
  EXPECT_FALSE(dir_.Exists("outside/x"));
  EXPECT_EQ(dir_.Read("outside/v"), "keep me too");
  EXPECT_NE(dir_.Read("outside/" + guarded), attack);
  EXPECT_FALSE(dir_.Exists("ran"));
  EXPECT_EQ(Hits("escaped") + Hits("x") + Hits("g"), 0);
  EXPECT_EQ(WithMsg(out, "应用更新失败").size(), 5u) << out;
  auto refused = WithMsg(out, "启动守护进程失败");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0]["error"].get<std::string>().find("路径经符号链接通向工作目录之外"), std::string::npos)
      << refused[0].dump();
}

// Guarded apps start inside the workspace, so the paths handed to them must not be relative to the
// directory the agent was started from.
TEST_F(FieldSafety, RelativeWorkspaceAndCachePathsReachGuardedAppsAbsolute) {
  const std::string guarded = Name("rw");
  const std::string program = "#!/bin/sh\nfor a in \"$@\"; do touch \"$a\"; done\nwhile :; do sleep 0.2; done\n";
  json entry = AppEntry(guarded, true, Serve(guarded, program), program);
  entry["hasGuard"] = true;
  entry["starExec"] = ":WorksSpace/started :cache/started-cache";
  SetManifest({{"apps", {entry}}});

  auto agent = StartAgent("ws", dir_.Path(""), {"-d", "cache"});
  EXPECT_TRUE(daemontest::WaitFor([&] { return dir_.Exists("ws/started") && dir_.Exists("cache/started-cache"); }, 40s))
      << agent->Stdout();
  const std::string out = Stop(*agent);
  EXPECT_FALSE(dir_.Exists("ws/ws"));
  auto cfg = WithMsg(out, "应用配置");
  ASSERT_EQ(cfg.size(), 1u) << out;
  EXPECT_EQ(cfg[0]["config"]["workspace"], fs::weakly_canonical(dir_.Path("ws")).string());
  EXPECT_EQ(cfg[0]["config"]["cache_path"], fs::weakly_canonical(dir_.Path("cache")).string());
}

TEST_F(FieldSafety, TheAgentsOwnFilesAreNeverApps) {
  dir_.Write("ws/id", "dev-0001\n");
  dir_.Write("ws/.cache/keep", "cached");
  const std::string attack = "attacker content";
  const std::vector<std::string> own = {"id", "logs", "logs/tovra.log", ".retry_records.json", ".cache"};
  json enabled = json::array(), disabled = json::array();
  for (const auto& id : own) {
    enabled.push_back(AppEntry(id, true, Serve("own", attack), attack));
    disabled.push_back(AppEntry(id, false));
  }
  SetManifest({{"apps", enabled}});

  auto agent = StartAgent(dir_.Path("ws"));
  ASSERT_TRUE(agent->WaitForStdout("同步服务初始化成功", 30s)) << agent->Stdout() << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStdout("服务已启动", 30s)) << agent->Stdout();
  // The same ids, now disabled, through an update request.
  SetManifest({{"apps", disabled}});
  auto answer = testsupport::Request("127.0.0.1", 8596, "GET", "/api/update");
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string out = Stop(*agent);

  EXPECT_EQ(dir_.Read("ws/id"), "dev-0001\n");
  EXPECT_TRUE(fs::is_directory(dir_.Path("ws/logs")));
  EXPECT_TRUE(testsupport::ParseJsonLines(dir_.Read("ws/logs/tovra.log")).size() > 0);
  EXPECT_NE(dir_.Read("ws/.retry_records.json"), attack);
  EXPECT_EQ(dir_.Read("ws/.cache/keep"), "cached");
  EXPECT_EQ(Hits("own"), 0);
  EXPECT_EQ(DeviceIDs(), (std::vector<std::string>{"dev-0001", "dev-0001"}));
  auto failed = WithMsg(out, "应用更新失败");
  ASSERT_EQ(failed.size(), 2 * own.size()) << out;
  for (size_t i = 0; i < failed.size(); ++i) {
    const std::string& id = own[i % own.size()];
    EXPECT_EQ(failed[i]["level"], "ERROR");
    EXPECT_EQ(failed[i]["error"],
              "应用 " + id + " 的路径 " + dir_.Path("ws/" + id) + " 是同步插件自身的文件，拒绝处理");
  }
}

TEST_F(FieldSafety, AKillDuringAFirstInstallNeverLeavesPartOfTheProgram) {
  std::mt19937 gen(std::random_device{}());
  std::string body(4 << 20, '\0');
  for (auto& c : body) c = static_cast<char>(gen());
  SetManifest({{"apps", {AppEntry("app", true, Serve("app", body, /*slow=*/true), body)}}});
  const unsigned seed = std::random_device{}();
  std::mt19937 cuts(seed);
  SCOPED_TRACE("cut moments from seed " + std::to_string(seed));

  int leftStaging = 0;
  for (int i = 0; i < 4; ++i) {
    const int before = Hits("app");
    auto agent = StartAgent(dir_.Path("ws"));
    ASSERT_TRUE(daemontest::WaitFor([&] { return Hits("app") > before; }, 30s)) << agent->Stdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 900)(cuts)));
    agent->Signal(SIGKILL);
    ASSERT_TRUE(agent->Wait(10s).has_value());
    // The app's name shows no file or the whole verified one, never a part.
    if (dir_.Exists("ws/app")) {
      EXPECT_TRUE(dir_.Read("ws/app") == body) << "cut " << i;
    }
    leftStaging += dir_.Exists("ws/.app.new");
    std::filesystem::remove(dir_.Path("ws/app"));  // each run starts a first install again
  }
  std::cout << "staging file left by " << leftStaging << " of 4 cuts\n";

  // A run that is not cut installs the whole program and leaves nothing beside it.
  auto agent = StartAgent(dir_.Path("ws"));
  ASSERT_TRUE(agent->WaitForStdout("同步服务初始化成功", 60s)) << agent->Stdout() << agent->Stderr();
  Stop(*agent);
  EXPECT_TRUE(dir_.Read("ws/app") == body);
  EXPECT_FALSE(dir_.Exists("ws/.app.new"));
}

TEST_F(FieldSafety, TheNextStartRepairsASwapCutBetweenItsRenames) {
  // What a kill between the two renames leaves: the old program only under its backup name, the
  // new one in the staging file. And a whole app with leftovers of an earlier cut beside it.
  const std::string old = "old program", newer = "new program";
  dir_.Write("ws/app-t20250301081530", old, 0755);
  dir_.Write("ws/.app.new", newer);
  dir_.Write("ws/tools/t1", "tool");
  dir_.Write("ws/tools/t1-t20250301081530", "older tool");
  dir_.Write("ws/tools/.t1.new", "partial tool");
  SetManifest({{"apps", {AppEntry("app", true, Serve("app", old), old)}},
               {"tools", {AppEntry("t1", true, Serve("t1", "tool"), "tool")}}});

  auto agent = StartAgent(dir_.Path("ws"));
  ASSERT_TRUE(agent->WaitForStdout("同步服务初始化成功", 30s)) << agent->Stdout() << agent->Stderr();
  const std::string out = Stop(*agent);
  EXPECT_EQ(dir_.Read("ws/app"), old);
  EXPECT_EQ(dir_.Read("ws/tools/t1"), "tool");
  EXPECT_EQ(Hits("app") + Hits("t1"), 0);  // the restored program already matches
  for (const char* gone :
       {"ws/app-t20250301081530", "ws/.app.new", "ws/tools/t1-t20250301081530", "ws/tools/.t1.new"}) {
    EXPECT_FALSE(dir_.Exists(gone)) << gone;
  }
  EXPECT_EQ(WithMsg(out, "已恢复中断替换前的应用文件").size(), 1u) << out;
}

TEST_F(FieldSafety, HostileStateFilesNeitherHangNorBreakStartUp) {
  struct Case {
    std::string what, file, warning;
    std::function<void(const std::string& path)> make;
  };
  auto write = [](std::string content) {
    return [content](const std::string& p) { std::ofstream(p, std::ios::binary) << content; };
  };
  const std::vector<Case> cases = {
      {"id: a FIFO", "id", "设备ID文件不可用", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"id: a link to /dev/zero", "id", "设备ID文件不可用",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"id: 2 MB", "id", "设备ID文件不可用", write(std::string(2 << 20, 'i'))},
      {"id: a NUL byte", "id", "设备ID文件不可用", write(std::string("dev\0id", 6))},
      {"records: a FIFO", ".retry_records.json", "读取重试记录文件失败",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"records: a link to /dev/zero", ".retry_records.json", "读取重试记录文件失败",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"records: 8 MB", ".retry_records.json", "读取重试记录文件失败", write(std::string(8 << 20, ' '))},
  };
  SetManifest({{"apps", {AppEntry("app", true, Serve("app", "fine"), "fine")}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir ws;
    c.make(ws.Path(c.file));
    srv_.ClearDeviceIDs();
    auto agent = StartAgent(ws.path());
    if (!agent->WaitForStdout("同步服务初始化成功", 30s)) {
      ADD_FAILURE() << "start-up did not complete\n" << agent->Stdout() << agent->Stderr();
      continue;  // the next case still gets its own agent
    }
    const std::string out = Stop(*agent) + agent->Stderr();
    EXPECT_EQ(ws.Read("app"), "fine");
    EXPECT_EQ(DeviceIDs(), std::vector<std::string>{""});
    // Logged with its reason (the id file is read before the log set-up, so on standard error).
    const std::string warned = LineWith(out, c.warning);
    EXPECT_NE(warned.find("error"), std::string::npos) << out;
  }
}

TEST_F(FieldSafety, AnUpdateStopsOnlyTheReplacedAppsOwnProcesses) {
  testsupport::TempDir other;
  // A program and a script, each running from the workspace and, under the same name, from
  // elsewhere (another workspace, a system tool of that name).
  const std::string program = Name("sp");
  const std::string script = Name("ss");
  const std::string loop = "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
  for (const auto* d : {&dir_, &other}) {
    daemontest::InstallSleep(d->Path("ws/" + program));
    d->Write("ws/" + script, loop, 0755);
  }
  std::vector<std::unique_ptr<ChildProcess>> own, namesakes;
  for (const auto& name : {program, script}) {
    std::vector<std::string> args = name == program ? std::vector<std::string>{"60"} : std::vector<std::string>{};
    own.push_back(std::make_unique<ChildProcess>(dir_.Path("ws/" + name), args));
    namesakes.push_back(std::make_unique<ChildProcess>(other.Path("ws/" + name), args));
  }
  ASSERT_TRUE(daemontest::WaitFor(
      [&] { return daemontest::PidsNamed(program).size() == 2 && daemontest::PidsNamed(script).size() == 2; }, 10s));

  // The program's retry record lies in the future (a clock set back): it must not block the update.
  core::RetryRecordTable records;
  const auto future = base::ToLocal(base::SystemClock().Now() + 48h);
  records[program] = {program, "u", 5, future, future, false};
  dir_.Write("ws/.retry_records.json", core::EncodeRetryRecords(records));

  // A guarded app whose namesake runs elsewhere: not adopted, our own file is started. It writes
  // the environment it got.
  const std::string guarded = Name("sg");
  daemontest::InstallScript(other.Path("ws/" + guarded), "while :; do sleep 0.2; done");
  ChildProcess guardedNamesake(other.Path("ws/" + guarded), {});
  const std::string guardedBody = "#!/bin/sh\nenv > env.tmp && mv env.tmp env-seen\nwhile :; do sleep 0.2; done\n";
  json g = AppEntry(guarded, true, Serve(guarded, guardedBody), guardedBody);
  g["hasGuard"] = true;
  g["starExec"] = "run";
  // The agent's own entry flagged as guarded: ignored with one warning, never installed or started.
  const std::string agentBinary = base::ReadFile(testsupport::TovraBinary()).value();
  json self = AppEntry("tovra", true, Serve("tovra", agentBinary), agentBinary);
  self["hasGuard"] = true;
  self["updateInDaemon"] = true;
  self["starExec"] = "run";
  SetManifest({{"apps",
                {AppEntry(program, true, Serve(program, "#!/bin/sh\nexec sleep 60\n"), "#!/bin/sh\nexec sleep 60\n"),
                 AppEntry(script, true, Serve(script, loop + "# v2\n"), loop + "# v2\n"), g, self}}});

  auto agent = StartAgent(dir_.Path("ws"));
  ASSERT_TRUE(agent->WaitForStdout("同步服务初始化成功", 30s)) << agent->Stdout() << agent->Stderr();
  for (auto& p : own) EXPECT_EQ(p->Wait(10s), 128 + SIGTERM);
  for (auto& p : namesakes) EXPECT_FALSE(p->Wait(200ms).has_value()) << "a namesake from elsewhere was stopped";

  EXPECT_TRUE(daemontest::WaitFor([&] { return dir_.Exists("ws/env-seen"); }, 30s)) << agent->Stdout();
  EXPECT_FALSE(guardedNamesake.Wait(0ms).has_value());
  const std::string out = Stop(*agent);
  const std::string env = dir_.Read("ws/env-seen");
  EXPECT_EQ(env.find("TOVRA_SIGNING_KEY"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;

  EXPECT_EQ(WithMsg(out, "重试记录时间晚于当前时间，按过期处理").size(), 1u) << out;
  EXPECT_EQ(WithMsg(out, "同步插件自身不作为守护应用，忽略守护标记").size(), 1u) << out;
  EXPECT_FALSE(dir_.Exists("ws/tovra"));
  EXPECT_EQ(Hits("tovra"), 0);
}

// A FIFO where an app's file belongs used to make /status and /api/update wait for ever (each call
// leaving a thread behind), and a link to /dev/zero left a thread hashing for ever after each
// /status. Each is reported, in the run and in /status, and left where it is.
TEST_F(FieldSafety, SpecialFilesAtInstallPathsNeitherHangStatusNorUpdates) {
  testsupport::TempDir ws;
  const auto& kinds = testsupport::NonRegularFiles();
  json apps = json::array();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(testsupport::MakeNonRegularFile(kinds[i], ws.Path(id))) << kinds[i].what;
    apps.push_back(AppEntry(id, true, Serve(id, "content of " + id), "content of " + id));
  }
  SetManifest({{"apps", apps}});
  auto agent = StartAgent(ws.path());
  ASSERT_TRUE(agent->WaitForStdout("同步服务初始化成功", 30s)) << agent->Stdout() << agent->Stderr();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto start = std::chrono::steady_clock::now();
    auto status = testsupport::Request("127.0.0.1", 8596, "GET", "/status", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_EQ(status.status, 200) << "no answer within 5 s";
    json answer = json::parse(status.body, nullptr, false);
    ASSERT_EQ(answer["apps"].size(), kinds.size()) << status.body;
    for (const json& app : answer["apps"]) {
      EXPECT_EQ(app["state"], "not_regular_file") << app.dump();
      EXPECT_EQ(app["installed_sha256"], nullptr) << app.dump();
      EXPECT_TRUE(app["error"].is_string()) << app.dump();
    }
    start = std::chrono::steady_clock::now();
    auto update = testsupport::Request("127.0.0.1", 8596, "GET", "/api/update", 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(update.status, 200) << "no answer within 10 s";
  }
  const std::string out = Stop(*agent);
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].what);
    const std::string id = "s" + std::to_string(i);
    EXPECT_EQ(testsupport::FileTypeAt(ws.Path(id)), kinds[i].type);
    EXPECT_EQ(Hits(id), 0);
    size_t reported = 0;
    for (const json& r : WithMsg(out, "应用更新失败")) {
      if (r["error"].get<std::string>().starts_with("应用 " + id + " 的安装路径 " + ws.Path(id) + " 不是普通文件"))
        ++reported;
    }
    EXPECT_EQ(reported, 3u) << "the first synchronisation and two update requests each report it";
  }
  EXPECT_EQ(ws.Read("s2/inside"), "keep me");
  EXPECT_FALSE(ws.Exists(core::kRetryRecordsFileName)) << "no download was tried";
}

}  // namespace
