// GET /status of the real agent: after a first synchronisation that installs an app, refuses one
// whose retry record has reached the limit, removes a disabled one and rejects one outside the
// workspace, and after the guard check has started a killed guarded app again. Then the latest
// synchronisation follows the API's own update runs, failed fetches included.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "build_settings.h"
#include "core/retry_records.h"
#include "support/checksum.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/served_binaries.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// No port is passed on the agent's command line below, so this must equal the one the agent
// listens on by itself.
constexpr int kAgentPort = 8596;

// The checks are EXPECTs because a function that returns a value cannot use ASSERT, so parsing
// goes on after a failed one. A malformed body gives a discarded value here instead of an
// exception. Every failed check counts against the test, even inside a polling loop that later
// succeeds, so call this once the agent is listening.
json Status() {
  auto answer = testsupport::Request("127.0.0.1", kAgentPort, "GET", "/status");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers["content-type"], "application/json");
  EXPECT_TRUE(answer.body.ends_with("}\n")) << answer.body;
  return json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

// A text that does not parse fails the test and gives a default time instead of dereferencing an
// empty result. A value that is not a JSON string throws.
base::SysTime Parse(const json& text) {
  auto t = base::ParseRFC3339(text.get<std::string>());
  EXPECT_TRUE(t) << text;
  return t ? t->instant.ToSys() : base::SysTime{};
}

// Returns a copy of the first match, or an empty object after a recorded failure, so the caller's
// member lookups still work: [] on a non-const object yields null for a missing key, while on a
// const one the key must exist.
json AppNamed(const json& status, const std::string& id) {
  for (const json& app : status["apps"])
    if (app["app_id"] == id) return app;
  ADD_FAILURE() << "no app " << id << " in " << status.dump();
  return json::object();
}

class AgentStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which then stops a server that
    // was never started.
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    srv_.server().Get("/api/v1/download/url", [this](const httplib::Request&, httplib::Response& res) {
      // The test clears the flag near its end to make a fetch fail.
      if (!serveManifest_) {
        res.status = 503;
        return;
      }
      std::string manifest;
      {
        std::lock_guard lock(mu_);
        manifest = manifest_;
      }
      // The manifest is spliced in as a bare JSON object, not as a quoted string, so manifest_
      // must hold valid JSON before the agent's first fetch.
      res.set_content(R"({"code":200,"message":"ok","success":true,"data":{"id":7,"url":)" + manifest + "}}",
                      "application/json");
    });
    binaries_.Route(srv_);
    ASSERT_TRUE(srv_.Start());
  }
  void TearDown() override {
    srv_.Stop();  // its handlers use the members below
    // Guarded apps keep running after the agent ends, and a failed ASSERT can leave the test
    // early, so they are killed here by name.
    daemontest::KillAllNamed(names_);
  }

  std::string Serve(const std::string& name, const std::string& body) { return binaries_.Serve(name, body); }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::ServedBinaries binaries_;  // before the server, whose handler uses it
  testsupport::LoopbackServer srv_;
  std::mutex mu_;
  std::string manifest_;  // guarded by mu_
  // Atomic because the test changes it while the server's handler may be reading it.
  std::atomic<bool> serveManifest_{true};
  std::vector<std::string> names_;
};

