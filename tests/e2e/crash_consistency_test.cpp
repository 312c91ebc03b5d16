// The real agent killed with SIGKILL at random moments of its work, then started again: a power cut
// in the field. Whatever moment the cut hits (a first install, the replacement of a large app, the
// save of the retry records after a failed download, a self-update), every installed app afterwards
// holds either its old or its new content, whole, and is never missing once it was installed; the
// retry-record file reads; and the next run converges on the manifest.
//
// A trial of a guarded app's new release is cut at each of its moments (the download before the
// swap, right after the swap that keeps the previous file, while the release runs on trial, right
// after a revert put the previous file back): the app's file is whole, old or new, and the next start
// ends the trial one way or the other.
//
// The number of cuts is TOVRA_CRASH_CUTS (a few by default, for every suite run);
// scripts/crash_consistency.sh runs the long form.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "core/app_trials.h"
#include "core/retry_records.h"
#include "support/child_process.h"
#include "support/manifest_server.h"
#include "support/probe_targets.h"
#include "support/service_harness.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEntry;
using testsupport::ChildProcess;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kSigningKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";

int Cuts(int byDefault) {
  const char* v = std::getenv("TOVRA_CRASH_CUTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : byDefault;
}

std::string RandomBytes(std::mt19937& gen, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a cut may leave beside the apps until the next run repairs it: staging files and backups.
bool IsLeftover(const std::string& name) {
  return (name.starts_with('.') && name.ends_with(".new")) || name.find("-t2") != std::string::npos;
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    ASSERT_TRUE(srv_.Start());
  }

  std::vector<std::string> AgentArgs(const std::string& ws) {
    return {"-w", ws, "-m", "SN12345678", "-log-level", "info", "-domain", srv_.BaseUrl()};
  }
  ChildProcess::Options AgentEnv() {
    ChildProcess::Options opts;
    opts.env["TOVRA_SIGNING_KEY"] = kSigningKey;
    return opts;
  }

  // The retry-record file is absent or decodes.
  void ExpectRecordsRead(const std::string& ws, const std::string& when) {
    const std::string path = ws + "/.retry_records.json";
    if (!fs::exists(path)) return;
    auto table = core::DecodeRetryRecords(ReadFile(path));
    EXPECT_TRUE(table.has_value()) << when << ": " << ReadFile(path);
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::ManifestServer srv_;
};

TEST_F(CrashConsistency, AppsAreOldOrNewAfterEveryCutAndTheNextRunConverges) {
  const unsigned seed = std::random_device{}();
  std::mt19937 gen(seed);
  SCOPED_TRACE("cuts from seed " + std::to_string(seed));
  const int cuts = Cuts(6);
  const std::string ws = dir_.Path("ws");

  // Two releases of a large app served slowly (a replacement takes about a second), small apps that
  // change every round, and an app whose file never matches its checksum: each run records a failed
  // download and saves the retry records.
  const std::string big[2] = {RandomBytes(gen, 4 << 20), RandomBytes(gen, 4 << 20)};
  std::map<std::string, std::string> installed;  // what each app's file held after the last whole run
  auto manifestFor = [&](int round) {
    json apps = json::array(), tools = json::array();
    const std::string& b = big[round % 2];
    apps.push_back(AppEntry("big", true, srv_.Serve("big-" + std::to_string(round % 2), b, /*slow=*/true), b));
    for (const char* name : {"s1", "s2"}) {
      const std::string body = std::string(name) + " release " + std::to_string(round);
      apps.push_back(AppEntry(name, true, srv_.Serve(std::string(name) + "-" + std::to_string(round), body), body));
    }
    const std::string tool = "tool release " + std::to_string(round);
    tools.push_back(AppEntry("t1", true, srv_.Serve("t1-" + std::to_string(round), tool), tool));
    apps.push_back(AppEntry("bad", true, srv_.Serve("bad", "never what the manifest promises"), "something else"));
    return json{{"apps", apps}, {"tools", tools}};
  };
  auto expected = [&](int round) {
    return std::map<std::string, std::string>{{"big", big[round % 2]},
                                              {"s1", "s1 release " + std::to_string(round)},
                                              {"s2", "s2 release " + std::to_string(round)},
                                              {"tools/t1", "tool release " + std::to_string(round)}};
  };

  int cutMidTransfer = 0;
  for (int round = 0; round < cuts; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    srv_.SetManifest(manifestFor(round));
    const auto target = expected(round);

    // The cut: somewhere in the first synchronisation, after its first download began.
    {
      const int before = srv_.AllHits();
      ChildProcess agent(testsupport::TovraBinary(), AgentArgs(ws), AgentEnv());
      ASSERT_TRUE(daemontest::WaitFor([&] { return srv_.AllHits() > before; }, 30s))
          << agent.Stdout() << agent.Stderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(gen)));
      cutMidTransfer += !agent.WaitForStdout("同步服务初始化成功", 0ms);
      agent.Signal(SIGKILL);
      ASSERT_TRUE(agent.Wait(10s).has_value());
    }
    for (const auto& [app, content] : target) {
      const std::string path = ws + "/" + app;
      const bool wasInstalled = installed.contains(app);
      if (!fs::exists(path)) {
        EXPECT_FALSE(wasInstalled) << app << " went missing after the cut";
        continue;
      }
      const std::string now = ReadFile(path);
      EXPECT_TRUE(now == content || (wasInstalled && now == installed[app]))
          << app << " holds neither its old nor its new content (" << now.size() << " bytes)";
    }
    ExpectRecordsRead(ws, "after the cut");

    // The next run, not cut: one synchronisation brings every app to the manifest and repairs what
    // the cut left.
    {
      ChildProcess agent(testsupport::TovraBinary(), AgentArgs(ws), AgentEnv());
      ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 60s)) << agent.Stdout() << agent.Stderr();
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.Wait(30s).value_or(-1), 0) << agent.Stderr();
    }
    for (const auto& [app, content] : target) {
      EXPECT_TRUE(ReadFile(ws + "/" + app) == content) << app << " did not converge";
      installed[app] = content;
    }
    for (const auto& dir : {ws, ws + "/tools"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(IsLeftover(e.path().filename())) << e.path() << " left after a whole run";
      }
    }
    ExpectRecordsRead(ws, "after the next run");
    if (HasFatalFailure() || HasFailure()) break;
  }
  std::cout << cuts << " cuts, " << cutMidTransfer << " of them before the first synchronisation ended\n";
}

