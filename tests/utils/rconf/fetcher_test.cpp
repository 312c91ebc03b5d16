// Fetch against real HTTP(S) servers on loopback: replies, query, device token, redirects, gzip,
// stalls, oversized bodies and certificate checks, with the exact log records.
#include "utils/rconf/fetcher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "base/http.h"
#include "config/flags.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/jwt_verify.h"
#include "support/limits_env.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"
#include "support/test_host.h"
#include "utils/rconf/jwt.h"

namespace {

constexpr const char* kKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
const std::string kManifest =
    R"({"apps":[{"appId":"agent","status":true,"checksumSha256":"ab"},{"appId":"old"}],"tools":[{"appId":"t"}],"note":"x"})";
const std::string kData = R"({"id":1,"created_at":"2025-03-01T08:15:30+08:00","url":)" + kManifest + "}";
const std::string kGood = R"({"code":200,"message":"ok","data":)" + kData + R"(,"success":true})";

struct Seen {
  std::string path, target;
  httplib::Headers headers;
};

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHost_ = config::HostCache().Host();
    flags_.SetDeviceID("dev-42");
    flags_.DeviceSN = "SN-0001";
    testsupport::SetArmLinuxHost("5.10.110 #1 SMP");
    env_.Set(utils::rconf::kSigningKeyEnv, kKey);
    env_.Unset("SSL_CERT_DIR");
  }

  void TearDown() override {
    srv_.Stop();
    if (savedHost_) config::HostCache().Set("host", *savedHost_);
    else config::HostCache().Set("host", std::any());
  }

  // Answers GET `path` with `status` and `body`, recording each request.
  void Serve(const std::string& path, int status, const std::string& body,
             const std::string& contentType = "application/json") {
    srv_.server().Get(path, [this, status, body, contentType](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = status;
      res.set_content(body, contentType);
    });
  }

  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, req.target, req.headers});
  }

  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    for (const auto& r : logs_.Records()) msgs.push_back(r["msg"].get<std::string>());
    return msgs;
  }

  testsupport::LogCapture logs_{utils::slog::Level::Debug};
  testsupport::LoopbackServer srv_;
  testsupport::ScopedEnv env_;
  testsupport::LimitsEnv limitsEnv_;  // the real environment; tests shorten its HTTP limits
  std::mutex mu_;
  std::vector<Seen> seen_;
  config::TsFlag flags_;

 private:
  std::optional<utils::s_sys::HostInfoStat> savedHost_;
};