TEST_F(AgentStatus, ReportsAppsGuardedAppsRetryRecordsAndSynchronisations) {
  const std::string guarded = daemontest::UniqueName("st");
  // Registered before anything can start, so that TearDown finds the app wherever the test stops.
  names_.push_back(guarded);
  const std::string app1 = "installed app", program = "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
  const std::string refusedURL = Serve("refused", "never fetched");
  // One entry for each outcome. Four of the five in "apps" and the one tool make the five apps
  // reported; TOVRA is left out. The checksum of "refused" does not match its served body, so even
  // an unwanted download could not end as installed.
  nlohmann::ordered_json m = {
      {"apps",
       {{{"appId", "app1"},
         {"status", true},
         {"binaryUrl", Serve("app1", app1)},
         {"checksumSha256", testsupport::Sha256Hex(app1)}},
        {{"appId", "refused"},
         {"status", true},
         {"binaryUrl", refusedURL},
         {"checksumSha256", testsupport::Sha256Hex("x")}},
        {{"appId", "off"}, {"status", false}},
        {{"appId", "../escape"},
         {"status", true},
         {"binaryUrl", Serve("escape", "e")},
         {"checksumSha256", testsupport::Sha256Hex("e")}},
        {{"appId", "TOVRA"}, {"status", false}, {"version", "9.0.0"}}}},
      {"tools",
       {{{"appId", guarded},
         {"status", true},
         {"hasGuard", true},
         {"starExec", "run"},
         {"binaryUrl", Serve(guarded, program)},
         {"checksumSha256", testsupport::Sha256Hex(program)}}}},
  };
  {
    // The server has been running since SetUp, hence the lock. The text must be in place before
    // the agent starts, as its first synchronisation fetches it.
    std::lock_guard lock(mu_);
    manifest_ = m.dump();
  }
  dir_.Write("ws/off", "a disabled app's old file");
  // The limit is reached an hour ago: the app is refused without a download.
  const auto hourAgo = base::ToLocal(std::chrono::system_clock::now() - 1h);
  // The record names the same app and URL as the manifest entry. Its count and times are compared
  // again below, which shows that a refusal leaves the record as it was.
  core::RetryRecordTable table{
      {"refused", {"refused", refusedURL, core::kMaxDownloadRetries, hourAgo, hourAgo, false}}};
  dir_.Write("ws/.retry_records.json", core::EncodeRetryRecords(table));

  const auto before = std::chrono::system_clock::now();
  testsupport::ChildProcess agent(testsupport::TovraBinary(),
                                  {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678", "-log-level",
                                   "debug", "-domain", srv_.BaseUrl()});
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();

  // Registration starts the app; killed, the agent starts it again after a back-off of a second,
  // long before the next guard check (every 10 s in the test build).
  std::vector<pid_t> first;
  ASSERT_TRUE(daemontest::WaitFor([&] { return !(first = daemontest::PidsNamed(guarded)).empty(); }, 30s));
  ASSERT_EQ(first.size(), 1u);
  const auto killedAt = std::chrono::system_clock::now();
  ::kill(first[0], SIGKILL);
  // During the back-off the list is empty, so the size is tested before pids[0] is read.
  ASSERT_TRUE(daemontest::WaitFor(
      [&] {
        auto pids = daemontest::PidsNamed(guarded);
        return pids.size() == 1 && pids[0] != first[0];
      },
      5s))
      << agent.Stdout();
  json status;
  // The new process can be visible before the agent has counted its start, so the status is polled
  // until it shows two: the registration's and the one after the kill. The last answer polled is
  // the snapshot that the checks below read.
  ASSERT_TRUE(daemontest::WaitFor(
      [&] {
        status = Status();
        return status["guarded"].size() == 1 && status["guarded"][0]["starts"] == 2;
      },
      10s))
      << status.dump();
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(status["version"], std::string(build_settings::kPluginVersion));
  EXPECT_EQ(status["build"], "loopback");
  const auto started = Parse(status["started_at"]);
  // A time cut to whole seconds can fall before a bound taken within the same second: a start at
  // 5.7 s is reported as 5, below a bound of 5.4 unless that is floored to 5 too. The upper bound
  // needs no rounding.
  EXPECT_GE(started, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(started, after);
  EXPECT_GE(status["uptime_seconds"].get<int64_t>(), 1);  // the back-off at least
  // The cast drops the fraction, so one second is added: a span of 3.9 s becomes 3 and allows an
  // uptime of 4.
  EXPECT_LE(status["uptime_seconds"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(after - before).count() + 1);
  // Two characters stay at each end, and four asterisks stand for the six between them, so the
  // mask does not show the length.
  EXPECT_EQ(status["device_sn"], "SN****78");

  const json& sync = status["last_sync"];
  EXPECT_EQ(sync["trigger"], "startup");
  // A refused app and one outside the workspace do not make the synchronisation itself a failure.
  EXPECT_EQ(sync["success"], true);
  EXPECT_FALSE(sync.contains("error"));
  EXPECT_GE(Parse(sync["time"]), std::chrono::floor<std::chrono::seconds>(before));

  // Every app but the plugin's own entry, groups in order.
  ASSERT_EQ(status["apps"].size(), 5u) << status.dump();
  json a = AppNamed(status, "app1");
  EXPECT_EQ(a["group"], "apps");
  EXPECT_EQ(a["path"], dir_.Path("ws/app1"));
  EXPECT_EQ(a["expected_sha256"], testsupport::Sha256Hex(app1));
  EXPECT_EQ(a["installed_sha256"], testsupport::Sha256Hex(app1));
  EXPECT_EQ(a["state"], "installed");
  a = AppNamed(status, "refused");
  EXPECT_EQ(a["installed_sha256"], nullptr);
  EXPECT_EQ(a["state"], "refused");
  a = AppNamed(status, "off");
  EXPECT_EQ(a["path"], dir_.Path("ws/off"));
  EXPECT_EQ(a["installed_sha256"], nullptr);  // removed by the synchronisation
  EXPECT_EQ(a["state"], "disabled");
  a = AppNamed(status, "../escape");
  // The ".." is resolved in the reported path: ws/../escape becomes escape beside the workspace.
  EXPECT_EQ(a["path"], dir_.Path("escape"));
  EXPECT_EQ(a["installed_sha256"], nullptr);
  EXPECT_EQ(a["state"], "outside_workspace");
  EXPECT_EQ(a["error"], "应用安装路径 " + dir_.Path("escape") + " 不在工作目录 " + dir_.Path("ws") + " 之下");
  a = AppNamed(status, guarded);
  EXPECT_EQ(a["group"], "tools");
  // Apps of the "tools" group go into a subdirectory of that name, those of "apps" directly into
  // the workspace.
  EXPECT_EQ(a["path"], dir_.Path("ws/tools/" + guarded));
  EXPECT_EQ(a["installed_sha256"], testsupport::Sha256Hex(program));
  EXPECT_EQ(a["state"], "installed");
  EXPECT_EQ(status["apps"].back()["app_id"], guarded);

  const json& g = status["guarded"][0];
  EXPECT_EQ(g["id"], "tools/" + guarded);
  EXPECT_EQ(g["adopted"], false);
  std::vector<pid_t> now = daemontest::PidsNamed(guarded);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_EQ(g["pid"], now[0]);
  EXPECT_EQ(g["state"], "running");
  EXPECT_EQ(g["last_exit"], "signal: killed");
  EXPECT_GE(Parse(g["last_end"]), std::chrono::floor<std::chrono::seconds>(killedAt));
  EXPECT_LE(Parse(g["last_end"]), after);
  EXPECT_EQ(g["restarts"], 1);
  EXPECT_EQ(g["backoff_seconds"], 1);

  // The rejected "../escape" leaves no retry record; the one written beforehand is still alone.
  ASSERT_EQ(status["retry_records"].size(), 1u) << status.dump();
  const json& r = status["retry_records"][0];
  EXPECT_EQ(r["app_id"], "refused");
  EXPECT_EQ(r["url"], refusedURL);
  EXPECT_EQ(r["retry_count"], core::kMaxDownloadRetries);
  EXPECT_EQ(r["first_retry"], base::FormatRFC3339(hourAgo));
  EXPECT_EQ(r["last_retry"], base::FormatRFC3339(hourAgo));
  EXPECT_EQ(r["is_third_party"], false);
  EXPECT_EQ(r["limit_reached"], true);

  const json& self = status["self_update"];
  EXPECT_EQ(self["state"], "idle");
  // The manifest's TOVRA entry has status false, so its version 9.0.0 starts no update, and being
  // disabled is not reported as an error.
  EXPECT_EQ(self["last_result"], "disabled");
  EXPECT_GE(Parse(self["last_time"]), std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_FALSE(self.contains("last_error"));

  // The API's update runs become the latest synchronisation, a fetch that fails among them.
  EXPECT_EQ(testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s).status, 200);
  // This replaces the document that sync, g, r and self refer into, so they must not be used from
  // here on.
  status = Status();
  EXPECT_EQ(status["last_sync"]["trigger"], "api");
  EXPECT_EQ(status["last_sync"]["success"], true);
  serveManifest_ = false;
  auto failed = testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s);
  EXPECT_EQ(failed.status, 500);
  status = Status();
  EXPECT_EQ(status["last_sync"]["trigger"], "api");
  EXPECT_EQ(status["last_sync"]["success"], false);
  // The failed request and the status must give the same error text.
  EXPECT_EQ(status["last_sync"]["error"], json::parse(failed.body)["error"]);
  EXPECT_TRUE(status["last_sync"]["error"].get<std::string>().starts_with("获取配置失败: ")) << status.dump();

  // Only GET.
  EXPECT_EQ(testsupport::Request("127.0.0.1", kAgentPort, "POST", "/status").status, 405);

  std::cout << "example answer: " << testsupport::Request("127.0.0.1", kAgentPort, "GET", "/status").body;
  // The guarded app is still running at this point; the agent must exit with 0 all the same.
  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0) << agent.Stderr();
}

}  // namespace
