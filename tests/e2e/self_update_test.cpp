// The real agent updates itself under a harness that behaves like a service manager (its own control
// group, killed as a whole once the main process ends). A guarded app runs before the update; the
// manifest then offers a new version of the agent. A healthy new version takes over the agent's own
// process; every broken one (not a program, a missing interpreter, exit at once, death a few seconds
// later, never healthy) is rolled back and the old version runs again in the same process. Either
// way exactly one agent runs at the end, the guarded app keeps its process id, and nothing is left
// beside the executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/http_server.h"
#include "support/probe_targets.h"
#include "support/service_harness.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// What a process that did not end is doing, for a failure message: its signal sets and, per
// thread, its name, state, own pending set and where it sleeps in the kernel.
std::string SignalState(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string out;
  auto pick = [](const std::string& status, std::initializer_list<const char*> keys) {
    std::string lines;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
      for (const char* key : keys) {
        if (line.rfind(std::string(key) + ":", 0) == 0) lines += "  " + line + "\n";
      }
    }
    return lines;
  };
  out += "process " + std::to_string(pid) + "\n" +
         pick(ReadFile(base + "/status"), {"Name", "State", "ShdPnd", "SigBlk", "SigIgn", "SigCgt"});
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(base + "/task", ec)) {
    const std::string t = task.path().string();
    out += "thread " + task.path().filename().string() + " wchan=" + ReadFile(t + "/wchan") + "\n" +
           pick(ReadFile(t + "/status"), {"Name", "State", "SigPnd", "SigBlk"});
  }
  return out;
}

struct Version {
  std::string name;
  std::function<std::string(const std::string& agent)> body;  // from the running agent's bytes
  bool healthy;
};
// GoogleTest prints a case's parameter in its messages: the name, not the struct's bytes.
void PrintTo(const Version& v, std::ostream* out) { *out << v.name; }

class AgentSelfUpdate : public ::testing::TestWithParam<Version> {
 protected:
  void SetUp() override {
    if (auto why = testsupport::ServiceHarness::Unavailable()) GTEST_SKIP() << "no service harness: " << *why;
    // The agents of the group are told apart by the file they run, which the kernel's
    // /proc/<pid>/exe names: under qemu-user that is the emulator for every one of them.
    if (testsupport::UnderEmulation())
      GTEST_SKIP() << "under qemu-user /proc/<pid>/exe names the emulator, not the agent";
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    exe_ = dir_.Path("bin/tovra");
    fs::create_directories(dir_.Path("bin"));
    fs::copy_file(testsupport::TovraBinary(), exe_);
    fs::permissions(exe_, fs::perms(0700));
    old_ = ReadFile(exe_);
    newBody_ = GetParam().body(old_);
    // A name of its own per case: the previous case's app may still be on its way out.
    static int cases = 0;
    keeper_ = daemontest::UniqueName("keep" + std::to_string(++cases));
    keeperBody_ = ReadFile("/bin/sleep");

    srv_.server().Get("/api/v1/download/url", [this](const httplib::Request&, httplib::Response& res) {
      bool slow = false;
      {
        std::lock_guard lock(mu_);
        slow = slowManifest_ && newServed_ > 0;
      }
      if (slow) std::this_thread::sleep_for(8s);
      res.set_content(R"({"code":200,"message":"ok","data":{"id":7,"url":)" + Manifest() + R"(},"success":true})",
                      "application/json");
    });
    srv_.server().Get("/bin/tovra", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++newServed_;
      res.set_content(Offered(), "application/octet-stream");
    });
    srv_.server().Get("/bin/keeper", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(keeperBody_, "application/octet-stream");
    });
    ASSERT_TRUE(srv_.Start());
  }
  void TearDown() override {
    srv_.Stop();  // its handlers use the members below
    daemontest::KillAllNamed({keeper_});
  }

  // The guarded app always; the agent's own entry once offered, until a broken release has been
  // served once (so that the rolled-back agent does not try it again within the test).
  std::string Manifest() {
    std::lock_guard lock(mu_);
    nlohmann::ordered_json apps = nlohmann::ordered_json::array();
    apps.push_back({{"appId", keeper_},
                    {"status", true},
                    {"hasGuard", true},
                    {"starExec", "600"},
                    {"binaryUrl", srv_.Url("/bin/keeper")},
                    {"checksumSha256", testsupport::Sha256Hex(keeperBody_)}});
    if (offerSelf_ && (GetParam().healthy || newServed_ == 0 || offerAlways_)) {
      apps.push_back({{"appId", "tovra"},
                      {"status", true},
                      {"version", "1.0.12"},
                      {"binaryUrl", srv_.Url("/bin/tovra")},
                      {"checksumSha256", testsupport::Sha256Hex(Offered())}});
    }
    return nlohmann::ordered_json{{"apps", apps}}.dump();
  }

  // REQUIRES: mu_ held. With `alternate_`, whichever of the two builds the agent does not run now.
  std::string Offered() {
    if (!alternate_) return newBody_;
    return ReadFile(exe_) == newBody_ ? otherBody_ : newBody_;
  }

  bool HealthAnswers() {
    auto r = testsupport::RunProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                                       "http://127.0.0.1:8596/health"});
    return r.out == "200";
  }

  // Processes of the group that run the agent's executable.
  std::vector<pid_t> Agents(const testsupport::ServiceHarness& h) {
    std::vector<pid_t> agents;
    for (pid_t pid : h.Members()) {
      std::error_code ec;
      std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
      if (target == exe_ || target == exe_ + " (deleted)") agents.push_back(pid);
    }
    return agents;
  }

  std::set<std::string> BinDir() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path("bin"))) names.insert(e.path().filename());
    return names;
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::LoopbackServer srv_;
  std::string exe_, old_, newBody_, otherBody_, keeper_, keeperBody_;
  std::mutex mu_;
  bool offerSelf_ = false;     // guarded by mu_
  bool offerAlways_ = false;   // guarded by mu_: also a broken release after it was served once
  bool alternate_ = false;     // guarded by mu_: offer newBody_ and otherBody_ in turn
  bool slowManifest_ = false;  // guarded by mu_: once the new version was served, the manifest comes late
  int newServed_ = 0;          // guarded by mu_
};

