// The real agent applies a manifest served on loopback at start-up: enabled apps installed at their
// install paths, disabled apps removed, failures logged per entry, the retry-record file written in
// its exact form, and a guarded app started by the periodic guard check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/retry_records.h"
#include "support/checksum.h"
#include "support/child_process.h"
#include "support/file_server.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/probe_targets.h"
#include "support/served_binaries.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<nlohmann::ordered_json> WithMsg(const std::string& out, const std::string& msg) {
  std::vector<nlohmann::ordered_json> found;
  for (auto& r : testsupport::ParseJsonLines(out))
    if (r["msg"] == msg) found.push_back(r);
  return found;
}

class AgentSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    srv_.server().Get("/api/v1/download/url", [this](const httplib::Request& req, httplib::Response& res) {
      authorization_ = req.get_header_value("Authorization");
      ++manifestRequests_;
      std::string times, manifest;
      {
        std::lock_guard lock(mu_);
        times = recordTimes_;
        manifest = manifest_;
      }
      res.set_content(
          R"({"code":200,"message":"ok","data":{"id":7,)" + times + R"("url":)" + manifest + R"(},"success":true})",
          "application/json");
    });
    binaries_.Route(srv_);
    ASSERT_TRUE(srv_.Start());
  }
  void SetManifest(std::string text) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(text);
  }
  void TearDown() override {
    srv_.Stop();  // its handlers use the members below
    daemontest::KillAllNamed(names_);
  }

  std::string Serve(const std::string& name, const std::string& body) { return binaries_.Serve(name, body); }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::ServedBinaries binaries_;  // before the server, whose handler uses it
  testsupport::LoopbackServer srv_;
  std::mutex mu_;
  std::string manifest_;       // guarded by mu_
  std::string recordTimes_;    // guarded by mu_: members put before "url" in the data record
  std::string authorization_;  // written by the server thread, read after the agent ended
  std::atomic<int> manifestRequests_{0};
  std::vector<std::string> names_;
};

