// The real agent against manifest servers that never finish a reply: one that trickles a byte every
// half second (too fast for the stall bound) and one that accepts and never answers. The stop must
// not wait for them, and the guard check must keep restarting guarded apps while a fetch hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAgentPort = 8596;

enum class Stall { kTrickle, kSilent };

class SlowManifestServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound"; }
  void TearDown() override {
    srv_->Stop();
    daemontest::KillAllNamed(names_);
  }

  // Serves the manifest path: requests for which `answers(n)` (n counts from 1) holds get `reply`,
  // the others stall in the given way until the server stops.
  void Start(
      Stall how, std::function<bool(int)> answers = [](int) { return false; }) {
    srv_ = std::make_unique<testsupport::LoopbackServer>();
    manifestRequests_ = 0;
    testsupport::LoopbackServer* srv = srv_.get();
    srv->server().Get("/api/v1/download/url",
                      [this, srv, how, answers](const httplib::Request&, httplib::Response& res) {
                        int n = ++manifestRequests_;
                        if (answers(n)) {
                          res.set_content(reply_, "application/json");
                          return;
                        }
                        if (how == Stall::kSilent) {
                          srv->WaitForStop(10min);
                          return;
                        }
                        res.set_chunked_content_provider("application/json", [srv](size_t, httplib::DataSink& sink) {
                          if (srv->WaitForStop(500ms)) return false;
                          return sink.write(" ", 1);
                        });
                      });
    srv->server().Get(R"(/bin/([^/?]+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(program_, "application/octet-stream");
    });
    ASSERT_TRUE(srv->Start());
  }

  std::unique_ptr<testsupport::ChildProcess> StartAgent() {
    return std::make_unique<testsupport::ChildProcess>(
        testsupport::TovraBinary(),
        std::vector<std::string>{"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678", "-log-level",
                                 "debug", "-domain", srv_->BaseUrl()});
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::LoopbackServer> srv_ = std::make_unique<testsupport::LoopbackServer>();
  std::atomic<int> manifestRequests_{0};
  std::string reply_;    // set before Start
  std::string program_;  // set before Start
  std::vector<std::string> names_;
};

// SIGTERM while the first synchronisation waits for a reply that never completes: the stop aborts
// the transfer and the agent is gone in seconds (it used to wait for the server for ever, or 51 s
// for a silent one).
TEST_F(SlowManifestServer, SigtermEndsTheAgentWhileAFetchHangs) {
  for (Stall how : {Stall::kTrickle, Stall::kSilent}) {
    SCOPED_TRACE(how == Stall::kTrickle ? "trickling server" : "silent server");
    Start(how);
    auto agent = StartAgent();
    ASSERT_TRUE(daemontest::WaitFor([&] { return manifestRequests_.load() > 0; }, 30s)) << agent->Stdout();
    ASSERT_TRUE(agent->WaitForStdout("服务已启动", 30s)) << agent->Stdout();
    std::this_thread::sleep_for(3s);  // well inside the transfer: the agent is waiting for the server

    const auto sent = Clock::now();
    agent->Signal(SIGTERM);
    auto code = agent->Wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(code.has_value()) << "still running 20 s after SIGTERM\n" << agent->Stdout();
    EXPECT_EQ(*code, 0) << agent->Stderr();
    EXPECT_LT(took, 10s) << agent->Stdout();
  }
}

// The guard check (every 10 s in the test build) keeps starting a guarded app while the first
// synchronisation's fetch hangs: the fetch holds nothing the guard check needs. The app is
// registered by an update request, the only reply the server completes.
TEST_F(SlowManifestServer, GuardCheckRestartsAppsWhileTheFirstFetchHangs) {
  const std::string guarded = daemontest::UniqueName("sg");
  names_.push_back(guarded);
  program_ = "#!/bin/sh\ntouch started-by-guard\nwhile :; do sleep 0.2; done\n";
  nlohmann::ordered_json m = {{"apps",
                               {{{"appId", guarded},
                                 {"status", true},
                                 {"hasGuard", true},
                                 {"starExec", "run"},
                                 {"binaryUrl", "BINARY"},
                                 {"checksumSha256", testsupport::Sha256Hex(program_)}}}}};
  Start(Stall::kTrickle, [](int n) { return n == 2; });
  m["apps"][0]["binaryUrl"] = srv_->Url("/bin/" + guarded);
  reply_ = R"({"code":200,"message":"ok","success":true,"data":{"id":1,"url":)" + m.dump() + "}}";

  auto agent = StartAgent();
  ASSERT_TRUE(daemontest::WaitFor([&] { return manifestRequests_.load() == 1; }, 30s)) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout("服务已启动", 30s)) << agent->Stdout();
  auto answer = testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s);
  ASSERT_EQ(answer.status, 200) << answer.body << agent->Stdout();
  ASSERT_EQ(manifestRequests_.load(), 2);

  // Started by a guard check while the first fetch still trickles, then started again after it ended.
  EXPECT_TRUE(daemontest::WaitFor([&] { return dir_.Exists("ws/started-by-guard"); }, 25s)) << agent->Stdout();
  daemontest::KillAllNamed(names_);
  ASSERT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(guarded).empty(); }, 10s));
  std::filesystem::remove(dir_.Path("ws/started-by-guard"));
  EXPECT_TRUE(daemontest::WaitFor([&] { return dir_.Exists("ws/started-by-guard"); }, 25s)) << agent->Stdout();

  agent->Signal(SIGTERM);
  auto code = agent->Wait(20s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0) << agent->Stderr();
}

}  // namespace
