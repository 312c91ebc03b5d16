// The local API of the real agent binary on its fixed port: both routes over IPv4 and IPv6 with a
// manifest server on loopback (an update request installs the app it lists), the listen retries
// when another process holds the port, and /health while hundreds of clients trickle their request
// heads. Also the API object itself on the default port, which only these serialised tests may take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "utils/api/server.h"
#include "utils/rconf/jwt.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Request;

constexpr int kAgentPort = 8596;

std::vector<nlohmann::ordered_json> WithMsg(const std::string& text, const std::string& msg) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& r : testsupport::ParseJsonLines(text))
    if (r["msg"] == msg) out.push_back(r);
  return out;
}

// Another owner of the agent's port on every address, as a second program would hold it.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past earlier tests' closed connections
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class AgentApi : public ::testing::Test {
 protected:
  void TearDown() override { manifest_.Stop(); }  // its handlers use the members below
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    manifest_.server().Get("/api/v1/download/url", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.get_param_value("deviceID"));
      res.set_content(R"({"code":200,"message":"ok","success":true,"data":{"id":1,"url":)" + manifest_text_ + "}}",
                      "application/json");
    });
    manifest_.server().Get("/files/api-app", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAppContent, "application/octet-stream");
    });
    ASSERT_TRUE(manifest_.Start());
  }

  static constexpr const char* kAppContent = "#!/bin/sh\necho api-app\n";

  void ServeManifest(std::string json) {
    std::lock_guard lock(mu_);
    manifest_text_ = std::move(json);
  }

  std::vector<std::string> Args() const {
    return {"-w",         dir_.Path("ws"), "-d",      dir_.Path("ws/cache"), "-m", "SN12345678",
            "-log-level", "debug",         "-domain", manifest_.BaseUrl()};
  }
  testsupport::ChildProcess::Options Env() const {
    return {.env = {{utils::rconf::kSigningKeyEnv, "0123456789abcdef0123456789abcdef"}}};
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::LoopbackServer manifest_;

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string manifest_text_ = R"({"apps":[]})";
};

TEST_F(AgentApi, ServesBothRoutesOnEveryLoopbackAddress) {
  testsupport::ChildProcess agent(testsupport::TovraBinary(), Args(), Env());
  ASSERT_TRUE(agent.WaitForStdout("HTTP服务器已启动", 30s)) << agent.Stdout() << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout();  // the empty manifest
  dir_.Write("ws/id", "dev-from-file\n");  // after start-up: the update request reads it

  for (const char* host : {"127.0.0.1", "::1"}) {
    auto health = Request(host, kAgentPort, "GET", "/health");
    EXPECT_EQ(health.status, 200) << host;
    EXPECT_EQ(health.headers["content-type"], "application/json");
    EXPECT_EQ(health.body, "{\"success\":true,\"message\":\"服务正常运行\"}\n") << host;
    EXPECT_EQ(Request(host, kAgentPort, "POST", "/api/update").status, 405) << host;
    EXPECT_EQ(Request(host, kAgentPort, "HEAD", "/health").status, 405) << host;
    EXPECT_EQ(Request(host, kAgentPort, "GET", "/api/update/").status, 404) << host;
    EXPECT_EQ(Request(host, kAgentPort, "GET", "/").status, 404) << host;
  }
  EXPECT_EQ(Seen(), std::vector<std::string>{""});  // only the first synchronisation so far

  // The update request fetches the manifest with the id from the workspace file and installs the
  // app it now lists before answering.
  ServeManifest(R"({"apps":[{"appId":"api-app","status":true,"binaryUrl":")" + manifest_.Url("/files/api-app") +
                R"(","checksumSha256":")" + testsupport::Sha256Hex(kAppContent) + R"("}]})");
  auto update = Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s);
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.headers["content-type"], "application/json");
  EXPECT_EQ(update.body, "{\"success\":true,\"message\":\"更新成功\"}\n");
  EXPECT_EQ(dir_.Read("ws/api-app"), kAppContent);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"", "dev-from-file"}));

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << agent.Stderr();
  std::string out = agent.Stdout();
  auto listening = WithMsg(out, "HTTP服务器监听成功");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["addr"], ":8596");
  auto started = WithMsg(out, "HTTP服务器已启动");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["port"], "8596");
  auto filled = WithMsg(out, "从文件读取到设备ID");
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0]["id"], "de****le");
  EXPECT_EQ(WithMsg(out, "HTTP服务器停止").size(), 1u);
  auto ended = WithMsg(out, "HTTP服务器 Serve 结束");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["error"], "http: Server closed");
  EXPECT_FALSE(testsupport::RawConnection("127.0.0.1", kAgentPort).ok());
}