TEST_F(AgentSync, AppliesTheServedManifestAtStartUp) {
  const std::string guarded = daemontest::UniqueName("eg");
  names_.push_back(guarded);
  const std::string app1 = "app one binary", tool = "tool binary";
  const std::string program = "#!/bin/sh\ntouch started-by-guard\nwhile :; do sleep 0.2; done\n";
  const std::string brokenURL = Serve("broken", "not what was promised") + "?v=1&arch=<arm>";
  nlohmann::ordered_json m = {
      {"apps",
       {{{"appId", "app1"},
         {"status", true},
         {"binaryUrl", Serve("app1", app1)},
         {"checksumSha256", testsupport::Sha256Hex(app1)}},
        {{"appId", "gone"}, {"status", false}},
        {{"appId", "broken"},
         {"status", true},
         {"binaryUrl", brokenURL},
         {"checksumSha256", testsupport::Sha256Hex("promised")}},
        {{"appId", "TOVRA"}, {"status", false}, {"version", "9.0.0"}},
        {{"appId", guarded},
         {"status", true},
         {"hasGuard", true},
         {"starExec", "run"},
         {"binaryUrl", Serve(guarded, program)},
         {"checksumSha256", testsupport::Sha256Hex(program)}}}},
      {"tools",
       {{{"appId", "t1"},
         {"status", true},
         {"binaryUrl", Serve("t1", tool)},
         {"checksumSha256", testsupport::Sha256Hex(tool)}}}},
  };
  SetManifest(m.dump());
  dir_.Write("ws/gone", "old version of a disabled app");
  dir_.Write("ws/TOVRA", "the plugin's own entry is never installed or removed");

  testsupport::ChildProcess::Options opts;
  opts.env["TOVRA_SIGNING_KEY"] = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
  testsupport::ChildProcess agent(testsupport::TovraBinary(),
                                  {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678", "-log-level",
                                   "debug", "-domain", srv_.BaseUrl()},
                                  opts);
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();

  // Installed, removed, left alone.
  EXPECT_EQ(dir_.Read("ws/app1"), app1);
  EXPECT_EQ(dir_.Read("ws/tools/t1"), tool);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("ws/app1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_FALSE(dir_.Exists("ws/gone"));
  EXPECT_FALSE(dir_.Exists("ws/broken"));
  EXPECT_EQ(dir_.Read("ws/TOVRA"), "the plugin's own entry is never installed or removed");
  EXPECT_EQ(manifestRequests_.load(), 1);

  // The retry-record file holds the failed entry in its exact form.
  std::string file = dir_.Read("ws/.retry_records.json");
  auto table = core::DecodeRetryRecords(file);
  ASSERT_TRUE(table) << file;
  ASSERT_EQ(table->size(), 1u) << file;
  const auto& rec = table->at("broken");
  EXPECT_EQ(rec.AppID, "broken");
  EXPECT_EQ(rec.URL, brokenURL);
  EXPECT_EQ(rec.RetryCount, 1);
  EXPECT_FALSE(rec.IsThirdParty);
  EXPECT_EQ(rec.LastRetry, rec.FirstRetry);
  EXPECT_EQ(file, core::EncodeRetryRecords(*table));
  EXPECT_TRUE(file.starts_with("{\n  \"broken\": {\n    \"AppID\": \"broken\",\n    \"URL\": \"")) << file;
  EXPECT_NE(file.find("?v=1\\u0026arch=\\u003carm\\u003e\""), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("\n    \"IsThirdParty\": false\n  }\n}")) << file;
  ASSERT_EQ(::stat(dir_.Path("ws/.retry_records.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);

  // Its registration starts the guarded app in the workspace at once, before any guard check.
  EXPECT_TRUE(daemontest::WaitFor([&] { return dir_.Exists("ws/started-by-guard"); }, 30s)) << agent.Stdout();

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0) << agent.Stderr();
  EXPECT_TRUE(authorization_.starts_with("Bearer ")) << authorization_;

  const std::string out = agent.Stdout();
  auto removed = WithMsg(out, "已删除应用文件");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["path"], dir_.Path("ws/gone"));
  auto failed = WithMsg(out, "应用更新失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["group"], "apps");
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("下载更新失败: ")) << failed[0].dump();
  EXPECT_EQ(WithMsg(out, "应用更新成功").size(), 3u);
  EXPECT_EQ(WithMsg(out, "同步插件被标记为禁用，跳过自更新").size(), 1u);
  EXPECT_EQ(WithMsg(out, "守护应用将立即启动").size(), 1u);
  // It was running when the guard check came, which therefore started nothing.
  EXPECT_EQ(WithMsg(out, "守护应用已重启").size(), 0u);
  // Guarded apps outlive the agent.
  EXPECT_FALSE(daemontest::PidsNamed(guarded).empty());
}

// The data record's times are not used, but they must decode: years far from today (the usual text of
// an unset time among them) once failed every fetch, so nothing was ever installed.
TEST_F(AgentSync, InstallsWhateverYearTheRecordTimesHold) {
  const std::string app = "app under a record from another century";
  SetManifest(nlohmann::ordered_json{{"apps",
                                      {{{"appId", "app1"},
                                        {"status", true},
                                        {"binaryUrl", Serve("app1", app)},
                                        {"checksumSha256", testsupport::Sha256Hex(app)}}}}}
                  .dump());
  int run = 0;
  for (const char* when : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z"}) {
    SCOPED_TRACE(when);
    {
      std::lock_guard lock(mu_);
      recordTimes_ = std::string(R"("created_at":")") + when + R"(","updated_at":")" + when + R"(",)";
    }
    const std::string ws = "ws" + std::to_string(++run);
    testsupport::ChildProcess agent(testsupport::TovraBinary(),
                                    {"-w", dir_.Path(ws), "-d", dir_.Path(ws + "/cache"), "-m", "SN12345678",
                                     "-log-level", "info", "-domain", srv_.BaseUrl()});
    EXPECT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();
    EXPECT_EQ(dir_.Read(ws + "/app1"), app);
    agent.Signal(SIGTERM);
    auto code = agent.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0) << agent.Stderr();
  }
}

}  // namespace

// Over links that break mid-transfer, the real agent continues each download where it broke: a large
// app arrives whole in one attempt with hardly more than its size on the wire, while continuations
// that bring wrong bytes install nothing and count as one failed attempt.
TEST_F(AgentSync, DownloadsContinueOverBreakingLinks) {
  constexpr size_t kMiB = 1 << 20;
  std::string big(64 * kMiB, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  testsupport::BreakingFileServer bigSrv({big, "\"big-1\"", ""});
  bigSrv.BreakEvery(8 * kMiB);
  const std::string small(2 * kMiB, 'w');
  testsupport::BreakingFileServer wrongSrv({small, "", "Tue, 15 Dec 2026 10:00:00 GMT"});
  wrongSrv.BreakAt({kMiB});
  wrongSrv.CorruptContinuations();
  nlohmann::ordered_json m = {
      {"apps",
       {{{"appId", "big"},
         {"status", true},
         {"binaryUrl", bigSrv.Url("/big")},
         {"checksumSha256", testsupport::Sha256Hex(big)}},
        {{"appId", "wrong"},
         {"status", true},
         {"binaryUrl", wrongSrv.Url("/wrong")},
         {"checksumSha256", testsupport::Sha256Hex(small)}}}},
  };
  SetManifest(m.dump());

  testsupport::ChildProcess::Options opts;
  opts.env["TOVRA_SIGNING_KEY"] = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
  testsupport::ChildProcess agent(testsupport::TovraBinary(),
                                  {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678", "-log-level",
                                   "debug", "-domain", srv_.BaseUrl()},
                                  opts);
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 120s)) << agent.Stdout() << agent.Stderr();

  EXPECT_TRUE(dir_.Read("ws/big") == big);
  EXPECT_LE(bigSrv.BytesSent(), big.size() * 11 / 10);
  EXPECT_EQ(bigSrv.Continuations(), 7);
  EXPECT_FALSE(dir_.Exists("ws/wrong"));
  EXPECT_FALSE(dir_.Exists("ws/.wrong.new"));
  EXPECT_EQ(wrongSrv.Requests(), 2);

  auto table = core::DecodeRetryRecords(dir_.Read("ws/.retry_records.json"));
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at("wrong").RetryCount, 1);

  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s).has_value());
  const std::string out = agent.Stdout();
  auto continued = WithMsg(out, "下载中断, 从断点继续");
  ASSERT_EQ(continued.size(), 8u);  // seven for the large app, one for the wrong one
  EXPECT_EQ(continued[0]["offset"], 8 * kMiB);
  auto failed = WithMsg(out, "应用更新失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("checksum mismatch: want=" + testsupport::Sha256Hex(small)),
            std::string::npos)
      << failed[0].dump();
}