TEST_P(AgentSelfUpdate, ExactlyOneAgentRunsAndTheGuardedAppKeepsItsProcess) {
  const Version& v = GetParam();
  testsupport::ChildProcess::Options opts;
  opts.env["TOVRA_SIGNING_KEY"] = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
  testsupport::ServiceHarness agent(exe_,
                                    {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678",
                                     "-log-level", "info", "-domain", srv_.BaseUrl()},
                                    opts);
  const pid_t mainPid = agent.main().pid();

  // The guard check (every 10 s in this build) starts the guarded app.
  std::vector<pid_t> keeper;
  ASSERT_TRUE(daemontest::WaitFor(
      [&] {
        keeper = daemontest::PidsNamed(keeper_);
        return keeper.size() == 1;
      },
      40s))
      << agent.main().Stdout();

  {
    std::lock_guard lock(mu_);
    offerSelf_ = true;
  }
  auto update =
      testsupport::RunProgram("/usr/bin/curl", {"-s", "--max-time", "60", "http://127.0.0.1:8596/api/update"});
  EXPECT_NE(update.out.find(R"("success":true)"), std::string::npos) << update.out;

  const std::string done = v.healthy ? "自更新完成，新版本已启动" : "新版本未能正常运行，已回滚到旧版本";
  ASSERT_TRUE(agent.main().WaitForStdout(done, 60s)) << agent.main().Stdout();
  // The process image that follows starts its API again.
  ASSERT_TRUE(daemontest::WaitFor(
      [&] { return Count(agent.main().Stdout(), "服务已启动, 按Ctrl+C退出") >= 2 && HealthAnswers(); }, 40s))
      << agent.main().Stdout();

  EXPECT_TRUE(agent.MainRunning());
  EXPECT_EQ(Agents(agent), std::vector<pid_t>{mainPid});
  EXPECT_EQ(daemontest::PidsNamed(keeper_), keeper) << "the guarded app was restarted\n" << agent.main().Stdout();
  EXPECT_EQ(ReadFile(exe_), v.healthy ? newBody_ : old_);
  if (v.healthy) {
    // The previous version is kept until the new one has run for the commit period (30 s in this
    // build); the guard job (every 10 s) then drops it.
    EXPECT_EQ(BinDir(), (std::set<std::string>{"tovra", "tovra.backup", "tovra.commit"}));
    EXPECT_EQ(ReadFile(exe_ + ".backup"), old_);
    EXPECT_TRUE(daemontest::WaitFor([&] { return BinDir() == std::set<std::string>{"tovra"}; }, 90s))
        << agent.main().Stdout();
  }
  EXPECT_EQ(BinDir(), std::set<std::string>{"tovra"});
  auto records = nlohmann::json::parse(ReadFile(dir_.Path("ws/.retry_records.json")), nullptr, false);
  if (v.healthy) {
    EXPECT_TRUE(records.is_discarded() || !records.contains("tovra")) << records.dump();
    EXPECT_NE(agent.main().Stdout().find("同步插件无需更新"), std::string::npos);
  } else {
    ASSERT_FALSE(records.is_discarded());
    EXPECT_EQ(records["tovra"]["RetryCount"], 1) << records.dump();
  }

  agent.main().Signal(SIGTERM);
  ASSERT_TRUE(daemontest::WaitFor([&] { return !agent.MainRunning(); }, 30s));
}

