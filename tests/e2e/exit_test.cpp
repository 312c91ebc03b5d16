// The real agent ends with its status and never a crash while other threads are still at work: -config
// while the first synchronisation (with its signed device token) is under way, and the orderly stop
// while update requests are in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "support/child_process.h"
#include "support/http_server.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "utils/rconf/jwt.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAgentPort = 8596;

class AgentExit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    // A slow manifest server: every fetch is still running when the process ends.
    manifest_.server().Get("/api/v1/download/url", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      manifest_.WaitForStop(std::chrono::milliseconds(holdForMs_.load()));
      res.set_content(R"({"code":200,"message":"ok","success":true,"data":{"id":1,"url":{"apps":[]}}})",
                      "application/json");
    });
    ASSERT_TRUE(manifest_.Start());
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-w",         dir_.Path("ws"), "-d",      dir_.Path("ws/cache"), "-m", "SN12345678",
                                  "-log-level", "info",          "-domain", manifest_.BaseUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  testsupport::ChildProcess::Options Env() const {
    testsupport::ChildProcess::Options opts;
    opts.env[utils::rconf::kSigningKeyEnv] = "0123456789abcdef0123456789abcdef";
    return opts;
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::LoopbackServer manifest_;
  std::atomic<int> hits_{0};
  std::atomic<int64_t> holdForMs_{2000};  // read by the server's threads
};

TEST_F(AgentExit, ConfigEndsCleanlyWhileTheFirstSynchronisationRuns) {
  holdForMs_ = 1500;
  int crashes = 0;
  for (int i = 0; i < 30; ++i) {
    auto r = testsupport::RunProgram(testsupport::TovraBinary(), Args({"-config"}), Env(), 30s);
    if (r.exitCode != 0) ++crashes;
    EXPECT_EQ(r.exitCode, 0) << "run " << i << ": " << r.err;
    EXPECT_NE(r.out.find("=== 同步插件 v1.0.11 配置信息 ==="), std::string::npos) << r.out;
  }
  EXPECT_EQ(crashes, 0);
}

TEST_F(AgentExit, StopWithUpdateRequestsInFlightEndsWithStatusZero) {
  holdForMs_ = 20;
  constexpr int kRounds = 32;
  constexpr int kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::ChildProcess agent(testsupport::TovraBinary(), Args(), Env());
    ASSERT_TRUE(agent.WaitForStdout("服务已启动, 按Ctrl+C退出", 30s)) << agent.Stdout() << agent.Stderr();
    // Update requests one after the other on several connections, until the agent is gone: at any
    // moment some are signing their token, fetching or answering.
    std::atomic<bool> gone{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        while (!gone) testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 10s);
      });
    }
    const int before = hits_;
    for (int i = 0; i < 500 && hits_ < before + 2 * kClients; ++i) std::this_thread::sleep_for(10ms);
    agent.Signal(SIGTERM);
    auto code = agent.Wait(30s);
    gone = true;
    for (auto& c : clients) c.join();
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0) << agent.Stderr();
    EXPECT_NE(agent.Stdout().find("应用程序已停止"), std::string::npos);
  }
}

}  // namespace
