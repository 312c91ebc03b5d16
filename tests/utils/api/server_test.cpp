// The local control API on real sockets: both routes with their exact answers and log records, the
// update request against a manifest server on loopback with a recording update handler, the device
// id filled in from the workspace "id" file, listening failures and stopping with an update running.
#include "utils/api/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "config/flags.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "utils/rconf/jwt.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Request;

// The manifest lists two apps and one tool. RecordingHandler copies just the AppIDs of Apps, so a
// run with this reply is recorded as {"agent", "old"} and "t" does not appear. "old" carries no
// status field and is still expected in that list.
const std::string kGoodReply =
    R"({"code":200,"message":"ok","success":true,"data":{"id":7,"url":{"apps":[{"appId":"agent","status":true},{"appId":"old"}],"tools":[{"appId":"t"}]}}})";
// The refusal sits in the JSON body alone: the manifest route sets no HTTP status, so httplib
// sends it with 200. Its message comes back in the expected cause, behind the prefix "配置获取失败: ".
const std::string kRefusedReply = R"({"code":403,"message":"设备未授权","success":false})";

// Records every manifest it is given; can hold a run until released and fail on request.
class RecordingHandler : public utils::api::UpdateHandler {
 public:
  // Records the app ids and counts the entry before it blocks, so a test can inspect a run that is
  // still held. The failure text is looked at after the hold ends, which means FailWith also takes
  // effect on a run already waiting.
  base::Status ProcessUpdate(const base::Context& ctx, std::shared_ptr<const utils::rconf::Config> cfg) override {
    std::unique_lock lock(mu_);
    if (ctx.Cancelled()) cancelledSeen_ = true;
    std::vector<std::string> ids;
    for (const auto& app : cfg->Apps) ids.push_back(app.AppID);
    runs_.push_back(ids);
    // Raised under the same lock as the push to runs_, so once WaitEntered(1) returns true, runs()
    // already contains that run.
    ++entered_;
    cv_.notify_all();
    // Waiting gives up mu_, which lets Release, FailWith and runs() be called during a held run.
    // With hold_ false the predicate is true at once and the run passes straight through.
    cv_.wait(lock, [this] { return !hold_; });
    // Counted before the result is chosen, so a run that fails counts as finished too.
    ++finished_;
    cv_.notify_all();
    if (failWith_) return base::Fail(*failWith_);
    return {};
  }

  // Call it before sending the request that is to be held; a run already past its wait is not
  // stopped. No notification is needed, since setting hold_ cannot make a waiter's condition true.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The text stays set: each later run of this handler fails with it as well.
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(text);
  }
  // n is a total since the handler was constructed, not since the last call. The result is false
  // when the limit passes first.
  bool WaitEntered(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }
  // With a limit of 0ms this is a plain check of the present count, which is how a test shows that
  // a held run has not ended.
  bool WaitFinished(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= n; });
  }
  bool cancelledSeen() {
    std::lock_guard lock(mu_);
    return cancelledSeen_;
  }
  // Returns a copy made under the lock, so the caller can compare it while server threads go on
  // recording.
  std::vector<std::vector<std::string>> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool cancelledSeen_ = false;
  std::optional<std::string> failWith_;
  int entered_ = 0, finished_ = 0;
  std::vector<std::vector<std::string>> runs_;
};

