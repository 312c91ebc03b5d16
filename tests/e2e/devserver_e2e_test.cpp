// The real agent against the real development manifest server, as in the demo: the server serves
// the sample set and the loopback probe targets, tokens are checked, and the agent installs the
// sample apps into a real workspace, starts the guarded one, and follows an edited manifest.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/emulation.h"
#include "support/file_server.h"
#include "support/probe_targets.h"  // TovraBinary
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr const char* kKey = "5f0c3e9a1b7d2c4e8a6f0b3d9c1e7a25";
const std::string kSamples = TOVRA_SAMPLE_APPS_DIR;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// Processes whose executable lies in `dir`: the guarded sample app outlives the agent by design, so
// the test ends it itself, whatever happened before.
std::vector<pid_t> ProcessesFrom(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    // Under qemu-user the link names the emulator for every ARM program; binfmt_misc passes the
    // program's own file to it as its first argument.
    if (testsupport::UnderEmulation() && !ec && exe.find("qemu") != std::string::npos) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string interpreter;
      std::getline(in, interpreter, '\0');
      std::getline(in, exe, '\0');
    }
    if (!ec && exe.starts_with(dir + "/")) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

struct StopAppsFrom {
  std::string dir;
  ~StopAppsFrom() {
    for (pid_t pid : ProcessesFrom(dir)) ::kill(pid, SIGTERM);
    WaitFor([&] { return ProcessesFrom(dir).empty(); }, 5s);
    for (pid_t pid : ProcessesFrom(dir)) ::kill(pid, SIGKILL);
  }
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The demo's set-up: the sample set served with tokens checked and the probe answered, and the agent
// started against it with a fresh workspace; ready once both sample apps are installed.
class DevServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = tmp_.Path("apps");
    ws_ = tmp_.Path("ws");
    fs::create_directories(apps_);
    for (const char* f : {"sample-ticker", "sample-hello", "manifest.json"})
      fs::copy_file(kSamples + "/" + f, apps_ + "/" + f);
    ticker_ = ws_ + "/sample-ticker";
    hello_ = ws_ + "/tools/sample-hello";

    ChildProcess::Options env;
    env.env = {{"TOVRA_SIGNING_KEY", kKey}};
    int port = testsupport::UnusedLoopbackPort();
    server_.emplace(TOVRA_DEVSERVER_BINARY,
                    std::vector<std::string>{"-dir", apps_, "-port", std::to_string(port), "-probe"}, env);
    ASSERT_TRUE(server_->WaitForStdout("  probe:", 10s)) << server_->Stdout() << server_->Stderr();

    agent_.emplace(testsupport::TovraBinary(),
                   std::vector<std::string>{"-w", ws_, "-d", tmp_.Path("cache"), "-m", "E2E-SN-0001", "-log-level",
                                            "debug", "-domain", "http://127.0.0.1:" + std::to_string(port)},
                   env);
    std::optional<int> early;
    bool installed = WaitFor(
        [&] {
          if (!early) early = agent_->Wait(0ms);
          return early ||
                 (Slurp(ticker_) == Slurp(apps_ + "/sample-ticker") && Slurp(hello_) == Slurp(apps_ + "/sample-hello"));
        },
        60s);
    ASSERT_FALSE(early) << "the agent ended (status " << *early << ") before installing the sample apps" << Report();
    ASSERT_TRUE(installed) << "sample apps not installed within 60 s" << Report();
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(30s), 0) << Report();
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(10s), 0);
    }
  }

  std::string Report() const {
    return "\n--- agent stdout\n" + agent_->Stdout() + "\n--- agent stderr\n" + agent_->Stderr() + "\n--- devserver\n" +
           server_->Stderr();
  }

  testsupport::TempDir tmp_;
  std::string apps_, ws_, ticker_, hello_;
  StopAppsFrom stopApps_{tmp_.Path("ws")};  // declared before the processes: runs after they are gone
  std::optional<ChildProcess> server_, agent_;
};

TEST_F(DevServerE2E, TheAgentInstallsTheSampleAppsAndStartsTheGuardedOne) {
  EXPECT_EQ(Mode(ticker_), 0755 & ~Umask());
  EXPECT_EQ(Mode(hello_), 0755 & ~Umask());

  // The server saw a verified token from this device and served both binaries.
  std::string served = server_->Stderr();
  EXPECT_NE(served.find("token=valid device_id="), std::string::npos) << served;
  EXPECT_NE(served.find("device_sn=E2E-SN-0001"), std::string::npos) << served;
  EXPECT_NE(served.find("path=/files/sample-ticker status=200"), std::string::npos) << served;
  EXPECT_NE(served.find("path=/files/sample-hello status=200"), std::string::npos) << served;

  // The guarded app is started by the guard check (every 10 s in this build), with its variables.
  std::string tickerLog = ws_ + "/sample-ticker.log";
  EXPECT_TRUE(WaitFor([&] { return Slurp(tickerLog).find("device=E2E-SN-0001 started") != std::string::npos; }, 30s))
      << Slurp(tickerLog) << Report();
  EXPECT_EQ(ProcessesFrom(ws_).size(), 1u);
}

TEST_F(DevServerE2E, AnUpdateRequestFollowsTheEditedManifest) {
  // The operator turns sample-hello off; an update request makes the agent remove it.
  std::string manifest = Slurp(apps_ + "/manifest.json");
  size_t at = manifest.rfind("\"status\": true");
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, 14, "\"status\": false");
  std::ofstream(apps_ + "/manifest.json", std::ios::trunc) << manifest;

  httplib::Client api("127.0.0.1", 8596);
  api.set_read_timeout(60, 0);
  auto update = api.Get("/api/update");
  ASSERT_TRUE(update) << httplib::to_string(update.error()) << Report();
  EXPECT_EQ(update->status, 200) << update->body;
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(hello_); }, 10s)) << Report();
  EXPECT_EQ(Slurp(ticker_), Slurp(apps_ + "/sample-ticker"));
  std::string served = server_->Stderr();
  size_t first = served.find("INFO manifest request");
  ASSERT_NE(first, std::string::npos) << served;
  EXPECT_NE(served.find("INFO manifest request", first + 1), std::string::npos) << "no second fetch\n" << served;
}

}  // namespace
