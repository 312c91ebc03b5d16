// The HTTP transport under the local API on real loopback sockets: both address families, exact
// routes for every method, the time limits of a whole request, size bounds, broken clients, the
// connection bound, and closing with requests in flight.
#include "utils/api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RawExchange;
using testsupport::Request;

class HttpServerTest : public ::testing::Test {
 protected:
  // The server goes first: its accept loop reports to endedWith_ as it ends.
  void TearDown() override { server_.reset(); }

  void Start(utils::api::ServerLimits limits = {}) {
    server_ = std::make_unique<utils::api::HttpServer>(limits);
    server_->Route("/ping", [this](const utils::api::HttpRequest& r, utils::api::HttpResponse& w) {
      ++calls_;
      w.SetContent(r.method + " " + r.remoteAddr + "\n", "text/plain");
    });
    server_->Route("/slow", [this](const utils::api::HttpRequest&, utils::api::HttpResponse& w) {
      ++calls_;
      std::this_thread::sleep_for(slowFor_);
      ++slowDone_;
      w.SetContent("done\n", "text/plain");
    });
    ASSERT_TRUE(server_->Listen("0"));
    server_->Serve([this](const base::Error& e) { endedWith_.set_value(e.Text()); });
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  bool PingWorks(const std::string& host = "127.0.0.1") {
    return Request(host, port_, "GET", "/ping", 5s).status == 200;
  }

  std::unique_ptr<utils::api::HttpServer> server_;
  int port_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<int> slowDone_{0};
  std::chrono::milliseconds slowFor_{0};
  std::promise<std::string> endedWith_;
};

TEST_F(HttpServerTest, ServesIPv4AndIPv6LoopbackOnOneSocket) {
  Start();
  auto v4 = Request("127.0.0.1", port_, "GET", "/ping");
  EXPECT_EQ(v4.status, 200);
  EXPECT_EQ(v4.body, "GET 127.0.0.1\n");  // not ::ffff:127.0.0.1
  auto v6 = Request("::1", port_, "GET", "/ping");
  EXPECT_EQ(v6.status, 200);
  EXPECT_EQ(v6.body, "GET ::1\n");
}

TEST_F(HttpServerTest, EveryMethodReachesTheExactPathAndOnlyIt) {
  Start();
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    auto a = Request("127.0.0.1", port_, method, "/ping");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, std::string(method) + " 127.0.0.1\n") << method;
  }
  auto head = Request("127.0.0.1", port_, "HEAD", "/ping");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  int before = calls_;
  for (const char* target : {"/ping/", "/", "/pin", "/PING", "/ping/x", "//ping", "/p.ng"}) {
    for (const char* method : {"GET", "POST"}) {
      auto a = Request("127.0.0.1", port_, method, target);
      EXPECT_EQ(a.status, 404) << method << " " << target;
      EXPECT_EQ(a.body, "") << target;
    }
  }
  EXPECT_EQ(calls_, before);
  EXPECT_EQ(Request("127.0.0.1", port_, "GET", "/ping?x=1").status, 200);  // the query is not the path
}