// SetUp prepares the manifest server and the flags but does not start the API. Each test calls
// StartApi itself, after it has changed flags_, the id file or the handler as it needs.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host information is a shared cache that outlives one test, so its earlier value is kept
    // for TearDown before the fixed ARM Linux host replaces it.
    savedHost_ = config::HostCache().Host();
    testsupport::SetArmLinuxHost();
    env_.Set(utils::rconf::kSigningKeyEnv, "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15");

    // Runs on a thread of the manifest server, hence the lock. reply_ is read anew for each fetch,
    // so a call to Reply changes the answer from the next fetch on, without a restart.
    manifest_.server().Get("/api/v1/download/url", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seenDeviceIDs_.push_back(req.get_param_value("deviceID"));
      res.set_content(reply_, "application/json");
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // manifest server that did not start.
    ASSERT_TRUE(manifest_.Start());
    flags_.Workspace = ws_.path();
    flags_.Domain = manifest_.BaseUrl();
    flags_.UrlPath = "/api/v1/download/url";
    flags_.DeviceSN = "SN-0001";
    flags_.SetDeviceID("dev-42");
  }

  void TearDown() override {
    // The API goes first because its update requests fetch from manifest_ and read flags_. The
    // manifest server is stopped next, while the members its route uses through this still exist.
    api_.reset();
    manifest_.Stop();
    // If the cache held no host before the test, an empty std::any is put back in its place.
    if (savedHost_) config::HostCache().Set("host", *savedHost_);
    else config::HostCache().Set("host", std::any());
  }

  // Port "0" lets the system choose a free port, so the real number has to be read back with
  // BoundPort after listening. Requests made through Get depend on port_ being set here.
  void StartApi(std::shared_ptr<utils::api::UpdateHandler> handler) {
    api_ = utils::api::New(base::DefaultEnv(), flags_, "0", std::move(handler));
    ASSERT_TRUE(api_->TryListen());
    port_ = api_->BoundPort();
  }

  // The limit is long because tests keep update requests open on purpose while the handler is
  // held.
  testsupport::HttpAnswer Get(const std::string& target, const std::string& host = "127.0.0.1") {
    return Request(host, port_, "GET", target, 20s);
  }

  std::vector<std::string> SeenDeviceIDs() {
    std::lock_guard lock(mu_);
    return seenDeviceIDs_;
  }
  // Until `n` update requests have been received (each is logged on arrival).
  bool WaitForRequests(size_t n) {
    // Polls the captured log for up to 10 seconds, in steps of 20 ms. The log is the place to
    // count requests, because one that joins a running update causes neither a fetch nor a handler
    // call. Records dropped by logs_.Clear() no longer count.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (logs_.WithMsg("收到更新请求").size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Reply(std::string body) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
  }

  // Debug level is required: "收到更新请求", which WaitForRequests counts, is a DEBUG record. Being
  // declared first, the capture is destroyed after the other fixture members.
  testsupport::LogCapture logs_{utils::slog::Level::Debug};
  testsupport::TempDir ws_;
  testsupport::ScopedEnv env_;
  testsupport::LoopbackServer manifest_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  config::TsFlag flags_;  // outlives api_, whose update requests read it
  std::unique_ptr<utils::api::Api> api_;
  int port_ = 0;

 private:
  // Guards reply_ and seenDeviceIDs_, which the test thread and the manifest server's threads
  // share.
  std::mutex mu_;
  std::string reply_ = kGoodReply;
  std::vector<std::string> seenDeviceIDs_;
  std::optional<utils::s_sys::HostInfoStat> savedHost_;
};