TEST_F(FetchTest, SuccessReturnsTheManifestAndLogsEachStep) {
  Serve("/api/v1/download/url", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  std::string url = srv_.Url("/api/v1/download/url");
  auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, url);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Apps.size(), 2u);
  EXPECT_EQ(cfg->Apps[0].AppID, "agent");
  EXPECT_TRUE(cfg->Apps[0].Status);
  EXPECT_EQ(cfg->RawData.at("tools"), R"([{"appId":"t"}])");

  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"开始获取配置", "请求URL", "原始响应数据", "解析后的响应", "配置获取成功"}));
  EXPECT_EQ(logs_.WithMsg("开始获取配置")[0]["url"], url);
  EXPECT_EQ(logs_.WithMsg("请求URL")[0]["url"],
            url + "?architecture=aarch64&deviceID=dev-42&linuxKernelVersion=5.10.110+%231+SMP&osType=linux");
  auto raw = logs_.WithMsg("原始响应数据")[0];
  EXPECT_EQ(raw["data"], kGood);
  EXPECT_EQ(raw["status"], 200);
  auto parsed = logs_.WithMsg("解析后的响应")[0];
  EXPECT_EQ(parsed["code"], 200);
  EXPECT_EQ(parsed["success"], true);
  EXPECT_EQ(parsed["message"], "ok");
  EXPECT_EQ(parsed["data_type"], "json.RawMessage");
  EXPECT_EQ(parsed["data_length"], kData.size());
  auto done = logs_.WithMsg("配置获取成功")[0];
  EXPECT_EQ(done["config"]["apps"][0]["appId"], "agent");
  EXPECT_EQ(done["config"]["tools"][0]["appId"], "t");
  EXPECT_EQ(done["config"]["note"], "x");
  // The signing key is a secret: it appears in no log line.
  for (const std::string& line : logs_.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(FetchTest, RepliesDecideByEnvelopeNotByHttpStatus) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string contentType = "application/json";
    std::string error;     // empty: success
    std::string errorLog;  // the error record's message
    size_t apps = 0;
  };
  std::string deep = std::string(100000, '[');
  std::vector<Case> cases = {
      {"500 with a success envelope", 500, kGood, "application/json", "", "", 2},
      {"data null", 200, R"({"success":true,"data":null})", "application/json", "", "", 0},
      {"data without url", 200, R"({"success":true,"data":{"id":3}})", "application/json", "", "", 0},
      {"success false", 200, R"({"code":200,"message":"设备未授权","success":false,"data":{}})", "application/json",
       "配置获取失败: 设备未授权", "配置获取失败"},
      {"no data", 200, R"({"code":200,"message":"ok","success":true})", "application/json", "响应数据为空",
       "响应数据为空"},
      {"html error page", 502, "<html><body>Bad Gateway</body></html>", "text/html",
       "invalid character '<' looking for beginning of value", "解析响应失败"},
      {"empty body", 200, "", "application/json", "unexpected end of JSON input", "解析响应失败"},
      {"envelope wrong type", 200, R"({"success":"true","data":{}})", "application/json",
       "json: cannot unmarshal string into ConfigResp.success of type bool", "解析响应失败"},
      {"code out of range", 200, R"({"code":1e400,"success":true,"data":{}})", "application/json",
       "json: cannot unmarshal number 1e400 into ConfigResp.code of type int32", "解析响应失败"},
      {"deeply nested", 200, R"({"success":true,"data":)" + deep, "application/json", "exceeded max depth",
       "解析响应失败"},
      {"invalid UTF-8", 200, "{\"message\":\"\xc3\x28\",\"success\":true,\"data\":{}}", "application/json",
       "invalid UTF-8 in string literal", "解析响应失败"},
      {"data record wrong type", 200, R"({"success":true,"data":{"id":"1","url":{}}})", "application/json",
       "json: cannot unmarshal string into DataInfo.id of type int32", "解析配置数据失败"},
      {"data record bad date", 200, R"({"success":true,"data":{"created_at":"yesterday"}})", "application/json", "",
       "解析配置数据失败"},
      {"data is text", 200, R"({"success":true,"data":"http://x/m.json"})", "application/json",
       "json: cannot unmarshal string into value of type DataInfo", "解析配置数据失败"},
      {"manifest wrong type", 200, R"({"success":true,"data":{"url":{"apps":[{"appId":"a","status":1}]}}})",
       "application/json", "json: cannot unmarshal number into App.status of type bool", "解析配置数据失败"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    Serve("/c" + std::to_string(i), cases[i].status, cases[i].body, cases[i].contentType);
  ASSERT_TRUE(srv_.Start());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    logs_.Clear();
    auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/c" + std::to_string(i)));
    if (c.errorLog.empty()) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
      EXPECT_EQ(cfg->Apps.size(), c.apps) << c.name;
      EXPECT_TRUE(logs_.Has("配置获取成功")) << c.name;
      continue;
    }
    ASSERT_FALSE(cfg) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
    } else {
      EXPECT_FALSE(cfg.error().Text().empty()) << c.name;
    }
    auto records = logs_.WithMsg(c.errorLog);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["level"], "ERROR") << c.name;
    EXPECT_FALSE(logs_.Has("配置获取成功")) << c.name;
    if (c.errorLog == "解析响应失败" || c.errorLog == "解析配置数据失败") {
      EXPECT_EQ(records[0]["error"], cfg.error().Text()) << c.name;
    }
    if (c.errorLog == "解析配置数据失败") {
      auto resp = utils::rconf::ConfigResp::UnmarshalJSON(c.body);
      ASSERT_TRUE(resp);
      EXPECT_EQ(records[0]["raw_data"], resp->Data) << c.name;
    }
    if (c.errorLog == "配置获取失败") {
      EXPECT_EQ(records[0]["code"], 200);
      EXPECT_EQ(records[0]["message"], "设备未授权");
    }
    if (c.errorLog == "响应数据为空") {
      EXPECT_EQ(records[0].size(), 3u) << records[0].dump();  // time, level, msg: no attributes
    }
  }
}

