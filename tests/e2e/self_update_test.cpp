// The real agent updates itself under a harness that behaves like a service manager (its own control
// group, killed as a whole once the main process ends). A guarded app runs before the update; the
// manifest then offers a new version of the agent. A healthy new version takes over the agent's own
// process; every broken one (not a program, a missing interpreter, exit at once, death a few seconds
// later, never healthy) is rolled back and the old version runs again in the same process. Either
// way exactly one agent runs at the end, the guarded app keeps its process id, and nothing is left
// beside the executable.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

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
    if (testsupport::UnderEmulation()) GTEST_SKIP() << "under qemu-user /proc/<pid>/exe names the emulator, not the agent";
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
      res.set_content(R"({"code":200,"message":"ok","data":{"id":7,"url":)" + Manifest() + R"(},"success":true})",
                      "application/json");
    });
    srv_.server().Get("/bin/tovra", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++newServed_;
      res.set_content(newBody_, "application/octet-stream");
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
    if (offerSelf_ && (GetParam().healthy || newServed_ == 0)) {
      apps.push_back({{"appId", "tovra"},
                      {"status", true},
                      {"version", "1.0.12"},
                      {"binaryUrl", srv_.Url("/bin/tovra")},
                      {"checksumSha256", testsupport::Sha256Hex(newBody_)}});
    }
    return nlohmann::ordered_json{{"apps", apps}}.dump();
  }

  bool HealthAnswers() {
    auto r = testsupport::RunProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                                       "2", "http://127.0.0.1:8596/health"});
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
  std::string exe_, old_, newBody_, keeper_, keeperBody_;
  std::mutex mu_;
  bool offerSelf_ = false;  // guarded by mu_
  int newServed_ = 0;       // guarded by mu_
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
  auto update = testsupport::RunProgram("/usr/bin/curl", {"-s", "--max-time", "60", "http://127.0.0.1:8596/api/update"});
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

INSTANTIATE_TEST_SUITE_P(
    Versions, AgentSelfUpdate,
    ::testing::Values(
        // The same program with bytes appended: another checksum, a real agent.
        Version{"Healthy", [](const std::string& agent) { return agent + "\nbuild 1.0.12\n"; }, true},
        Version{"RandomBytes", [](const std::string&) { return std::string("\x7f\x45\x4c\x46\x01\x02garbage", 14) + std::string(4096, '\x5a'); }, false},
        Version{"MissingInterpreter", [](const std::string&) { return std::string("#!/nonexistent/interpreter\n"); }, false},
        Version{"ExitsAtOnce", [](const std::string&) { return std::string("#!/bin/sh\nexit 1\n"); }, false},
        Version{"DiesSecondsLater", [](const std::string&) { return std::string("#!/bin/sh\nsleep 3\nexit 1\n"); }, false},
        Version{"NeverHealthy", [](const std::string&) { return std::string("#!/bin/sh\nexec sleep 120\n"); }, false}),
    [](const ::testing::TestParamInfo<Version>& info) { return info.param.name; });

}  // namespace
