// The real agent against the real development manifest server, as in the demo: the server serves
// the sample set and the loopback probe targets, tokens are checked, and the agent installs the
// sample apps into a real workspace, starts the guarded one, and follows an edited manifest. Then a
// release published after another: the server's history makes a patch between them, and the agent
// takes the new release through it, or through the whole file when the patch it gets is broken.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/file_server.h"
#include "support/log_capture.h"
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

// The development server and the agent as child processes of a test, both on loopback: each must
// end cleanly when the test is over.
class AgentAndDevServer : public ::testing::Test {
 protected:
  // The server on a free port for the directory `apps` with `more` arguments; ready once it answers
  // the probe too.
  void StartServer(const std::string& apps, const std::vector<std::string>& more, const ChildProcess::Options& opts) {
    port_ = testsupport::UnusedLoopbackPort();
    std::vector<std::string> args{"-dir", apps, "-port", std::to_string(port_), "-probe"};
    args.insert(args.end(), more.begin(), more.end());
    server_.emplace(TOVRA_DEVSERVER_BINARY, args, opts);
    ASSERT_TRUE(server_->WaitForStdout("  probe:", 10s)) << server_->Stdout() << server_->Stderr();
  }
  // The agent with a fresh workspace, against the server.
  void StartAgent(const std::string& serial) {
    ChildProcess::Options env;
    env.env = {{"TOVRA_SIGNING_KEY", kKey}};
    agent_.emplace(testsupport::TovraBinary(),
                   std::vector<std::string>{"-w", ws_, "-d", tmp_.Path("cache"), "-m", serial, "-log-level", "debug",
                                            "-domain", "http://127.0.0.1:" + std::to_string(port_)},
                   env);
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

  // What each process wrote so far; empty for one not started.
  std::string AgentLog() const { return agent_ ? agent_->Stdout() : ""; }
  std::string ServerLog() const { return server_ ? server_->Stderr() : ""; }
  std::string Report() const {
    return "\n--- agent stdout\n" + AgentLog() + "\n--- agent stderr\n" + (agent_ ? agent_->Stderr() : "") +
           "\n--- devserver\n" + ServerLog();
  }

  testsupport::TempDir tmp_;
  std::string ws_ = tmp_.Path("ws");
  int port_ = 0;
  StopAppsFrom stopApps_{ws_};  // declared before the processes: runs after they are gone
  std::optional<ChildProcess> server_, agent_;
};

// The demo's set-up: the sample set served with tokens checked and the probe answered, and the agent
// started against it with a fresh workspace; ready once both sample apps are installed.
class DevServerE2E : public AgentAndDevServer {
 protected:
  void SetUp() override {
    apps_ = tmp_.Path("apps");
    fs::create_directories(apps_);
    for (const char* f : {"sample-ticker", "sample-hello", "manifest.json"})
      fs::copy_file(kSamples + "/" + f, apps_ + "/" + f);
    ticker_ = ws_ + "/sample-ticker";
    hello_ = ws_ + "/tools/sample-hello";

    ASSERT_NO_FATAL_FAILURE(StartServer(apps_, {}, {.env = {{"TOVRA_SIGNING_KEY", kKey}}}));
    StartAgent("E2E-SN-0001");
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

  std::string apps_, ticker_, hello_;
};

TEST_F(DevServerE2E, TheAgentInstallsTheSampleAppsAndStartsTheGuardedOne) {
  EXPECT_EQ(Mode(ticker_), 0755 & ~Umask());
  EXPECT_EQ(Mode(hello_), 0755 & ~Umask());

  // The server saw a verified token from this device and served both binaries.
  std::string served = ServerLog();
  EXPECT_NE(served.find("token=valid device_id="), std::string::npos) << served;
  EXPECT_NE(served.find("device_sn=E2E-SN-0001"), std::string::npos) << served;
  EXPECT_NE(served.find("path=/files/sample-ticker status=200"), std::string::npos) << served;
  EXPECT_NE(served.find("path=/files/sample-hello status=200"), std::string::npos) << served;

  // The guarded app is started as soon as it is installed, with its variables.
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
  std::string served = ServerLog();
  size_t first = served.find("INFO manifest request");
  ASSERT_NE(first, std::string::npos) << served;
  EXPECT_NE(served.find("INFO manifest request", first + 1), std::string::npos) << "no second fetch\n" << served;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Replaced whole, so that the server never serves a file half written.
void Publish(const std::string& path, const std::string& content) {
  std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc) << content;
  fs::rename(path + ".tmp", path);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// One app, "big", published by the development server with a release history; its first release is
// installed by the agent before each test.
class DevServerPatches : public AgentAndDevServer {
 protected:
  void SetUp() override {
    apps_ = tmp_.Path("apps");
    history_ = tmp_.Path("history");
    installed_ = ws_ + "/big";
    fs::create_directories(apps_);
    std::ofstream(apps_ + "/manifest.json") << R"({"apps":[{"appId":"big","status":true,"binaryUrl":"big"}]})";
    Publish(apps_ + "/big", releaseA_);

    // Tokens go unchecked, so that the test can read the manifest the agent is served.
    ASSERT_NO_FATAL_FAILURE(StartServer(apps_, {"-history", history_}, {.unsetEnv = {"TOVRA_SIGNING_KEY"}}));
    StartAgent("E2E-SN-0002");
    // The file is in place before the run that installed it ends; /status follows at its end.
    nlohmann::json app;
    ASSERT_TRUE(WaitFor(
        [&] {
          app = StatusOfBig();
          return app.value("state", "") == "installed" || agent_->Wait(0ms).has_value();
        },
        60s))
        << Report();
    ASSERT_EQ(Slurp(installed_), releaseA_) << Report();
    // A first install has no earlier release to patch.
    EXPECT_EQ(app["install_source"], "full") << app;
    EXPECT_EQ(app["received_bytes"], releaseA_.size()) << app;
  }

  // Publishes release B and waits until the manifest lists the patch from A to it; the patch file.
  std::string PublishBWithPatch() {
    Publish(apps_ + "/big", releaseB_);
    std::string patch =
        history_ + "/" + testsupport::Sha256Hex(releaseA_) + "-" + testsupport::Sha256Hex(releaseB_) + ".zst";
    httplib::Client client("127.0.0.1", port_);
    bool listed = WaitFor(
        [&] {
          auto res = client.Get("/api/v1/download/url");
          if (!res || res->status != 200) return false;
          nlohmann::json manifest = nlohmann::json::parse(res->body, nullptr, false)["data"]["url"];
          if (manifest.is_string()) manifest = nlohmann::json::parse(manifest.get<std::string>(), nullptr, false);
          if (!manifest.contains("apps")) return false;
          nlohmann::json entry = manifest["apps"][0];
          return entry["checksumSha256"] == testsupport::Sha256Hex(releaseB_) && entry.contains("patches") &&
                 entry["patches"].size() == 1 && entry["patches"][0]["from"] == testsupport::Sha256Hex(releaseA_);
        },
        60s);
    EXPECT_TRUE(listed) << Report();
    EXPECT_TRUE(fs::is_regular_file(patch)) << patch;
    return patch;
  }

  // An update request; it answers once the synchronisation it starts is over.
  void RequestUpdate() {
    httplib::Client api("127.0.0.1", 8596);
    api.set_read_timeout(60, 0);
    auto update = api.Get("/api/update");
    ASSERT_TRUE(update) << httplib::to_string(update.error()) << Report();
    EXPECT_EQ(update->status, 200) << update->body;
  }

  // The agent's /status; an empty object while it does not answer.
  static nlohmann::json Status() {
    httplib::Client api("127.0.0.1", 8596);
    auto res = api.Get("/status");
    if (!res || res->status != 200) return nlohmann::json::object();
    nlohmann::json status = nlohmann::json::parse(res->body, nullptr, false);
    return status.is_object() ? status : nlohmann::json::object();
  }
  // The app's record in /status; an empty object before a manifest with it was applied.
  static nlohmann::json StatusOfBig() {
    for (const nlohmann::json& app : Status().value("apps", nlohmann::json::array()))
      if (app.value("app_id", "") == "big") return app;
    return nlohmann::json::object();
  }

  // The agent's records with this message.
  std::vector<nlohmann::ordered_json> Records(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> found;
    for (auto& r : testsupport::ParseJsonLines(AgentLog()))
      if (r["msg"] == msg) found.push_back(r);
    return found;
  }
  // The install records of both releases, once the agent's log has them (it is written in batches).
  std::vector<nlohmann::ordered_json> InstallsOfBoth() const {
    std::vector<nlohmann::ordered_json> installs;
    WaitFor([&] { return (installs = Records("应用更新成功")).size() >= 2; }, 10s);
    return installs;
  }

  // Two releases of a 2 MiB program that differ in a few small places, one of them an insertion.
  const std::string releaseA_ = RandomBytes(2 << 20, 7);
  const std::string releaseB_ = [this] {
    std::string b = releaseA_;
    b.replace(4096, 11, "release 2.0");
    b.insert(1 << 20, "a new function's code");
    b.replace(b.size() - 300, 6, "fixed!");
    return b;
  }();
  std::string apps_, history_, installed_;
};

TEST_F(DevServerPatches, TheNextReleaseComesThroughThePatchInOneDownload) {
  const std::string patch = PublishBWithPatch();
  const size_t filesBefore = Count(ServerLog(), "path=/files/big status=200");
  RequestUpdate();

  EXPECT_TRUE(Slurp(installed_) == releaseB_) << "the installed file is not release B" << Report();
  nlohmann::json app = StatusOfBig();
  EXPECT_EQ(app["installed_sha256"], testsupport::Sha256Hex(releaseB_)) << app;
  EXPECT_EQ(app["install_source"], "patch") << app;
  EXPECT_EQ(app["received_bytes"], fs::file_size(patch)) << app;
  EXPECT_LT(app["received_bytes"].get<size_t>(), releaseB_.size() / 20) << app;

  // One request, for the patch; the whole file was not asked for again, and no attempt failed.
  std::string served = ServerLog();
  EXPECT_EQ(Count(served, "path=/patches/"), 1u) << served;
  EXPECT_EQ(Count(served, "path=/files/big status=200"), filesBefore) << served;
  EXPECT_EQ(Status()["retry_records"], nlohmann::json::array()) << Status().dump();
  auto installs = InstallsOfBoth();
  ASSERT_EQ(installs.size(), 2u) << Report();
  EXPECT_EQ(installs[1]["source"], "patch");
  EXPECT_EQ(installs[1]["received_bytes"], fs::file_size(patch));
  EXPECT_TRUE(Records("补丁更新失败, 改为完整下载").empty()) << Report();
}

// A patch that reaches the device broken: the agent falls back to the whole file within the same
// attempt and installs exactly release B.
struct BrokenPatch {
  const char* name;
  std::function<void(std::string&)> breakIt;
};
void PrintTo(const BrokenPatch& b, std::ostream* os) { *os << b.name; }

class DevServerBrokenPatches : public DevServerPatches, public ::testing::WithParamInterface<BrokenPatch> {};

TEST_P(DevServerBrokenPatches, TheWholeFileIsFetchedInTheSameAttempt) {
  const std::string patch = PublishBWithPatch();
  std::string bytes = Slurp(patch);
  GetParam().breakIt(bytes);
  Publish(patch, bytes);
  const size_t filesBefore = Count(ServerLog(), "path=/files/big status=200");
  RequestUpdate();

  EXPECT_TRUE(Slurp(installed_) == releaseB_) << "the installed file is not release B" << Report();
  nlohmann::json app = StatusOfBig();
  EXPECT_EQ(app["install_source"], "full") << app;
  EXPECT_EQ(app["received_bytes"], bytes.size() + releaseB_.size()) << app;

  std::string served = ServerLog();
  EXPECT_EQ(Count(served, "path=/patches/"), 1u) << served;
  EXPECT_EQ(Count(served, "path=/files/big status=200"), filesBefore + 1) << served;
  EXPECT_EQ(Status()["retry_records"], nlohmann::json::array()) << Status().dump();
  auto installs = InstallsOfBoth();
  ASSERT_EQ(installs.size(), 2u) << Report();
  EXPECT_EQ(installs[1]["source"], "full");
  EXPECT_EQ(installs[1]["received_bytes"], bytes.size() + releaseB_.size());
  auto fallbacks = Records("补丁更新失败, 改为完整下载");
  ASSERT_EQ(fallbacks.size(), 1u) << Report();
  EXPECT_NE(fallbacks[0]["url"].get<std::string>().find("/patches/"), std::string::npos) << fallbacks[0];
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, DevServerBrokenPatches,
    ::testing::Values(BrokenPatch{"FlippedByteInTheMiddle", [](std::string& p) { p[p.size() / 2] ^= 0x5a; }},
                      BrokenPatch{"TruncatedToHalf", [](std::string& p) { p.resize(p.size() / 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