TEST_F(CrashConsistency, TheAgentsOwnProgramIsOldOrNewAfterEveryCutOfASelfUpdate) {
  if (auto why = testsupport::ServiceHarness::Unavailable()) GTEST_SKIP() << "no service harness: " << *why;
  const unsigned seed = std::random_device{}();
  std::mt19937 gen(seed);
  SCOPED_TRACE("cuts from seed " + std::to_string(seed));
  const int cuts = std::max(2, Cuts(10) / 5);

  const std::string exe = dir_.Path("bin/tovra"), ws = dir_.Path("ws");
  fs::create_directories(dir_.Path("bin"));
  const std::string old = ReadFile(testsupport::TovraBinary());
  const std::string newer = old + "\nbuild 1.0.12\n";  // another checksum, still a working agent
  json self = AppEntry("tovra", true, srv_.Serve("tovra", newer, /*slow=*/true), newer);
  self["version"] = "1.0.12";
  srv_.SetManifest({{"apps", {self}}});
  auto binDir = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path("bin"))) names.push_back(e.path().filename());
    return names;
  };

  int foundNew = 0, foundBackup = 0;
  for (int round = 0; round < cuts; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(dir_.Path("bin"));
    fs::create_directories(dir_.Path("bin"));
    dir_.Write("bin/tovra", old, 0700);
    // Each round is a device that has not updated itself lately: the self-update budget, which
    // would hold back the third round's update for half an hour, starts afresh.
    fs::remove(ws + "/.self_update.json");
    // The cut: anywhere from the download of the new release through its trial and hand-over. The
    // harness kills the whole group, as a power cut ends every process.
    {
      const int before = srv_.Hits("tovra");
      testsupport::ServiceHarness agent(exe, AgentArgs(ws), AgentEnv());
      ASSERT_TRUE(daemontest::WaitFor([&] { return srv_.Hits("tovra") > before; }, 30s)) << agent.main().Stdout();
      // Every other cut lands in the short trial of the new version, a moment a random delay from
      // the download's start would seldom hit.
      if (round % 2 == 1) {
        ASSERT_TRUE(agent.main().WaitForStdout("新版本试运行中", 60s)) << agent.main().Stdout();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(gen)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(gen)));
      }
    }
    const std::string now = ReadFile(exe);
    foundNew += now == newer;
    foundBackup += fs::exists(exe + ".backup");
    EXPECT_TRUE(now == old || now == newer) << "the agent's program holds " << now.size() << " bytes";
    struct stat st {};
    EXPECT_TRUE(::stat(exe.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) << "the agent's program is not executable";
    ExpectRecordsRead(ws, "after the cut");

    // The next start finishes the update (or finds it done) and leaves only the program.
    {
      testsupport::ServiceHarness agent(exe, AgentArgs(ws), AgentEnv());
      ASSERT_TRUE(agent.main().WaitForStdout("同步插件无需更新", 120s)) << agent.main().Stdout();
      agent.main().Signal(SIGTERM);
      EXPECT_TRUE(daemontest::WaitFor([&] { return !agent.MainRunning(); }, 30s));
    }
    EXPECT_TRUE(ReadFile(exe) == newer) << "the update did not complete";
    // Until the new version has run for its commit period, the old program stays beside it as the
    // backup, with the record that counts the new one's starts; once committed, the program alone.
    // Nothing else is ever left.
    auto names = binDir();
    std::sort(names.begin(), names.end());
    const std::vector<std::string> committed{"tovra"}, pending{"tovra", "tovra.backup", "tovra.commit"};
    EXPECT_TRUE(names == committed || names == pending) << testing::PrintToString(names);
    if (names == pending) {
      EXPECT_TRUE(ReadFile(exe + ".backup") == old) << "the backup is not the program that ran before";
    }
    ExpectRecordsRead(ws, "after the next run");
    if (HasFailure()) break;
  }
  std::cout << cuts << " cuts of a self-update: " << foundNew << " found the new version in place, " << foundBackup
            << " a backup beside it\n";
}

