// How the sync service paces itself against a real manifest server on loopback: Retry-After in both
// forms, the conditional fetch that applies the last manifest again on 304, periodic runs with their
// jitter, the start-up spread, and the clock floor that keeps a synchronisation trying while the
// device's clock is not set (against a TLS server whose certificate is not valid yet).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "core/clock_floor.h"
#include "core/sync_service.h"
#include "support/checksum.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/sync_service_fixture.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"
#include "utils/daemon/test_apps.h"
#include "utils/rconf/fetcher.h"

namespace {

using core::SyncService;
using daemontest::WaitFor;
using namespace std::chrono_literals;

std::string Envelope(const std::string& manifest) {
  return R"({"code":200,"message":"ok","data":{"id":1,"url":)" + manifest + R"(},"success":true})";
}

// What the manifest route answers next; set by each test.
struct Answer {
  int status = 200;
  std::map<std::string, std::string> headers;
};

class SyncPacing : public testsupport::SyncServiceFixture {
 protected:
  void SetUp() override {
    workspace_.flags().SetDeviceID("dev-7");
    manifest_ = R"({"apps":[{"appId":"app","status":true,"binaryUrl":")" + files_.Url("/bin/app") +
                R"(","checksumSha256":")" + testsupport::Sha256Hex(kAppContent) + R"("}]})";
  }
  void TearDown() override {
    service_.reset();
    if (srv_) srv_->Stop();
  }

  // Serves the manifest: each request takes the next queued answer (a 200 with the manifest once
  // the queue is empty); a request carrying If-None-Match equal to the ETag "v1" gets 304.
  void StartServer(testsupport::LoopbackServer* tls = nullptr) {
    srv_ = tls ? tls : &plain_;
    srv_->server().Get("/m", [this](const httplib::Request& req, httplib::Response& res) {
      int inFlight = ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_.load(), inFlight);
      std::this_thread::sleep_for(answerDelay_.load());
      Answer a;
      {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
        ifNoneMatch_.push_back(req.get_header_value("If-None-Match"));
        if (!queue_.empty()) {
          a = queue_.front();
          queue_.erase(queue_.begin());
        }
      }
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      if (a.status == 200 && etag_ && req.get_header_value("If-None-Match") == "\"v1\"") a.status = 304;
      res.status = a.status;
      if (a.status == 200) {
        if (etag_) res.set_header("ETag", "\"v1\"");
        res.set_content(Envelope(manifest_), "application/json");
      } else if (a.status != 304) {
        res.set_content("busy", "text/plain");
      }
      --inFlight_;
    });
    ASSERT_TRUE(srv_->Start());
  }

  std::shared_ptr<SyncService> Make(base::Env& env, SyncService::Options o = {}) {
    return NewService(env, srv_->Url("/m"), std::move(o));
  }

  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

  testsupport::LoopbackServer plain_;
  testsupport::LoopbackServer* srv_ = nullptr;
  std::string manifest_;
  bool etag_ = false;
  std::atomic<std::chrono::milliseconds> answerDelay_{0ms};
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
  std::mutex mu_;
  std::vector<Answer> queue_;                                 // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mu_
  std::vector<std::string> ifNoneMatch_;                      // guarded by mu_
};

std::string HttpDate(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(RetryAfter, BothFormsAreReadAndBounded) {
  const base::SysTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h;
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> want;
  };
  const std::vector<Case> cases = {
      {"120", 120s},
      {" 7 ", 7s},
      {"0", 0s},
      {"3601", 3600s},
      {"99999999999999999999", 3600s},
      {HttpDate(now + 90s), 90s},
      {HttpDate(now - 90s), 0s},
      {HttpDate(now + 48h), 3600s},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::rconf::ParseRetryAfter(c.value, now), c.want) << "\"" << c.value << "\"";
}