TEST_F(HttpServerTest, KeptAliveConnectionServesSeveralRequestsAndSkipsBodies) {
  Start();
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      c.Send("POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhelloGET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = c.ReadAnswer(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "POST 127.0.0.1\n");
  auto second = c.ReadAnswer(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET 127.0.0.1\n");
  EXPECT_EQ(second->headers["keep-alive"], "timeout=30, max=100");
}

// A client that waits for leave before sending its body (curl does for larger bodies) gets it at
// once, and a chunked body arrives whole.
TEST_F(HttpServerTest, BodyOnLeaveAndChunkedBodies) {
  Start();
  server_->Route("/echo", [](const utils::api::HttpRequest& r, utils::api::HttpResponse& w) {
    w.SetContent(r.body, "text/plain");
  });
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto leave = c.ReadAnswer(5s);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto echoed = c.ReadAnswer(5s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "hello");

  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = c.ReadAnswer(5s);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcde");
}

// A handler reads request headers whatever their letter case, and its own headers reach the wire in
// the order of their names ignoring case, as it spelled them; the server alone sets the length and
// the connection's headers, and a header value that would split the head never goes out.
TEST_F(HttpServerTest, HandlerHeadersGoOutInNameOrderAndConnectionHeadersAreTheServers) {
  Start();
  server_->Route("/headers", [](const utils::api::HttpRequest& r, utils::api::HttpResponse& w) {
    w.status = 201;
    w.SetHeader("X-b", "2");
    w.SetHeader("a-c", "1");
    w.SetHeader("content-length", "999");
    w.SetHeader("CONNECTION", "upgrade");
    w.SetHeader("keep-alive", "timeout=1");
    w.SetHeader("X-Split", "1\r\nInjected: 1");
    w.SetContent(r.Header("x-token") + "|" + r.Header("X-TOKEN") + "|" + r.target, "text/plain");
  });
  auto reply = RawExchange("127.0.0.1", port_,
                           "GET /headers?q=1 HTTP/1.1\r\nHost: t\r\nX-Token: t1\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_EQ(reply.data,
            "HTTP/1.1 201 Created\r\na-c: 1\r\nConnection: close\r\nContent-Length: 18\r\n"
            "Content-Type: text/plain\r\nX-b: 2\r\n\r\nt1|t1|/headers?q=1");
}

TEST_F(HttpServerTest, MalformedAndOversizedRequestsAreRefusedAndServingGoesOn) {
  Start();
  struct Case {
    std::string name, request;
    int status;  // -1: 400, or closed without an answer when the reset of a client still sending beats it
  };
  const std::string longHeaders = [] {
    std::string s = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; s.size() < (size_t{2} << 20); ++i)
      s += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return s + "\r\n";
  }();
  // A request with these transfer codings, then another one smuggled behind its body.
  auto withCodings = [](const std::string& codings) {
    return "POST /ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + codings +
           "\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
  };
  const std::string chunked = "POST /ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string manyTrailers = [] {
    std::string s;
    while (s.size() < 100000) s += "X-Trailer: t\r\n";
    return s;
  }();
  const std::vector<Case> cases = {
      {"long request line", "GET /ping?" + std::string(10000, 'q') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"header line over 8 KiB", "GET /ping HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 400},
      {"head over 1 MiB", longHeaders, -1},
      {"garbage bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"unknown version", "GET /ping HTTP/9.9\r\n\r\n", 400},
      {"unknown method", "BREW /ping HTTP/1.1\r\n\r\n", 400},
      {"body over the bound",
       "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 413},
      {"no request line", "\r\n\r\n", 400},
      // Two readers that take different lengths would see different requests in one stream.
      {"two lengths", "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunks",
       "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"length not a number", "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\nab", 400},
      {"header line without a colon", "GET /ping HTTP/1.1\r\nHost t\r\n\r\n", 400},
      // A body whose end is unknown: what follows must not be read as the next request.
      {"transfer coding gzip", withCodings("gzip"), 400},
      {"transfer coding identity", withCodings("identity"), 400},
      {"transfer coding xchunked", withCodings("xchunked"), 400},
      {"chunked before the last coding", withCodings("chunked, gzip"), 400},
      {"chunked twice", withCodings("chunked, chunked"), 400},
      // Past the head, each line has a header line's bound and all that waits the body's.
      {"chunk extension over 8 KiB", chunked + "1;" + std::string(20000, 'e'), 400},
      {"chunk size of endless zeros", chunked + std::string(20000, '0'), 400},
      {"trailer line over 8 KiB", chunked + "0\r\nX-Trailer: " + std::string(20000, 't'), 400},
      {"trailer over the body bound", chunked + "0\r\n" + manyTrailers, 413},
  };
  for (const auto& c : cases) {
    auto r = RawExchange("127.0.0.1", port_, c.request, 10s);
    EXPECT_TRUE(r.peerClosed) << c.name;
    EXPECT_LT(r.elapsed, 5s) << c.name;  // refused at once, not after the read limit
    auto a = testsupport::ParseAnswer(r.data);
    if (c.status == -1) {
      EXPECT_TRUE(!a || a->status == 400) << c.name;
    } else {
      EXPECT_EQ(a ? a->status : 0, c.status) << c.name;
    }
    EXPECT_TRUE(PingWorks()) << c.name;
  }
  EXPECT_EQ(calls_, static_cast<int>(cases.size()));  // only the pings reached a handler
}

// Once a request has begun, all of it must come within the head limit: a slot is not held for a
// body announced and never sent, nor for one trickled.
TEST_F(HttpServerTest, ReadAndHeadLimitsCoverTheWholeRequestNotEachRead) {
  struct Case {
    const char* name;
    utils::api::ServerLimits limits;
    std::string first;                      // sent at once
    std::function<std::string(int)> piece;  // then one piece every 200 ms ("": nothing more)
  };
  auto headerLine = [](int i) { return "X-Trickle: " + std::to_string(i) + "\r\n"; };
  const std::string withLength = "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n";
  const std::string chunked = "POST /ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const utils::api::ServerLimits headLimit{.readTimeout = 10s, .headTimeout = 1s};
  for (const Case& c :
       {Case{"read limit", {.readTimeout = 1s}, "GET /ping HTTP/1.1\r\n", headerLine},
        Case{"head limit", headLimit, "GET /ping HTTP/1.1\r\n", headerLine},
        Case{"body that never comes", headLimit, withLength, [](int) { return std::string(); }},
        Case{"body trickled", headLimit, withLength, [](int) { return std::string("x"); }},
        Case{"chunked body trickled", headLimit, chunked, [](int) { return std::string("1\r\nx\r\n"); }}}) {
    SCOPED_TRACE(c.name);
    Start(c.limits);
    RawConnection slow("127.0.0.1", port_);
    ASSERT_TRUE(slow.ok());
    auto start = std::chrono::steady_clock::now();
    slow.Send(c.first);
    // One piece every 200 ms would keep a per-read limit happy forever.
    bool cutOff = false;
    for (int i = 0; i < 20 && !cutOff; ++i) {
      std::this_thread::sleep_for(200ms);
      if (auto piece = c.piece(i); !piece.empty()) cutOff = !slow.Send(piece);
      cutOff = cutOff || slow.ReadUntilClosed(20ms).peerClosed;
    }
    auto r = slow.ReadUntilClosed(3s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(cutOff || r.peerClosed);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3500ms);
    EXPECT_EQ(calls_, 0);
    EXPECT_TRUE(PingWorks());
    server_.reset();
    calls_ = 0;
    endedWith_ = {};
  }
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionIsClosedAfterTheReadLimit) {
  Start({.readTimeout = 1s});
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.ReadAnswer(5s));
  auto r = c.ReadUntilClosed(5s);
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.data, "");
  EXPECT_GE(r.elapsed, 800ms);
  EXPECT_LT(r.elapsed, 2500ms);
}

TEST_F(HttpServerTest, AnswerOfAHandlerPastTheWriteLimitIsLostButTheHandlerFinishes) {
  slowFor_ = 1200ms;
  Start({.writeTimeout = 500ms});
  auto r = RawExchange("127.0.0.1", port_, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n", 10s);
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(slowDone_, 1);
}

TEST_F(HttpServerTest, SlowHandlersDoNotHoldUpOtherRequests) {
  slowFor_ = 1500ms;
  Start();
  std::vector<std::future<testsupport::HttpAnswer>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return Request("127.0.0.1", port_, "GET", "/slow"); }));
  }
  while (calls_ < 4) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(PingWorks());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(slowDone_, 0);
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