TEST_F(CrashConsistency, AGuardedAppsFileIsWholeAfterEveryCutOfATrialAndTheNextStartEndsTheTrial) {
  const unsigned seed = std::random_device{}();
  std::mt19937 gen(seed);
  SCOPED_TRACE("cuts from seed " + std::to_string(seed));
  const int cuts = std::max(4, Cuts(8) / 2);
  const std::string name = daemontest::UniqueName("cct"), ws = dir_.Path("ws"), path = ws + "/" + name;
  struct Cleanup {
    std::string name;
    ~Cleanup() { daemontest::KillAllNamed({name}); }
  } cleanup{name};
  auto powerCut = [&](ChildProcess& agent) {
    agent.Signal(SIGKILL);
    ASSERT_TRUE(agent.Wait(10s).has_value());
    daemontest::KillAllNamed({name});  // a power cut ends the apps too
  };

  const std::string v1 = "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
  // The releases on trial carry two megabytes the shell never reads, so that their download takes a
  // while on the slow route and a cut can land in it.
  const std::string pad = "# " + std::string(2 << 20, 'x') + "\n";
  const std::string holds = "#!/bin/sh\nwhile :; do sleep 0.3; done\n" + pad, exits = "#!/bin/sh\nexit 4\n" + pad;
  auto manifest = [&](const std::string& key, const std::string& body, bool slow) {
    json app = AppEntry(name, true, srv_.Serve(key, body, slow), body);
    app["hasGuard"] = true;
    app["starExec"] = "run";
    return json{{"apps", json::array({app})}};
  };
  const char* moments[] = {"before the swap", "after the swap", "during the trial", "during the revert"};

  int undone = 0;
  for (int round = 0; round < cuts; ++round) {
    const int moment = round % 4;
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", cut " + moments[moment]);
    fs::remove_all(ws);
    // A device that runs the previous release.
    srv_.SetManifest(manifest("cct-v1", v1, false));
    {
      ChildProcess agent(testsupport::TovraBinary(), AgentArgs(ws), AgentEnv());
      ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 60s)) << agent.Stdout();
      ASSERT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(name).size() == 1; }, 10s));
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.Wait(30s).value_or(-1), 0);
    }
    const std::string& release = moment == 3 ? exits : holds;
    srv_.SetManifest(manifest(moment == 3 ? "cct-exits" : "cct-holds", release, moment == 0));
    {
      const int before = srv_.AllHits();
      ChildProcess agent(testsupport::TovraBinary(), AgentArgs(ws), AgentEnv());
      switch (moment) {
        case 0:
          ASSERT_TRUE(daemontest::WaitFor([&] { return srv_.AllHits() > before; }, 30s)) << agent.Stdout();
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(gen)));
          break;
        case 1: ASSERT_TRUE(agent.WaitForStdout("应用更新成功", 60s)) << agent.Stdout(); break;
        case 2:
          ASSERT_TRUE(agent.WaitForStdout("守护应用新版本试运行中", 60s)) << agent.Stdout();
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(gen)));
          break;
        case 3: ASSERT_TRUE(agent.WaitForStdout("守护应用新版本试运行失败", 60s)) << agent.Stdout(); break;
      }
      powerCut(agent);
    }
    const std::string now = ReadFile(path);
    EXPECT_TRUE(now == v1 || now == release) << "the app's file holds " << now.size() << " bytes";
    struct stat st {};
    EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) << "the app's file is not executable";
    auto state = core::ReadAppTrials(ws + "/" + core::kAppTrialsFileName);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    if (moment != 0) {
      EXPECT_EQ(now, moment == 3 ? v1 : release) << "the swap was done before the cut";
    }

    // The next start undoes a trial left undecided, and its synchronisation ends it: the release
    // that holds is kept, the one that exits is refused; either way one whole file and nothing beside.
    {
      ChildProcess agent(testsupport::TovraBinary(), AgentArgs(ws), AgentEnv());
      ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 60s)) << agent.Stdout();
      undone += agent.WaitForStdout("守护应用试运行未完成，已恢复上一版本", 0ms);
      if (moment == 3) {
        EXPECT_TRUE(agent.WaitForStdout("跳过试运行失败的版本", 0ms) ||
                    agent.WaitForStdout("守护应用新版本试运行失败", 30s))
            << agent.Stdout();
      } else {
        EXPECT_TRUE(agent.WaitForStdout("守护应用新版本已保留", 60s)) << agent.Stdout();
      }
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.Wait(30s).value_or(-1), 0) << agent.Stderr();
    }
    EXPECT_TRUE(ReadFile(path) == (moment == 3 ? v1 : release)) << "the trial did not end";
    for (const auto& e : fs::directory_iterator(ws)) {
      const std::string n = e.path().filename();
      EXPECT_FALSE(IsLeftover(n) || n.ends_with(".previous")) << n << " left after the trial ended";
    }
    state = core::ReadAppTrials(ws + "/" + core::kAppTrialsFileName);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->trials.empty());
    EXPECT_EQ(state->refused.size(), moment == 3 ? 1u : 0u);
    daemontest::KillAllNamed({name});
    if (HasFailure()) break;
  }
  std::cout << cuts << " cuts of trials, " << undone << " of them undone at the next start\n";
}

}  // namespace