TEST_F(FetchTest, QueryKeepsExistingParametersSortedAndReplacesDeviceID) {
  Serve("/m", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  std::string url = srv_.Url("/m?z=last&a=1&deviceID=old&deviceID=older&sp=x%20y&osType=win#frag");
  ASSERT_TRUE(utils::rconf::Fetch(limitsEnv_, flags_, url));
  std::string wantQuery =
      "a=1&architecture=aarch64&deviceID=dev-42&linuxKernelVersion=5.10.110+%231+SMP&osType=linux&sp=x+y&z=last";
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/m?" + wantQuery);
  EXPECT_EQ(logs_.WithMsg("请求URL")[0]["url"], srv_.Url("/m?" + wantQuery + "#frag"));
}

TEST_F(FetchTest, EmptyDeviceIDAndMissingHostRecordAreSentEmpty) {
  Serve("/m", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  flags_.SetDeviceID("");
  config::HostCache().Set("host", std::any());
  ASSERT_TRUE(utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/m")));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/m?architecture=&deviceID=&linuxKernelVersion=&osType=");
  auto auth = seen[0].headers.find("Authorization");
  ASSERT_NE(auth, seen[0].headers.end());
  auto claims = testsupport::VerifyHS256(auth->second.substr(7), kKey);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["device_id"], "");
  EXPECT_FALSE(claims->contains("sub"));
}

TEST_F(FetchTest, SendsASignedBearerTokenForTheDevice) {
  Serve("/m", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  ASSERT_TRUE(utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/m")));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].headers.count("Authorization"), 1u);
  std::string value = seen[0].headers.find("Authorization")->second;
  ASSERT_EQ(value.rfind("Bearer ", 0), 0u) << value;
  auto claims = testsupport::VerifyHS256(value.substr(7), kKey);
  ASSERT_TRUE(claims) << "signature does not verify: " << value;
  EXPECT_EQ((*claims)["device_id"], "dev-42");
  EXPECT_EQ((*claims)["device_sn"], "SN-0001");
  EXPECT_EQ((*claims)["sub"], "dev-42");
  int64_t lifetime = (*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>();
  EXPECT_TRUE(lifetime == 86400 || lifetime == 86399) << lifetime;  // 86399 when a second turns between readings
  EXPECT_FALSE(testsupport::VerifyHS256(value.substr(7), "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(seen[0].headers.count("Cookie"), 0u);
}

// The token's times come from the environment's clock, like every other time the agent reads, so
// a device whose clock is off signs with the time it believes.
TEST_F(FetchTest, TheTokenIsDatedByTheEnvironmentsClock) {
  Serve("/m", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  testsupport::FakeClock clock(testsupport::UtcTime(2031, 5, 6, 7, 8, 9));
  ASSERT_TRUE(utils::rconf::Fetch(clock, flags_, srv_.Url("/m")));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  auto claims = testsupport::VerifyHS256(seen[0].headers.find("Authorization")->second.substr(7), kKey);
  ASSERT_TRUE(claims);
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(testsupport::UtcTime(2031, 5, 6, 7, 8, 9).time_since_epoch())
          .count();
  EXPECT_EQ((*claims)["iat"].get<int64_t>(), at);
  EXPECT_EQ((*claims)["exp"].get<int64_t>(), at + 86400);
}

TEST_F(FetchTest, WithoutSigningKeyWarnsAndFetchesWithoutAuthorization) {
  env_.Unset(utils::rconf::kSigningKeyEnv);
  Serve("/m", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  ASSERT_TRUE(utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/m")));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
  auto warn = logs_.WithMsg("生成JWT token失败");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_NE(warn[0]["error"].get<std::string>().find(utils::rconf::kSigningKeyEnv), std::string::npos);
}

TEST_F(FetchTest, FollowsRedirectsUpToTen) {
  Serve("/new", 200, kGood);
  srv_.server().Get("/old", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_redirect("/new?from=old");
    res.set_content(R"({"not":"the manifest"})", "application/json");
  });
  srv_.server().Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_redirect("/hop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  ASSERT_TRUE(srv_.Start());

  auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/old"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Apps.size(), 2u);
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/new?from=old");
  EXPECT_EQ(seen[1].headers.count("Authorization"), 1u);  // same host: the token follows

  logs_.Clear();
  auto loop = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/hop/0"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(SeenRequests().size(), 2u + 11u);  // the first request and ten redirects
  auto err = logs_.WithMsg("HTTP请求失败");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["error"], loop.error().Text());
}

TEST_F(FetchTest, DecodesGzipReplies) {
  srv_.server().Get("/gz", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(kGood), "application/octet-stream");
  });
  ASSERT_TRUE(srv_.Start());
  auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/gz"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Apps.size(), 2u);
  EXPECT_NE(SeenRequests()[0].headers.find("Accept-Encoding")->second.find("gzip"), std::string::npos);
}

TEST_F(FetchTest, StalledServerIsAbandoned) {
  limitsEnv_.limits.stallSeconds = 1;
  srv_.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    srv_.WaitForStop(std::chrono::seconds(30));
    res.set_content(kGood, "application/json");
  });
  ASSERT_TRUE(srv_.Start());
  auto start = std::chrono::steady_clock::now();
  auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/stall"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cfg);
  EXPECT_LT(took, std::chrono::seconds(15));
  auto err = logs_.WithMsg("HTTP请求失败");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["level"], "ERROR");
  EXPECT_EQ(err[0]["error"], cfg.error().Text());
}

// A server that trickles a byte every 200 ms never trips the stall bound; the whole-transfer limit,
// the caller's context and a stop of the agent each end the request within a second or two.
TEST_F(FetchTest, TricklingServerIsAbandonedByTheLimitTheContextOrTheStop) {
  srv_.server().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      if (srv_.WaitForStop(std::chrono::milliseconds(200))) return false;
      return sink.write(" ", 1);
    });
  });
  ASSERT_TRUE(srv_.Start());
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    std::function<void(base::Context&)> after1s;  // done from another thread one second in
    std::string error;  // a pattern: curl's own timer and the progress check race for the limit
  };
  const std::vector<Case> cases = {
      {"whole-transfer limit", std::chrono::milliseconds(1500), nullptr, "传输超过时限|[Tt]ime(d )?out"},
      {"context cancelled", std::chrono::minutes(10), [](base::Context& c) { c.Cancel(); }, "传输已取消或超过时限"},
      {"agent stopping", std::chrono::minutes(10), [](base::Context&) { base::http::AbortAll(); },
       "程序正在停止，传输已中止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limitsEnv_.limits.fetchLimit = c.limit;
    auto ctx = base::NewContext();
    std::thread later;
    if (c.after1s)
      later = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c.after1s(*ctx);
      });
    auto start = std::chrono::steady_clock::now();
    auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/trickle"), ctx.get());
    auto took = std::chrono::steady_clock::now() - start;
    if (later.joinable()) later.join();
    base::http::ResumeAll();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(std::regex_search(cfg.error().Text(), std::regex(c.error))) << cfg.error().Text();
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST_F(FetchTest, BodiesAreBoundedAndMustArriveWhole) {
  std::string exact = kGood + std::string(utils::rconf::kMaxResponseBytes - kGood.size(), ' ');
  Serve("/exact", 200, exact);
  Serve("/over", 200, exact + " ");
  srv_.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drops the connection after the first piece
      sink.write(kGood.data(), 10);
      return true;
    });
  });
  ASSERT_TRUE(srv_.Start());

  auto ok = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/exact"));
  EXPECT_TRUE(ok) << ok.error().Text();

  logs_.Clear();
  auto over = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "响应体超过16777216字节上限");
  ASSERT_EQ(logs_.WithMsg("读取响应体失败").size(), 1u);
  EXPECT_FALSE(logs_.Has("原始响应数据"));

  logs_.Clear();
  auto partial = utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/short"));
  ASSERT_FALSE(partial);
  auto err = logs_.WithMsg("读取响应体失败");
  ASSERT_EQ(err.size(), 1u) << partial.error().Text();
  EXPECT_EQ(err[0]["error"], partial.error().Text());
}