TEST_F(ApiTest, HealthAnswersTheConstantBody) {
  StartApi(handler_);
  auto a = Get("/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.body, "{\"success\":true,\"message\":\"服务正常运行\"}\n");
  auto listening = logs_.WithMsg("HTTP服务器监听成功");
  ASSERT_EQ(listening.size(), 1u);
  // The record shows the address as configured, ":0", and not the port the system picked.
  EXPECT_EQ(listening[0]["addr"], ":0");
}

TEST_F(ApiTest, BothRoutesRefuseEveryMethodButGet) {
  StartApi(handler_);
  const std::string refused = "{\"success\":false,\"message\":\"请求失败\",\"error\":\"只支持GET方法\"}\n";
  for (const char* path : {"/api/update", "/health"}) {
    for (const char* method : {"POST", "HEAD", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
      auto a = Request("127.0.0.1", port_, method, path);
      EXPECT_EQ(a.status, 405) << method << " " << path;
      EXPECT_EQ(a.headers["content-type"], "application/json") << method << " " << path;
      // A HEAD answer has the same status and content type but must not carry a body.
      EXPECT_EQ(a.body, std::string(method) == "HEAD" ? "" : refused) << method << " " << path;
    }
  }
  // A refused method must have no effect: neither the handler nor the manifest server was reached.
  EXPECT_TRUE(handler_->runs().empty());
  EXPECT_TRUE(SeenDeviceIDs().empty());
}

TEST_F(ApiTest, OtherPathsGetThePlainNotFound) {
  StartApi(handler_);
  // Paths match exactly and by letter case: a trailing slash, a shorter prefix, a longer path and
  // upper case all miss the routes.
  for (const char* target : {"/api/update/", "/", "/health/", "/api", "/API/UPDATE", "/api/update/x"}) {
    auto a = Get(target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "") << target;
    EXPECT_NE(a.headers["content-type"], "application/json") << target;
  }
  EXPECT_TRUE(SeenDeviceIDs().empty());
}

// Every byte of the answers, head included: header names, their order and letter case, and the
// connection headers. A client may depend on any of them.
TEST_F(ApiTest, AnswersAreExactlyTheseBytes) {
  StartApi(handler_);  // no status provider: "/status" answers 500
  const std::string health = "{\"success\":true,\"message\":\"服务正常运行\"}\n";
  const std::string refused = "{\"success\":false,\"message\":\"请求失败\",\"error\":\"只支持GET方法\"}\n";
  const std::string noStatus = "{\"success\":false,\"message\":\"请求失败\",\"error\":\"状态信息不可用\"}\n";
  // Content-Length is the size of the full body even when sendBody is false, as a HEAD answer
  // announces the length it leaves out. size() counts UTF-8 bytes, not characters: the six Chinese
  // characters in health take 18 bytes, and with the ASCII around them and the final newline the
  // body is 48 bytes long.
  auto json = [](const std::string& statusLine, const std::string& body, bool sendBody = true) {
    return statusLine + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + (sendBody ? body : "");
  };
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", json("HTTP/1.1 200 OK", health)},
      {"GET /health HTTP/1.0\r\n\r\n", json("HTTP/1.1 200 OK", health)},
      {"POST /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       json("HTTP/1.1 405 Method Not Allowed", refused)},
      {"HEAD /api/update HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       json("HTTP/1.1 405 Method Not Allowed", refused, false)},
      {"GET /status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       json("HTTP/1.1 500 Internal Server Error", noStatus)},
      {"GET /nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // Kept alive: the first answer says for how long and for how many requests.
      {"GET /health HTTP/1.1\r\nHost: t\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(health.size()) +
           "\r\nContent-Type: application/json\r\nKeep-Alive: timeout=30, max=100\r\n\r\n" + health +
           "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  // Each case ends with "Connection: close" or uses HTTP/1.0, so the server is expected to close
  // the connection after the last answer. The two requests of the kept-alive case travel in one
  // send and must be answered in order.
  for (const auto& c : cases) {
    auto reply = testsupport::RawExchange("127.0.0.1", port_, c.request, 10s);
    EXPECT_TRUE(reply.peerClosed) << c.request;
    EXPECT_EQ(reply.data, c.answer) << c.request;
  }
}

TEST_F(ApiTest, UpdateFetchesTheManifestAndHandsItToTheHandler) {
  StartApi(handler_);
  auto a = Get("/api/update");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.body, "{\"success\":true,\"message\":\"更新成功\"}\n");
  EXPECT_EQ(handler_->runs(), (std::vector<std::vector<std::string>>{{"agent", "old"}}));
  EXPECT_EQ(SeenDeviceIDs(), std::vector<std::string>{"dev-42"});
  auto received = logs_.WithMsg("收到更新请求");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["level"], "DEBUG");
  // The client's port differs from run to run, so the check covers the address and the colon
  // alone.
  EXPECT_TRUE(received[0]["remote_addr"].get<std::string>().starts_with("127.0.0.1:")) << received[0];
  EXPECT_FALSE(logs_.Has("从文件读取到设备ID"));  // the id was already known
}

TEST_F(ApiTest, FailedUpdatesAnswer500WithTheCause) {
  struct Case {
    std::string name, reply;
    std::optional<std::string> handlerFails;
    bool withHandler;
    std::string log, cause;  // the error record and its "error"; the answer says log + ": " + cause
    // Expected handler calls: 0 when the fetch already failed or no handler was given, 1 when the
    // handler itself failed.
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"fetch refused", kRefusedReply, std::nullopt, true, "获取配置失败", "配置获取失败: 设备未授权", 0},
      {"apply failed", kGoodReply, "写入文件失败: 磁盘已满", true, "更新失败", "写入文件失败: 磁盘已满", 1},
      {"no update handler", kGoodReply, std::nullopt, false, "更新失败", "更新管理器未就绪", 0},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<RecordingHandler>();
    if (c.handlerFails) handler->FailWith(*c.handlerFails);
    Reply(c.reply);
    logs_.Clear();
    // Without a handler the API gets a null pointer. The local handler still exists then, so its
    // run count can be checked as 0.
    StartApi(c.withHandler ? handler : nullptr);
    auto a = Get("/api/update");
    EXPECT_EQ(a.status, 500) << c.name;
    EXPECT_EQ(a.headers["content-type"], "application/json") << c.name;
    // The client sees the log message and the cause joined, for example "更新失败: 写入文件失败: 磁盘已满",
    // while the log record keeps the cause by itself in "error".
    EXPECT_EQ(a.body, "{\"success\":false,\"message\":\"请求失败\",\"error\":\"" + c.log + ": " + c.cause + "\"}\n")
        << c.name;
    EXPECT_EQ(handler->runs().size(), c.runs) << c.name;
    auto records = logs_.WithMsg(c.log);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["error"], c.cause);
    api_.reset();
  }
}

TEST_F(ApiTest, EmptyDeviceIdIsFilledFromTheIdFileAndUsedByLaterFetches) {
  // Replaces the "dev-42" from SetUp; with a known id the file would not be consulted.
  flags_.SetDeviceID("");
  ws_.Write("id", "  dev-77\n");
  StartApi(handler_);
  EXPECT_EQ(Get("/api/update").status, 200);
  // The blanks and the newline around the id in the file are gone, and the id is stored in the
  // shared flags, where the second update finds it.
  EXPECT_EQ(flags_.DeviceID(), "dev-77");
  ws_.Write("id", "other\n");  // read once: a known id is not read again
  EXPECT_EQ(Get("/api/update").status, 200);
  EXPECT_EQ(SeenDeviceIDs(), (std::vector<std::string>{"dev-77", "dev-77"}));
  auto filled = logs_.WithMsg("从文件读取到设备ID");
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0]["level"], "DEBUG");
  // The log shows a masked id: "dev-77" keeps its first two and last two characters with four
  // stars between.
  EXPECT_EQ(filled[0]["id"], "de****77");
}

TEST_F(ApiTest, MissingIdFileLeavesTheDeviceIdEmptyWithoutAMessage) {
  flags_.SetDeviceID("");
  StartApi(handler_);
  EXPECT_EQ(Get("/api/update").status, 200);
  EXPECT_EQ(flags_.DeviceID(), "");
  // One entry proves that the fetch went ahead without an id. httplib returns "" for an empty
  // parameter and for an absent one alike.
  EXPECT_EQ(SeenDeviceIDs(), std::vector<std::string>{""});
  EXPECT_FALSE(logs_.Has("从文件读取到设备ID"));
}

TEST_F(ApiTest, ServesIPv6Loopback) {
  StartApi(handler_);
  // The same port answers on ::1 and, in the other tests, on 127.0.0.1. This test needs a host
  // with IPv6 loopback.
  EXPECT_EQ(Get("/health", "::1").status, 200);
  EXPECT_EQ(Get("/api/update", "::1").status, 200);
  auto received = logs_.WithMsg("收到更新请求");
  ASSERT_EQ(received.size(), 1u);
  // IPv6 addresses are logged in brackets, which keeps the port separable from the colons of the
  // address.
  EXPECT_TRUE(received[0]["remote_addr"].get<std::string>().starts_with("[::1]:")) << received[0];
}

TEST_F(ApiTest, RunningUpdatesDoNotHoldUpHealth) {
  handler_->Hold();
  StartApi(handler_);
  std::vector<std::future<testsupport::HttpAnswer>> updates;
  // std::launch::async is essential: a deferred task would not send its request until get(), and
  // WaitEntered would time out.
  for (int i = 0; i < 3; ++i) updates.push_back(std::async(std::launch::async, [this] { return Get("/api/update"); }));
  ASSERT_TRUE(handler_->WaitEntered(1, 10s));  // three requests at once, sharing one run
  ASSERT_TRUE(WaitForRequests(3));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  handler_->Release();
  for (auto& u : updates) EXPECT_EQ(u.get().status, 200);
}

// Requests that arrive while a run is in flight share it: one fetch, one run, and every request gets
// that run's answer. The next request after it starts a run of its own.
TEST_F(ApiTest, ConcurrentUpdatesShareTheRunInFlight) {
  handler_->Hold();
  handler_->FailWith("磁盘已满");
  StartApi(handler_);
  std::vector<std::future<testsupport::HttpAnswer>> updates;
  for (int i = 0; i < 10; ++i) updates.push_back(std::async(std::launch::async, [this] { return Get("/api/update"); }));
  ASSERT_TRUE(handler_->WaitEntered(1, 10s));
  // All ten must have arrived before the release. A request coming after the run ended would start
  // a second one, and the counts of 1 below would no longer hold.
  ASSERT_TRUE(WaitForRequests(10));
  handler_->Release();
  for (auto& u : updates) {
    auto answer = u.get();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "{\"success\":false,\"message\":\"请求失败\",\"error\":\"更新失败: 磁盘已满\"}\n");
  }
  EXPECT_EQ(SeenDeviceIDs().size(), 1u);
  EXPECT_EQ(handler_->runs().size(), 1u);
  // The failure is logged once for the run, not once for each of the ten requests.
  EXPECT_EQ(logs_.WithMsg("更新失败").size(), 1u);

  // The handler is still set to fail with "磁盘已满", so an answer naming the refused fetch shows that
  // this request began a new run and did not reuse the old result.
  Reply(kRefusedReply);
  auto next = Get("/api/update");
  EXPECT_EQ(next.status, 500);
  EXPECT_NE(next.body.find("配置获取失败: 设备未授权"), std::string::npos) << next.body;
  EXPECT_EQ(SeenDeviceIDs().size(), 2u);
}