// The agent run the way a service manager without control groups runs it: a plain child, restarted
// by the test; what it leaves behind when it dies stays.
class AgentHandover : public AgentSelfUpdate {
 protected:
  std::vector<std::string> Args() {
    return {"-w",         dir_.Path("ws"), "-d",      dir_.Path("ws/cache"), "-m", "SN12345678",
            "-log-level", "info",          "-domain", srv_.BaseUrl()};
  }
  std::unique_ptr<testsupport::ChildProcess> StartAgent(std::map<std::string, std::string> extraEnv = {}) {
    testsupport::ChildProcess::Options opts;
    opts.env = std::move(extraEnv);
    opts.env["TOVRA_SIGNING_KEY"] = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
    return std::make_unique<testsupport::ChildProcess>(exe_, Args(), opts);
  }
  void Offer(bool always = false) {
    std::lock_guard lock(mu_);
    offerSelf_ = true;
    offerAlways_ = always;
  }
  void RequestUpdate() {
    (void)testsupport::RunProgram("/usr/bin/curl", {"-s", "--max-time", "60", "http://127.0.0.1:8596/api/update"});
  }
  // Processes started as a trial of the executable under test, found by their environment.
  std::vector<pid_t> Trials() {
    const std::string wanted = "TOVRA_SELF_UPDATE_TRIAL=" + exe_ + ".trial";
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      std::string environ = ReadFile(e.path().string() + "/environ");
      std::string stat = ReadFile(e.path().string() + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      if (environ.find(wanted + '\0') != std::string::npos) found.push_back(pid);
    }
    return found;
  }
};

TEST_P(AgentHandover, KilledDuringTheTrialTakesTheTrialWithIt) {
  {
    // The trial's first synchronisation comes late: it stays on trial for seconds.
    std::lock_guard lock(mu_);
    slowManifest_ = true;
  }
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << agent->Stdout();
  Offer();
  RequestUpdate();
  ASSERT_TRUE(agent->WaitForStdout("新版本试运行中", 30s)) << agent->Stdout();
  ASSERT_TRUE(daemontest::WaitFor([&] { return !Trials().empty(); }, 10s));
  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->Wait(10s).has_value());
  {
    std::lock_guard lock(mu_);
    offerSelf_ = false;
  }
  EXPECT_TRUE(daemontest::WaitFor([&] { return Trials().empty(); }, 10s)) << "the trial outlived its parent";

  // Started again, the agent puts the old version back, listens and leaves nothing beside it.
  auto again = StartAgent();
  ASSERT_TRUE(again->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << again->Stdout();
  EXPECT_TRUE(HealthAnswers());
  EXPECT_EQ(ReadFile(exe_), old_);
  EXPECT_EQ(BinDir(), std::set<std::string>{"tovra"});
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(30s), std::optional<int>(0));
}

TEST_P(AgentHandover, LeftoverTrialIsEndedBeforeTheAgentListens) {
  // A trial whose parent is gone, holding the API's port: the executable itself with the trial's
  // environment.
  auto leftover = StartAgent({{"TOVRA_SELF_UPDATE_TRIAL", exe_ + ".trial"}});
  ASSERT_TRUE(leftover->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << leftover->Stdout();
  auto agent = StartAgent();
  EXPECT_EQ(leftover->Wait(20s), std::optional<int>(128 + SIGKILL)) << "the leftover trial still runs";
  ASSERT_TRUE(agent->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << agent->Stdout();
  EXPECT_EQ(Count(agent->Stdout(), "HTTP服务器监听失败"), 0u) << agent->Stdout();
  EXPECT_NE(agent->Stderr().find("结束遗留的试运行进程"), std::string::npos) << agent->Stderr();
  EXPECT_TRUE(HealthAnswers());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), std::optional<int>(0));
}