// A device on a site network: with one listening address the API is reachable there and nowhere
// else, not even on another address of the same host.
TEST_F(AgentApi, ListensOnTheGivenAddressAlone) {
  auto args = Args();
  args.insert(args.end(), {"-api-listen", "127.0.0.1"});
  testsupport::ChildProcess agent(testsupport::TovraBinary(), args, Env());
  ASSERT_TRUE(agent.WaitForStdout("HTTP服务器已启动", 30s)) << agent.Stdout() << agent.Stderr();

  EXPECT_EQ(Request("127.0.0.1", kAgentPort, "GET", "/health").status, 200);
  for (const char* other : {"127.0.0.2", "::1"}) {
    auto reply = testsupport::RawExchange(other, kAgentPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
    EXPECT_FALSE(reply.connected) << other << " answered: " << reply.data;
  }
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s).has_value());
  auto listening = WithMsg(agent.Stdout(), "HTTP服务器监听成功");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["addr"], "127.0.0.1:8596");
}

TEST_F(AgentApi, PortHeldByAnotherProgramEndsStartUpAfterFiveAttempts) {
  PortHolder holder(kAgentPort);
  ASSERT_TRUE(holder.ok()) << "port " << kAgentPort << " is taken";
  auto start = std::chrono::steady_clock::now();
  auto r = testsupport::RunProgram(testsupport::TovraBinary(), Args(), Env(), 60s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_GE(elapsed, 7500ms);  // four waits of 2 s
  EXPECT_LT(elapsed, 20s);

  const std::string cause = "listen tcp :8596: bind: Address already in use";
  auto warns = WithMsg(r.out, "HTTP服务器监听失败，重试");
  ASSERT_EQ(warns.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(warns[i]["level"], "WARN");
    EXPECT_EQ(warns[i]["attempt"], i + 1);
    EXPECT_EQ(warns[i]["port"], "8596");
    EXPECT_EQ(warns[i]["error"], cause);
  }
  auto gaveUp = WithMsg(r.out, "HTTP服务器最终仍无法监听，放弃");
  ASSERT_EQ(gaveUp.size(), 1u);
  EXPECT_EQ(gaveUp[0]["level"], "ERROR");
  EXPECT_EQ(gaveUp[0]["attempt"], 5);
  EXPECT_EQ(gaveUp[0]["error"], cause);
  auto inUse = WithMsg(r.out, "端口已被占用");
  ASSERT_EQ(inUse.size(), 5u);  // one per attempt
  EXPECT_EQ(inUse[0]["addr"], ":8596");
  EXPECT_EQ(inUse[0]["hint"], "使用 netstat/ss 排查占用进程");
  auto failed = WithMsg(r.out, "核心模块启动失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "启动HTTP服务器失败: " + cause);
  EXPECT_TRUE(WithMsg(r.out, "服务已启动, 按Ctrl+C退出").empty());
}

TEST_F(AgentApi, HealthAnswersWhileHundredsOfClientsTrickleTheirHeads) {
  testsupport::ChildProcess agent(testsupport::TovraBinary(), Args(), Env());
  ASSERT_TRUE(agent.WaitForStdout("服务已启动, 按Ctrl+C退出", 30s)) << agent.Stdout() << agent.Stderr();

  // 600 clients start a request head and then send one more byte every 8 s, for 20 s in all.
  constexpr int kClients = 600;
  std::vector<std::unique_ptr<testsupport::RawConnection>> slow;
  for (int i = 0; i < kClients; ++i) {
    slow.push_back(std::make_unique<testsupport::RawConnection>("127.0.0.1", kAgentPort));
    ASSERT_TRUE(slow.back()->ok()) << i;
    slow.back()->Send("G");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string rest = "ET /health HTTP/1.1\r\n";
    for (size_t k = 0; k < rest.size() && !done; ++k) {
      for (int t = 0; t < 80 && !done; ++t) std::this_thread::sleep_for(100ms);
      for (auto& c : slow) c->Send(rest.substr(k, 1));  // a client that was cut off just fails here
    }
  });

  // The goal is well under a second; the bound leaves room for a loaded machine.
  std::chrono::milliseconds worst{0};
  int answered = 0, asked = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto start = std::chrono::steady_clock::now();
    auto a = Request("127.0.0.1", kAgentPort, "GET", "/health", 10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ++asked;
    if (a.status == 200) ++answered;
    worst = std::max(worst, took);
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  trickle.join();
  EXPECT_EQ(answered, asked);
  EXPECT_LT(worst, 5s) << "slowest /health: " << worst.count() << " ms";
  slow.clear();

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(ApiDefaultPort, EmptyPortListensOn8596) {
  testsupport::LogCapture logs;
  config::TsFlag flags;
  auto a = utils::api::New(base::DefaultEnv(), flags, "", nullptr);
  ASSERT_TRUE(a->TryListen());
  EXPECT_EQ(a->BoundPort(), kAgentPort);
  EXPECT_EQ(Request("127.0.0.1", kAgentPort, "GET", "/health").status, 200);
  EXPECT_EQ(Request("::1", kAgentPort, "GET", "/health").status, 200);
  EXPECT_TRUE(logs.Has("端口为空，使用默认端口"));
}

}  // namespace