// Another task (the periodic synchronisation) joins the run in flight and gets its outcome; with no
// run in flight it gets nothing, also once the API is gone.
TEST_F(ApiTest, AnotherTaskJoinsTheRunInFlight) {
  StartApi(handler_);
  // The callable is taken before any run exists and looks for one each time it is called, so the
  // same object serves all three situations in this test.
  auto join = api_->JoinRunInFlight();
  EXPECT_FALSE(join().has_value());

  handler_->Hold();
  handler_->FailWith("磁盘已满");
  auto update = std::async(std::launch::async, [this] { return Get("/api/update"); });
  ASSERT_TRUE(handler_->WaitEntered(1, 10s));
  auto joined = std::async(std::launch::async, join);
  // The join must block while the handler is held; still being unready after 200 ms shows that it
  // did not return early.
  EXPECT_EQ(joined.wait_for(200ms), std::future_status::timeout);
  handler_->Release();
  auto outcome = joined.get();
  // Two levels to read: an empty optional means there was no run to join, while a value holds the
  // status of the run, here a failure.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().Text(), "更新失败: 磁盘已满");
  EXPECT_EQ(update.get().status, 500);
  EXPECT_EQ(handler_->runs().size(), 1u);

  api_->Stop();
  api_.reset();
  // join outlives the API object it came from and must still be callable, answering with nothing.
  EXPECT_FALSE(join().has_value());
}