// A busy server's Retry-After stretches the wait before the next attempt (never shortens it), in
// either form, and at most to an hour; each such wait is logged once with its length.
TEST_F(SyncPacing, RetryAfterSetsTheLeastWaitBeforeTheNextAttempt) {
  StartServer();
  const std::string date = HttpDate(std::chrono::system_clock::now());
  const std::string dateIn90s = HttpDate(std::chrono::system_clock::now() + 90s);
  {
    std::lock_guard lock(mu_);
    queue_ = {{503, {{"Retry-After", "86400"}}},
              {429, {{"Retry-After", dateIn90s}, {"Date", date}}},
              {503, {{"Retry-After", "1"}}},    // below the usual 6 s wait of a third attempt
              {500, {{"Retry-After", "50"}}}};  // only 429 and 503 ask for a wait
  }
  testsupport::LogCapture logs;
  Make(recordedWaits_)->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化成功"); }, 20s));
  auto waits = Waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 3600s);
  EXPECT_GE(waits[1], 89s);
  EXPECT_LE(waits[1], 91s);
  EXPECT_EQ(waits[2], 6s);
  EXPECT_EQ(waits[3], 8s);
  auto told = logs.WithMsg("服务器要求稍后重试");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0]["level"], "WARN");
  EXPECT_EQ(told[0]["retry_after"], int64_t{3600'000'000'000});
  EXPECT_EQ(told[1]["retry_after"], waits[1].count());
}

// The second synchronisation asks with the first reply's ETag; the 304 it gets applies the last
// manifest again, so an installed file deleted meanwhile comes back without a manifest transfer.
TEST_F(SyncPacing, NotModifiedAppliesTheLastManifestAgain) {
  etag_ = true;
  StartServer();
  auto s = Make(recordedWaits_);
  ASSERT_TRUE(s->Initialize());
  ASSERT_EQ(tmp_.Read("ws/app"), "app content");
  ASSERT_EQ(::unlink(tmp_.Path("ws/app").c_str()), 0);

  testsupport::LogCapture logs;
  ASSERT_TRUE(s->Initialize());
  EXPECT_EQ(tmp_.Read("ws/app"), "app content");
  EXPECT_EQ(files_.Hits("/bin/app"), 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ifNoneMatch_, (std::vector<std::string>{"", "\"v1\""}));
  }
  EXPECT_TRUE(logs.Has("配置未变化，重新应用上次的配置"));
  ASSERT_TRUE(s->LastSync());
  EXPECT_TRUE(s->LastSync()->success);
}

// Without an ETag in the reply nothing is conditional: every run fetches the whole manifest.
TEST_F(SyncPacing, NoETagNoConditionalRequest) {
  StartServer();
  auto s = Make(recordedWaits_);
  ASSERT_TRUE(s->Initialize());
  ASSERT_TRUE(s->Initialize());
  std::lock_guard lock(mu_);
  EXPECT_EQ(ifNoneMatch_, (std::vector<std::string>{"", ""}));
}

// Periodic runs follow their slots a random tenth of the interval late at most, and a run that
// outlasts its interval stands for the slots it overlapped: never two fetches at once.
TEST_F(SyncPacing, PeriodicRunsKeepTheirSlotsAndNeverOverlap) {
  StartServer();
  SyncService::Options o;
  o.syncEvery = 400ms;
  testsupport::LogCapture logs;
  auto s = Make(base::DefaultEnv(), o);
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return Times().size() >= 6; }, 20s));
  auto t = Times();
  for (size_t i = 2; i < t.size(); ++i) {
    // Slots 400 ms apart; each start up to 40 ms after its slot. Generous for a loaded machine.
    auto gap = t[i] - t[i - 1];
    EXPECT_GE(gap, 400ms - 40ms - 20ms) << i;
    EXPECT_LE(gap, 400ms + 40ms + 250ms) << i;
  }
  EXPECT_EQ(s->LastSync()->trigger, "periodic");

  // Now each answer takes longer than the interval.
  answerDelay_ = 900ms;
  size_t before = Times().size();
  auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  size_t runs = Times().size() - before;
  auto elapsed = std::chrono::steady_clock::now() - from;
  EXPECT_EQ(maxInFlight_.load(), 1);
  EXPECT_LE(runs, static_cast<size_t>(elapsed / 900ms) + 1);
  EXPECT_GE(runs, 2u);
  s->Stop();
}