TEST_F(HttpServerTest, SilentOrTricklingConnectionsAtTheBoundMakeRoomForNewOnes) {
  struct Case {
    const char* name;
    std::string sent;  // what each of them sends before falling quiet
    std::chrono::milliseconds within;
  };
  for (const Case& c : {Case{"silent", "", 8s}, Case{"trickling a head", "GET /ping HTTP/1.1\r\n", 3s}}) {
    SCOPED_TRACE(c.name);
    Start({.readTimeout = 10s, .headTimeout = 10s, .maxConnections = 4});
    std::vector<std::unique_ptr<RawConnection>> quiet;
    for (int i = 0; i < 12; ++i) {
      quiet.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
      if (!c.sent.empty()) {
        ASSERT_TRUE(quiet.back()->Send(c.sent));
      }
    }
    std::this_thread::sleep_for(300ms);
    // Not after the 10 s limits of the quiet ones: the longest idle ones, or the heads that have
    // been going longest, go.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PingWorks());
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_LE(server_->openConnections(), 4u);
    size_t cut = 0;
    for (auto& q : quiet) cut += q->ReadUntilClosed(200ms).peerClosed ? 1 : 0;
    EXPECT_GE(cut, 8u);
    EXPECT_EQ(calls_, 1);
    server_.reset();
    calls_ = 0;
    endedWith_ = {};
  }
}