TEST_F(ApiTest, StopReturnsAtOnceWhileAnUpdateRuns) {
  handler_->Hold();
  StartApi(handler_);
  auto update = std::async(std::launch::async, [this] {
    // The request does not ask for the connection to be closed, and the handler is held, so the
    // close seen below comes from Stop.
    return testsupport::RawExchange("127.0.0.1", port_, "GET /api/update HTTP/1.1\r\nHost: t\r\n\r\n", 10s);
  });
  ASSERT_TRUE(handler_->WaitEntered(1, 10s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(api_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  auto r = update.get();  // cut off without an answer while the run goes on
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.data, "");
  EXPECT_FALSE(handler_->WaitFinished(1, 0ms));
  EXPECT_FALSE(testsupport::RawConnection("127.0.0.1", port_).ok());

  handler_->Release();
  EXPECT_TRUE(handler_->WaitFinished(1, 10s));
  EXPECT_FALSE(handler_->cancelledSeen());  // stopping the server does not cancel the run
  auto stopped = logs_.WithMsg("HTTP服务器停止");
  auto ended = logs_.WithMsg("HTTP服务器 Serve 结束");
  // Stopping leaves two records, one for the stop and one for the end of serving. The latter is
  // INFO with "http: Server closed", which separates an intended stop from a serving error.
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["level"], "INFO");
  EXPECT_EQ(ended[0]["error"], "http: Server closed");
  EXPECT_FALSE(logs_.Has("HTTP服务器运行出错"));
  EXPECT_FALSE(api_->TryListen());  // a closed server is not started again
}

TEST_F(ApiTest, PortInUseIsLoggedWithItsHintAndListeningMayBeRetried) {
  // A second API on a system-chosen port gives a port number that is certain to be taken. It needs
  // no handler, as no update is sent to it.
  auto holder = utils::api::New(base::DefaultEnv(), flags_, "0", nullptr);
  ASSERT_TRUE(holder->TryListen());
  const std::string port = std::to_string(holder->BoundPort());
  // Drops the holder's own "HTTP服务器监听成功" record, which would otherwise make the check for its
  // absence fail.
  logs_.Clear();
  api_ = utils::api::New(base::DefaultEnv(), flags_, port, handler_);
  auto st = api_->TryListen();
  ASSERT_FALSE(st);
  // The errno stays readable through the wrapped error, although the text now starts with the
  // listen address.
  EXPECT_EQ(st.error().Errno(), EADDRINUSE);
  auto inUse = logs_.WithMsg("端口已被占用");
  ASSERT_EQ(inUse.size(), 1u);
  EXPECT_EQ(inUse[0]["level"], "ERROR");
  EXPECT_EQ(inUse[0]["addr"], ":" + port);
  EXPECT_EQ(inUse[0]["error"], "listen tcp :" + port + ": bind: Address already in use");
  EXPECT_EQ(inUse[0]["hint"], "使用 netstat/ss 排查占用进程");
  EXPECT_FALSE(logs_.Has("HTTP服务器监听成功"));

  // Once the holder frees the port, the same api_ object can listen. A failed attempt does not use
  // the object up, unlike a Stop.
  ASSERT_TRUE(holder->Stop());
  ASSERT_TRUE(api_->TryListen());
  port_ = api_->BoundPort();
  EXPECT_EQ(Get("/health").status, 200);
}

TEST(ApiNew, EmptyPortBecomesTheDefaultWithAWarning) {
  testsupport::LogCapture logs;
  config::TsFlag flags;
  auto a = utils::api::New(base::DefaultEnv(), flags, "", nullptr);
  EXPECT_EQ(a->Addr(), ":8596");
  auto warned = logs.WithMsg("端口为空，使用默认端口");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["default_port"], "8596");
  logs.Clear();
  EXPECT_EQ(utils::api::New(base::DefaultEnv(), flags, "9000", nullptr)->Addr(), ":9000");
  EXPECT_TRUE(logs.Records().empty());  // New neither listens nor logs otherwise
}

