// A new release of a guarded app on the real agent: one that exits at once is rolled back by itself,
// the previous release runs again and /status shows the app reverted with the refused checksum.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/manifest_server.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using json = nlohmann::ordered_json;

constexpr int kAgentPort = 8596;
constexpr const char* kSigningKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";

// A release that notes "<pid> <release>" in marker-<name> in its working directory, then does `then`.
std::string Release(const std::string& name, const std::string& release, const std::string& then) {
  return "#!/bin/sh\necho \"$$ " + release + "\" > \"marker-" + name + "\"\n" + then + "\n";
}

TEST(AgentAppTrial, AReleaseThatExitsAtOnceIsRolledBackAndThePreviousOneRunsAgain) {
  testsupport::ProbeTargets targets;
  ASSERT_TRUE(targets.ok()) << "the loopback probe targets could not be bound";
  testsupport::ManifestServer srv;
  ASSERT_TRUE(srv.Start());
  testsupport::TempDir dir;
  const std::string ws = dir.Path("ws"), name = daemontest::UniqueName("e2t"), path = ws + "/" + name;
  // Declared before the agent, so it is destroyed after it, also when an ASSERT returns early:
  // once the agent object is gone, app processes that outlived it are killed by name.
  struct Cleanup {
    std::string name;
    ~Cleanup() { daemontest::KillAllNamed({name}); }
  } cleanup{name};

  const std::string v1 = Release(name, "v1", "while :; do sleep 0.2; done"), v2 = Release(name, "v2", "exit 7");
  auto manifest = [&](const std::string& release, const std::string& body) {
    // The release is part of the served name, so v1 and v2 have separate downloads while the app's
    // own name stays the same.
    json app = testsupport::AppEntry(name, true, srv.Serve(name + "-" + release, body), body);
    app["hasGuard"] = true;
    app["starExec"] = "run";
    return json{{"apps", json::array({app})}};
  };
  // Exactly one process must exist and the marker must carry its pid. A marker left by an earlier
  // start therefore doesn't count, even if it names the right release.
  auto running = [&](const std::string& release) {
    auto pids = daemontest::PidsNamed(name);
    return pids.size() == 1 &&
           daemontest::ReadText(ws + "/marker-" + name) == std::to_string(pids[0]) + " " + release + "\n";
  };

  srv.SetManifest(manifest("v1", v1));
  ChildProcess::Options opts;
  opts.env["TOVRA_SIGNING_KEY"] = kSigningKey;
  ChildProcess agent(testsupport::TovraBinary(),
                     {"-w", ws, "-m", "SN12345678", "-log-level", "info", "-domain", srv.BaseUrl()}, opts);
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 60s)) << agent.Stdout();
  ASSERT_TRUE(daemontest::WaitFor([&] { return running("v1"); }, 10s)) << agent.Stdout();
  // The pid of the first v1 process. Without it, the wait after the rollback could be met by a v1
  // that had never been replaced.
  const pid_t before = daemontest::PidsNamed(name)[0];

  srv.SetManifest(manifest("v2", v2));
  const auto published = std::chrono::steady_clock::now();
  auto update = testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update");
  EXPECT_EQ(update.status, 200) << update.body;
  ASSERT_TRUE(agent.WaitForStdout("守护应用新版本试运行失败，已回滚到上一版本", 30s)) << agent.Stdout();
  ASSERT_TRUE(daemontest::WaitFor([&] { return running("v1") && daemontest::PidsNamed(name)[0] != before; }, 10s))
      << agent.Stdout();
  const auto back = std::chrono::steady_clock::now() - published;
  std::cout << "from publication to the previous release running again: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms\n";
  EXPECT_EQ(daemontest::ReadText(path), v1);
  // Stays null unless the message is found, which the is_object check below catches. Parsing
  // without exceptions turns a line that isn't JSON into a discarded value, which is skipped.
  json reverted;
  std::istringstream lines(agent.Stdout());
  for (std::string line; std::getline(lines, line);) {
    json r = json::parse(line, nullptr, false);
    if (r.is_object() && r["msg"] == "守护应用新版本试运行失败，已回滚到上一版本") reverted = r;
  }
  ASSERT_TRUE(reverted.is_object()) << agent.Stdout();
  EXPECT_EQ(reverted["level"], "ERROR");
  EXPECT_EQ(reverted["id"], "apps/" + name);
  // The record names the refused v2, although the file on disk is v1 again.
  EXPECT_EQ(reverted["checksum"], testsupport::Sha256Hex(v2));
  EXPECT_EQ(reverted["exit"], "exit status 7");

  auto answer = testsupport::Request("127.0.0.1", kAgentPort, "GET", "/status");
  ASSERT_EQ(answer.status, 200);
  const json status = json::parse(answer.body);
  ASSERT_EQ(status["guarded"].size(), 1u) << answer.body;
  EXPECT_EQ(status["guarded"][0]["state"], "reverted");
  EXPECT_EQ(status["guarded"][0]["refused_checksum"], testsupport::Sha256Hex(v2));
  // Other records may be present; one with this app's id is enough.
  bool counted = false;
  for (const json& r : status["retry_records"]) counted |= r["app_id"] == name;
  EXPECT_TRUE(counted) << answer.body;

  agent.Signal(SIGTERM);
  // A timeout yields -1 and so fails like a bad exit status.
  EXPECT_EQ(agent.Wait(30s).value_or(-1), 0) << agent.Stderr();
}

}  // namespace