// A periodic slot that comes while an update run is in flight elsewhere (an API request) waits for
// that run and takes its outcome instead of fetching beside it; a failed shared run leaves the slot
// to a run of its own, and with nothing in flight the slot fetches as usual.
TEST_F(SyncPacing, APeriodicSlotSharesAnUpdateRunInFlight) {
  StartServer();
  SyncService::Options o;
  o.syncEvery = 300ms;
  testsupport::LogCapture logs;
  enum class Elsewhere { kNone, kSucceeds, kFails };
  std::atomic<Elsewhere> elsewhere{Elsewhere::kSucceeds};
  std::atomic<int> joins{0};
  auto s = Make(base::DefaultEnv(), o);
  s->SetRunInFlight([&]() -> std::optional<base::Status> {
    ++joins;
    switch (elsewhere.load()) {
      case Elsewhere::kNone: return std::nullopt;
      case Elsewhere::kSucceeds: std::this_thread::sleep_for(50ms); return base::Status{};
      case Elsewhere::kFails: return base::Status(base::Fail("更新失败: 磁盘已满"));
    }
    return std::nullopt;
  });
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return joins.load() >= 3; }, 20s));
  EXPECT_EQ(Times().size(), 1u);  // the first synchronisation alone fetched
  auto shared = logs.WithMsg("定期同步共用进行中的更新请求");
  ASSERT_GE(shared.size(), 2u);
  EXPECT_EQ(shared[0]["success"], true);

  elsewhere = Elsewhere::kFails;
  ASSERT_TRUE(WaitFor([&] { return Times().size() >= 3; }, 20s));
  EXPECT_EQ(logs.WithMsg("定期同步共用进行中的更新请求").back()["success"], false);
  elsewhere = Elsewhere::kNone;
  const size_t before = Times().size();
  ASSERT_TRUE(WaitFor([&] { return Times().size() >= before + 2; }, 20s));
  EXPECT_EQ(maxInFlight_.load(), 1);
  EXPECT_EQ(s->LastSync()->trigger, "periodic");
  s->Stop();
}

// The first synchronisation waits a random delay below the bound; a trial run never waits.
TEST_F(SyncPacing, StartJitterDelaysTheFirstSynchronisation) {
  StartServer();
  SyncService::Options o;
  o.startJitter = 30s;
  testsupport::LogCapture logs;
  Make(recordedWaits_, o)->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化成功"); }));
  auto waits = Waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 0s);
  EXPECT_LT(waits[0], 30s);
  auto told = logs.WithMsg("首次同步前随机等待");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["delay"], waits[0].count());
}

TEST_F(SyncPacing, StartJitterDoesNotHoldATrialRun) {
  StartServer();
  SyncService::Options o;
  o.startJitter = 30s;
  std::atomic<bool> marked{false};
  o.afterFirstAttempt = [&] { marked = true; };
  testsupport::LogCapture logs;
  Make(recordedWaits_, o)->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化成功"); }));
  EXPECT_TRUE(marked);
  EXPECT_TRUE(Waits().empty());
}

// The device's clock stands in 2001 (as a board without a battery boots) and the server's
// certificate is valid only from a few seconds from now: every TLS handshake fails for real. Below
// the clock floor the synchronisation keeps trying past its usual five attempts, waiting 5 s, 10 s,
// ... (scaled down a hundredfold here), and succeeds once the certificate is valid and the clock has
// been set (here: once the real time passes the certificate's start).
class UnsetClock final : public base::EnvWrapper {
 public:
  explicit UnsetClock(base::SysTime validFrom) : EnvWrapper(base::DefaultEnv()), validFrom_(validFrom) {}
  base::SysTime Now() const override {
    base::SysTime real = std::chrono::system_clock::now();
    return real < validFrom_ ? base::SysTime(std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}) : real;
  }
  bool SleepFor(std::chrono::nanoseconds d, const base::Context* ctx) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    return target().SleepFor(d / 100, ctx);
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  const base::SysTime validFrom_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;  // guarded by mu_
};