// A stop at or after the moment the trial passed: before the exec, during it, or while the new
// image starts. Each ends the process in order with status 0.
TEST_P(AgentHandover, StopDuringTheHandOverIsNeverLost) {
  for (auto delay : {0ms, 150ms, 400ms, 1000ms}) {
    SCOPED_TRACE(delay.count());
    fs::copy_file(testsupport::TovraBinary(), exe_, fs::copy_options::overwrite_existing);
    fs::remove_all(dir_.Path("ws"));
    for (const char* leftover : {".backup", ".commit", ".new", ".trial"}) fs::remove(exe_ + leftover);
    {
      std::lock_guard lock(mu_);
      offerSelf_ = false;
    }
    auto agent = StartAgent();
    ASSERT_TRUE(agent->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << agent->Stdout() << agent->Stderr();
    Offer();
    RequestUpdate();
    ASSERT_TRUE(agent->WaitForStdout("新版本已启动", 60s)) << agent->Stdout() << agent->Stderr();
    std::this_thread::sleep_for(delay);
    agent->Signal(SIGTERM);
    const std::optional<int> status = agent->Wait(60s);
    EXPECT_EQ(status, std::optional<int>(0))
        << (status ? std::string() : SignalState(agent->pid())) << agent->Stdout() << agent->Stderr();
  }
}

TEST_P(AgentHandover, ServerOfferingAnotherVersionEachTimeSpendsTheBudget) {
  {
    std::lock_guard lock(mu_);
    otherBody_ = old_ + "\nbuild 1.0.13\n";
    alternate_ = true;
  }
  Offer();
  auto agent = StartAgent();
  // Two hand-overs, then the entry waits and the guarded app starts.
  ASSERT_TRUE(agent->WaitForStdout("自更新次数已达上限，暂缓自更新", 120s)) << agent->Stdout();
  ASSERT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(keeper_).size() == 1; }, 40s)) << agent->Stdout();
  RequestUpdate();  // another offer while waiting: no hand-over, no second record
  auto status = testsupport::RunProgram("/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:8596/status"});
  auto doc = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status.out;
  EXPECT_EQ(doc["self_update"]["state"], "waiting") << status.out;
  EXPECT_TRUE(doc["self_update"].contains("wait_until")) << status.out;
  EXPECT_EQ(Count(agent->Stdout(), "自更新完成，新版本已启动"), 2u) << agent->Stdout();
  EXPECT_EQ(Count(agent->Stdout(), "自更新次数已达上限，暂缓自更新"), 1u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), std::optional<int>(0));
}

TEST_P(AgentHandover, ReleaseThatDiesAfterItsTrialIsRolledBackAtItsThirdStart) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << agent->Stdout();
  Offer(/*always=*/true);
  RequestUpdate();
  ASSERT_TRUE(agent->WaitForStdout("自更新完成，新版本已启动", 60s)) << agent->Stdout();
  // The new version's first start is the hand-over; it dies, and is started again twice.
  ASSERT_TRUE(daemontest::WaitFor([&] { return Count(agent->Stdout(), "服务已启动, 按Ctrl+C退出") >= 2; }, 40s));
  EXPECT_EQ(ReadFile(exe_), newBody_);
  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->Wait(10s).has_value());
  auto second = StartAgent();
  ASSERT_TRUE(second->WaitForStdout("服务已启动, 按Ctrl+C退出", 40s)) << second->Stdout();
  EXPECT_EQ(ReadFile(exe_), newBody_);
  second->Signal(SIGKILL);
  ASSERT_TRUE(second->Wait(10s).has_value());

  auto third = StartAgent();
  // Before its logger is set up the agent writes to standard error.
  ASSERT_TRUE(daemontest::WaitFor(
      [&] { return third->Stderr().find("新版本在提交前多次启动，已回滚到旧版本") != std::string::npos; }, 20s))
      << third->Stderr();
  ASSERT_TRUE(third->WaitForStdout("该版本曾在提交前回滚，暂不更新", 60s)) << third->Stdout();
  EXPECT_EQ(ReadFile(exe_), old_);
  EXPECT_EQ(BinDir(), std::set<std::string>{"tovra"});
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(newServed_, 1);  // the release offered again is not downloaded again
  }
  auto records = nlohmann::json::parse(ReadFile(dir_.Path("ws/.retry_records.json")), nullptr, false);
  ASSERT_FALSE(records.is_discarded());
  EXPECT_EQ(records["tovra"]["RetryCount"], 1) << records.dump();
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(30s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Handover, AgentHandover,
                         ::testing::Values(Version{
                             "Healthy", [](const std::string& agent) { return agent + "\nbuild 1.0.12\n"; }, true}),
                         [](const ::testing::TestParamInfo<Version>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Versions, AgentSelfUpdate,
    ::testing::Values(
        // The same program with bytes appended: another checksum, a real agent.
        Version{"Healthy", [](const std::string& agent) { return agent + "\nbuild 1.0.12\n"; }, true},
        Version{"RandomBytes",
                [](const std::string&) {
                  return std::string("\x7f\x45\x4c\x46\x01\x02garbage", 14) + std::string(4096, '\x5a');
                },
                false},
        Version{"MissingInterpreter", [](const std::string&) { return std::string("#!/nonexistent/interpreter\n"); },
                false},
        Version{"ExitsAtOnce", [](const std::string&) { return std::string("#!/bin/sh\nexit 1\n"); }, false},
        Version{"DiesSecondsLater", [](const std::string&) { return std::string("#!/bin/sh\nsleep 3\nexit 1\n"); },
                false},
        Version{"NeverHealthy", [](const std::string&) { return std::string("#!/bin/sh\nexec sleep 120\n"); }, false}),
    [](const ::testing::TestParamInfo<Version>& info) { return info.param.name; });

}  // namespace