// As many descriptors as the hard limit allows; how many of them a test may spend on clients.
size_t SpareDescriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur > 400 ? static_cast<size_t>(rl.rlim_cur) - 400 : 0;
}

// Crowds that take connections and never complete a request, with the API's own limits: /ping is
// answered promptly all along. Waiting connections cost no thread and make room at once, and a
// request whose body does not come can be cut like a head that does not.
TEST_F(HttpServerTest, CrowdsHoldingConnectionsNeverKeepARequestOut) {
  const size_t many = std::min<size_t>(3000, SpareDescriptors());
  ASSERT_GE(many, 600u) << "too few descriptors for the crowd";
  struct Case {
    const char* name;
    size_t count;
    std::string sent;  // by each of the crowd, once connected
    int perSecond;     // 0: all at once, then /ping
  };
  for (const Case& c :
       {Case{"bodies that never come", 200, "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", 0},
        Case{"silent connections held", many, "", 0}, Case{"new silent connections, 1000 a second", many, "", 1000}}) {
    SCOPED_TRACE(c.name);
    Start();
    std::vector<std::unique_ptr<RawConnection>> crowd;
    crowd.reserve(c.count);
    auto join = [&] {
      crowd.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
      if (!c.sent.empty()) crowd.back()->Send(c.sent);
    };
    std::atomic<int> asked{0}, answered{0};
    std::atomic<int64_t> slowestMs{0};
    auto ping = [&] {
      auto start = std::chrono::steady_clock::now();
      ++asked;
      if (PingWorks()) ++answered;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (ms > slowestMs) slowestMs = ms;
    };
    if (c.perSecond == 0) {
      for (size_t i = 0; i < c.count; ++i) join();
      std::this_thread::sleep_for(200ms);
      for (int i = 0; i < 3; ++i) ping();
    } else {
      std::atomic<bool> done{false};
      std::thread pinger([&] {
        std::this_thread::sleep_for(500ms);
        while (!done) {
          ping();
          std::this_thread::sleep_for(250ms);
        }
      });
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < c.count; ++i) {
        join();
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / c.perSecond) * (i + 1));
      }
      done = true;
      pinger.join();
    }
    EXPECT_GE(asked, 3);
    EXPECT_EQ(answered, asked);
    EXPECT_LT(slowestMs, 3000);  // 1 s on an idle machine; in the field this took 7 to 30 s
    EXPECT_LE(server_->openConnections(), 128u);
    crowd.clear();
    server_.reset();
    calls_ = 0;
    endedWith_ = {};
  }
}