TEST_F(SyncPacing, AnUnsetClockKeepsTheSynchronisationTrying) {
  auto cert = testsupport::MakeTestCertificate(tmp_.path(), 5s);
  ASSERT_TRUE(cert) << cert.error().Text();
  const base::SysTime validFrom = std::chrono::system_clock::now() + 5s;
  env_.Set("SSL_CERT_FILE", cert->caFile);
  testsupport::LoopbackServer tls(cert->certFile, cert->keyFile);
  StartServer(&tls);
  UnsetClock clock(validFrom + 1s);
  SyncService::Options o;
  o.buildTime = std::chrono::system_clock::now() - 24h;
  testsupport::LogCapture logs;
  auto s = Make(clock, o);
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化成功"); }, 60s)) << [&] {
    std::string all;
    for (const auto& l : logs.Lines()) all += l + "\n";
    return all;
  }();
  EXPECT_FALSE(logs.Has("同步服务初始化失败，已达到最大重试次数"));
  auto waits = clock.Waits();
  ASSERT_GT(waits.size(), static_cast<size_t>(SyncService::kMaxAttempts)) << "the usual attempts sufficed";
  // Doubling from 5 s to 5 minutes while the clock is not set; the usual 2 s steps once it is.
  std::chrono::nanoseconds expect = 5s;
  size_t i = 0;
  for (; i < waits.size() && waits[i] != 2s; ++i) {
    EXPECT_EQ(waits[i], expect) << i;
    expect = std::min<std::chrono::nanoseconds>(expect * 2, 5min);
  }
  EXPECT_GT(i, static_cast<size_t>(SyncService::kMaxAttempts));
  for (size_t k = i; k < waits.size(); ++k) EXPECT_EQ(waits[k], (k - i + 1) * SyncService::kRetryStep) << k;
  auto warned = logs.WithMsg("系统时钟尚未设置");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["now"].get<std::string>().substr(0, 4), "2001");
  EXPECT_TRUE(warned[0].contains("floor"));
  auto failures = logs.WithMsg("同步服务初始化失败，将重试");
  ASSERT_FALSE(failures.empty());
  EXPECT_NE(failures[0]["error"].get<std::string>().find("certificate"), std::string::npos) << failures[0].dump();
  // The successful fetch raised the floor to the server's time, kept in the workspace.
  auto kept = base::ReadFile(tmp_.Path("ws/.clock_floor"));
  ASSERT_TRUE(kept);
  auto floor = core::ClockFloor::Parse(*kept);
  ASSERT_TRUE(floor);
  EXPECT_GE(*floor, validFrom - 1s);
  // The service runs on this test's clock and fetches from its TLS server: both end before them.
  s.reset();
  service_.reset();
  tls.Stop();
  srv_ = nullptr;
}

// Once the clock is at or past the floor the usual five attempts hold again.
TEST_F(SyncPacing, ASetClockGivesUpAfterTheUsualAttempts) {
  StartServer();
  {
    std::lock_guard lock(mu_);
    queue_.assign(10, Answer{.status = 500, .headers = {}});
  }
  SyncService::Options o;
  o.buildTime = std::chrono::system_clock::now() - 24h;
  testsupport::LogCapture logs;
  Make(recordedWaits_, o)->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化失败，已达到最大重试次数"); }));
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 6s, 8s, 10s}));
  EXPECT_FALSE(logs.Has("系统时钟尚未设置"));
}

TEST(ClockFloor, KeptInAStateFileAndNeverLowered) {
  testsupport::TempDir dir;
  const std::string path = dir.Path(core::kClockFloorFile);
  const base::SysTime build = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  {
    core::ClockFloor floor(base::DefaultEnv(), path, build);
    EXPECT_EQ(floor.floor(), build);
    EXPECT_FALSE(dir.Exists(core::kClockFloorFile));
    ASSERT_TRUE(floor.Observe(build + 48h));
    ASSERT_TRUE(floor.Observe(build + 24h));  // earlier: nothing changes
    EXPECT_EQ(floor.floor(), build + 48h);
    EXPECT_TRUE(floor.Below(build + 47h));
    EXPECT_FALSE(floor.Below(build + 48h - 5min));  // within the tolerance
  }
  core::ClockFloor again(base::DefaultEnv(), path, build);
  EXPECT_EQ(again.floor(), build + 48h);
  // A damaged file is reported and not guessed from: the build time holds.
  dir.Write(core::kClockFloorFile, "garbage");
  testsupport::LogCapture logs;
  core::ClockFloor damaged(base::DefaultEnv(), path, build);
  EXPECT_EQ(damaged.floor(), build);
  EXPECT_TRUE(logs.Has("读取时钟下限文件失败"));
}

}  // namespace