TEST_F(FetchTest, UnusableURLsAndUnreachableServers) {
  auto bad = utils::rconf::Fetch(limitsEnv_, flags_, "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("解析URL失败: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"开始获取配置"}));

  logs_.Clear();
  auto scheme = utils::rconf::Fetch(limitsEnv_, flags_, "ftp://127.0.0.1:9/manifest");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(logs_.Has("HTTP请求失败"));

  // A port that was just in use and is closed now refuses the connection.
  int port;
  {
    testsupport::LoopbackServer gone;
    ASSERT_TRUE(gone.Start());
    port = gone.port();
  }
  logs_.Clear();
  auto refused = utils::rconf::Fetch(limitsEnv_, flags_, "http://127.0.0.1:" + std::to_string(port) + "/m");
  ASSERT_FALSE(refused);
  auto err = logs_.WithMsg("HTTP请求失败");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["error"], refused.error().Text());
}

TEST_F(FetchTest, ConcurrentFetchesEachSeeAWholeDeviceID) {
  Serve("/m", 200, kGood);
  ASSERT_TRUE(srv_.Start());
  flags_.SetDeviceID("dev-b");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) flags_.SetDeviceID(i % 2 ? "device-aaaaaaaa" : "dev-b");
  });
  std::vector<std::thread> fetchers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    fetchers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += utils::rconf::Fetch(limitsEnv_, flags_, srv_.Url("/m")).has_value();
    });
  }
  for (auto& f : fetchers) f.join();
  done = true;
  writer.join();
  EXPECT_EQ(ok, 20);
  for (const Seen& s : SeenRequests()) {
    auto claims = testsupport::VerifyHS256(s.headers.find("Authorization")->second.substr(7), kKey);
    ASSERT_TRUE(claims);
    std::string id = (*claims)["device_id"];
    EXPECT_TRUE(id == "device-aaaaaaaa" || id == "dev-b") << id;
    EXPECT_NE(s.target.find("deviceID=" + id + "&"), std::string::npos) << s.target;  // query and token agree
  }
}