// What requests in progress hold in memory, heads and bodies, counts against one budget shared by
// every connection: the request that would pass it is refused with 503 at once, the others go on,
// and what a request held comes back when it ends.
TEST_F(HttpServerTest, RequestsInProgressShareOneMemoryBudget) {
  const std::string bigHead = [] {
    std::string s = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    while (s.size() < 100'000) s += "X-Filler: " + std::string(990, 'a') + "\r\n";
    return s;  // unfinished: no blank line
  }();
  const std::string bigBody =
      "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'x');
  const size_t budget = 800 << 10;  // room for two of either, not three
  for (const auto& [name, sent] : {std::pair{"heads", bigHead}, std::pair{"bodies", bigBody}}) {
    SCOPED_TRACE(name);
    Start({.maxBodyBytes = 400'000, .memoryBudgetBytes = budget});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
      ASSERT_TRUE(held.back()->Send(sent));
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(server_->bufferedBytes(), budget / 2);
    auto third = RawExchange("127.0.0.1", port_, sent, 5s);
    EXPECT_TRUE(third.peerClosed);
    EXPECT_LT(third.elapsed, 2s);  // at once, not after the head limit
    auto refusal = testsupport::ParseAnswer(third.data);
    EXPECT_EQ(refusal ? refusal->status : 0, 503);
    EXPECT_EQ(refusal ? refusal->headers["connection"] : "", "close");
    EXPECT_LE(server_->bufferedBytes(), budget);
    for (auto& h : held) {
      auto r = h->ReadUntilClosed(100ms);
      EXPECT_FALSE(r.peerClosed);  // still being received
      EXPECT_EQ(r.data, "");
    }
    held.clear();
    for (int i = 0; i < 200 && server_->bufferedBytes() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->bufferedBytes(), 0u);
    EXPECT_TRUE(PingWorks());
    server_.reset();
    calls_ = 0;
    endedWith_ = {};
  }
}

TEST_F(HttpServerTest, KeptAliveConnectionDoneForNowMakesRoom) {
  Start({.readTimeout = 10s, .maxConnections = 2});
  RawConnection keptAlive("127.0.0.1", port_);
  ASSERT_TRUE(keptAlive.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(keptAlive.ReadAnswer(5s));
  RawConnection busy("127.0.0.1", port_);
  ASSERT_TRUE(busy.Send("GET /ping HTTP/1.1\r\n"));  // in the middle of a request
  std::this_thread::sleep_for(600ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PingWorks());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(keptAlive.ReadUntilClosed(2s).peerClosed);
  ASSERT_TRUE(busy.Send("Host: t\r\n\r\n"));
  auto a = busy.ReadAnswer(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(HttpServerTest, ConnectionsHandlingARequestAreNotCutForNewOnes) {
  slowFor_ = 1500ms;
  Start({.readTimeout = 10s, .maxConnections = 2});
  auto a = std::async(std::launch::async, [this] { return Request("127.0.0.1", port_, "GET", "/slow", 10s); });
  auto b = std::async(std::launch::async, [this] { return Request("127.0.0.1", port_, "GET", "/slow", 10s); });
  while (calls_ < 2) std::this_thread::sleep_for(5ms);
  auto third = std::async(std::launch::async, [this] { return Request("127.0.0.1", port_, "GET", "/ping", 10s); });
  EXPECT_EQ(third.wait_for(700ms), std::future_status::timeout);  // waits its turn
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  ASSERT_EQ(third.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(third.get().status, 200);
}

TEST_F(HttpServerTest, ManyConcurrentClientsAreAllAnswered) {
  Start();
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(
        std::async(std::launch::async, [this] { return Request("127.0.0.1", port_, "GET", "/ping").status; }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 200);
}

TEST_F(HttpServerTest, CloseDropsOpenConnectionsAtOnceAndHandlersRunToTheirEnd) {
  slowFor_ = 1500ms;
  Start();
  auto inFlight = std::async(std::launch::async, [this] {
    return RawExchange("127.0.0.1", port_, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n", 10s);
  });
  RawConnection idle("127.0.0.1", port_);
  while (calls_ < 1) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  server_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  auto ended = endedWith_.get_future();
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "http: Server closed");

  auto r = inFlight.get();
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.data, "");
  EXPECT_LT(r.elapsed, 1200ms);  // cut off, not answered after the handler
  EXPECT_TRUE(idle.ReadUntilClosed(1s).peerClosed);
  EXPECT_FALSE(RawConnection("127.0.0.1", port_).ok());  // nobody listens any more
  EXPECT_FALSE(server_->Listen("0"));                    // and nobody will

  server_.reset();  // waits for the handler
  EXPECT_EQ(slowDone_, 1);
}

// A socket bound to `ip` (an IPv4 or IPv6 literal) on `port`, listening; closed at destruction.
struct Holder {
  int fd = -1;
  Holder(const std::string& ip, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    bool v6 = ip.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      len = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(HttpServer, ListenReportsTheErrnoAndMayBeRepeated) {
  int port;
  {
    utils::api::HttpServer probe;
    ASSERT_TRUE(probe.Listen("0"));
    port = probe.port();
  }
  // Whichever address of the port another socket holds, the port is in use for us.
  for (const char* ip : {"0.0.0.0", "127.0.0.1", "::1", "::"}) {
    utils::api::HttpServer server;
    {
      Holder holder(ip, port);
      ASSERT_GE(holder.fd, 0) << ip;
      auto st = server.Listen(std::to_string(port));
      ASSERT_FALSE(st) << ip;
      EXPECT_EQ(st.error().Errno(), EADDRINUSE) << ip;
      EXPECT_EQ(st.error().Text(), "listen tcp :" + std::to_string(port) + ": bind: Address already in use");
    }
    EXPECT_TRUE(server.Listen(std::to_string(port))) << ip;
    EXPECT_EQ(server.port(), port);
  }
}

TEST(HttpServer, PortsThatAreNotNumbersAreRefused) {
  utils::api::HttpServer server;
  for (const char* port : {"abc", "65536", "-1", "80a", " 80", "123456"}) {
    auto st = server.Listen(port);
    ASSERT_FALSE(st) << port;
    EXPECT_EQ(st.error().Text(), std::string("listen tcp :") + port + ": invalid port");
    EXPECT_EQ(st.error().Errno(), 0);
  }
}

// Whether a TCP connection to `ip`:`port` is accepted (a listener there), refused or unreachable.
bool Connects(const std::string& ip, int port) {
  testsupport::RawReply r = testsupport::RawExchange(ip, port, "", 500ms);
  return r.connected;
}

TEST(HttpServer, ListensOnOneAddressWhenGivenOne) {
  struct Case {
    std::string host;
    std::vector<std::string> reachable, refused;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"::1", {"::1"}, {"127.0.0.1"}},
      {"[::1]", {"::1"}, {"127.0.0.1"}},
      {"", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
  };
  for (const Case& c : cases) {
    utils::api::HttpServer server;
    ASSERT_TRUE(server.Listen("0", c.host)) << c.host;
    server.Serve([](const base::Error&) {});
    for (const std::string& ip : c.reachable) EXPECT_TRUE(Connects(ip, server.port())) << c.host << " via " << ip;
    for (const std::string& ip : c.refused) EXPECT_FALSE(Connects(ip, server.port())) << c.host << " via " << ip;
    server.Close();
  }
}

TEST(HttpServer, ListenAddressesThatAreNotNumericAreRefused) {
  utils::api::HttpServer server;
  for (const char* host : {"localhost", "127.0.0.1:80", "1.2.3", "[::1"}) {
    auto st = server.Listen("0", host);
    ASSERT_FALSE(st) << host;
    EXPECT_NE(st.error().Text().find("not a numeric IP address"), std::string::npos) << st.error().Text();
  }
}

}  // namespace