TEST(ClassifyListenError, NamesPermissionAndPortInUseWithHints) {
  struct Case {
    base::Error err;
    std::string msg, hint;
  };
  // The first two cases are recognised by errno, EACCES and EADDRINUSE, beneath the wrapping.
  // Another errno such as EMFILE, or an error built from text alone, falls back to the general
  // message without a hint.
  const std::vector<Case> cases = {
      {base::Error::Wrap("listen tcp :80", base::Error::FromErrno(EACCES, "bind")), "权限不足无法监听端口",
       "使用高权限或更换>1024端口"},
      {base::Error::Wrap("listen tcp :80", base::Error::FromErrno(EADDRINUSE, "bind")), "端口已被占用",
       "使用 netstat/ss 排查占用进程"},
      {base::Error::Wrap("listen tcp :80", base::Error::FromErrno(EMFILE, "socket")), "监听端口失败", ""},
      {base::Error("listen tcp :x: invalid port"), "监听端口失败", ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so exactly one record can be expected and earlier cases do not
    // add to it.
    testsupport::LogCapture logs;
    utils::api::classifyListenError(c.err, ":80");
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["msg"], c.msg);
    EXPECT_EQ(records[0]["addr"], ":80");
    EXPECT_EQ(records[0]["error"], c.err.Text());
    // Where there is no hint the key itself must be absent; an empty "hint" would fail here.
    EXPECT_EQ(records[0].contains("hint"), !c.hint.empty());
    if (!c.hint.empty()) {
      EXPECT_EQ(records[0]["hint"], c.hint);
    }
  }
}

}  // namespace