class FetchTlsTest : public FetchTest {};

TEST_F(FetchTlsTest, VerifiesTheServerCertificate) {
  testsupport::TempDir dir, otherDir;
  auto cert = testsupport::MakeTestCertificate(dir.path());
  auto other = testsupport::MakeTestCertificate(otherDir.path());
  ASSERT_TRUE(cert && other);
  testsupport::LoopbackServer tls(cert->certFile, cert->keyFile);
  tls.server().Get("/m",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content(kGood, "application/json"); });
  ASSERT_TRUE(tls.Start());

  env_.Set("SSL_CERT_FILE", cert->caFile);
  for (const std::string& url : {tls.Url("/m"), "https://localhost:" + std::to_string(tls.port()) + "/m"}) {
    auto cfg = utils::rconf::Fetch(limitsEnv_, flags_, url);
    ASSERT_TRUE(cfg) << url << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Apps.size(), 2u);
  }

  env_.Set("SSL_CERT_FILE", other->caFile);
  logs_.Clear();
  auto untrusted = utils::rconf::Fetch(limitsEnv_, flags_, tls.Url("/m"));
  ASSERT_FALSE(untrusted);
  auto err = logs_.WithMsg("HTTP请求失败");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos) << untrusted.error().Text();
}

}  // namespace
