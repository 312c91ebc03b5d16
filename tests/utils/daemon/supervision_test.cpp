// A daemon manager that restarts its apps on exit, with real children in a temporary workspace:
// how each kind of end is seen and answered, the back-off growing and resetting, the crash loop,
// the start at registration, and a stop while restarts wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "config/flags.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_apps.h"
#include "utils/daemon/manager.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using utils::daemon::GuardState;
using utils::daemon::Manager;
using Json = nlohmann::ordered_json;

// The real environment whose monotonic clock runs with real time plus what the test adds, so that
// back-offs of a minute and windows of ten minutes pass at once when the test says so.
class JumpingClock final : public base::EnvWrapper {
 public:
  JumpingClock() : EnvWrapper(base::DefaultEnv()) {}
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override { flags_.Workspace = ws_.path(); }
  void TearDown() override {
    manager_->StopDaemon();
    manager_->Update({}, {}, {});  // own children get SIGKILL
    externals_.clear();
    daemontest::KillAllNamed(names_);
    daemontest::WaitFor([&] {
      for (const auto& n : names_)
        if (!daemontest::PidsNamed(n).empty()) return false;
      return true;
    });
  }

  std::string Name(const std::string& tag) {
    names_.push_back(daemontest::UniqueName(tag));
    return names_.back();
  }

  void Register(const std::string& id, const std::string& command) {
    manager_->Update({{id, true}}, {{id, command}}, {});
  }

  // The n-th (from 1) record with `msg` for guard id `id`, waited for (bounded); null if none came.
  Json Nth(const std::string& msg, const std::string& id, size_t n, std::chrono::milliseconds bound = 10s) {
    Json found;
    daemontest::WaitFor(
        [&] {
          size_t seen = 0;
          for (const auto& r : logs_.WithMsg(msg))
            if (r["id"] == id && ++seen == n) {
              found = r;
              return true;
            }
          return false;
        },
        bound);
    return found;
  }
  size_t Count(const std::string& msg, const std::string& id) const {
    size_t n = 0;
    for (const auto& r : logs_.WithMsg(msg)) n += r["id"] == id;
    return n;
  }
  pid_t StartedPid(const std::string& id, size_t n) {
    Json r = Nth("守护进程启动成功", id, n);
    return r.is_null() ? 0 : r["pid"].get<pid_t>();
  }
  // Waits until the pending restart after the latest end is in place, then moves the clock past it.
  void SkipBackoff(const std::string& id, std::chrono::nanoseconds by) {
    ASSERT_TRUE(daemontest::WaitFor([&] {
      auto rec = manager_->Record(id);
      return rec && rec->startAt.has_value();
    }));
    clock_.Advance(by);
    manager_->ClockMoved();
  }

  testsupport::TempDir ws_;
  config::TsFlag flags_;
  testsupport::LogCapture logs_;
  JumpingClock clock_;
  std::shared_ptr<Manager> manager_ = Manager::New(clock_, flags_, utils::daemon::Supervision::kRestartOnExit);
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<ChildProcess>> externals_;
};

// Each kind of end is logged once with how it came about, and the app is running again after the
// first back-off of one second, by the manager alone.
TEST_F(SupervisionTest, EveryKindOfEndIsRestartedAfterOneSecond) {
  struct Case {
    std::string tag;
    std::string script;  // empty: a copy of sleep, ended by the test with `sig`
    int sig;
    bool adopted;
    std::string exit;  // how the end is reported (a prefix for the signals the C library words)
  };
  const std::vector<Case> cases = {
      {"e0", "sleep 0.2; exit 0", 0, false, "exit status 0"},
      {"e1", "sleep 0.2; exit 1", 0, false, "exit status 1"},
      {"kl", "", SIGKILL, false, "signal: killed"},
      {"sv", "", SIGSEGV, false, "signal: segmentation fault"},
      {"ad", "", SIGKILL, true, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string name = Name(c.tag);
    const std::string id = "apps/" + name;
    const std::string file = ws_.Path(name);
    pid_t first = 0;
    if (c.script.empty()) {
      daemontest::InstallSleep(file);
    } else {
      daemontest::InstallScript(file, c.script);
    }
    if (c.adopted) {
      externals_.push_back(std::make_unique<ChildProcess>(file, std::vector<std::string>{"30"}));
      first = externals_.back()->pid();
      ASSERT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(name) == std::vector<pid_t>{first}; }));
    }
    Register(id, "30");
    if (c.adopted) {
      auto rec = manager_->Record(id);
      ASSERT_TRUE(rec);
      ASSERT_EQ(rec->externalPID, first);
      externals_.back()->Signal(c.sig);
      ASSERT_TRUE(externals_.back()->Wait(5s).has_value());
    } else {
      first = StartedPid(id, 1);  // started at registration, not at a guard check
      ASSERT_GT(first, 0);
      if (c.sig != 0) {
        ASSERT_EQ(::kill(first, c.sig), 0);
      }
    }

    Json end = Nth("守护应用已退出", id, 1);
    ASSERT_FALSE(end.is_null());
    const auto endSeen = std::chrono::steady_clock::now();
    EXPECT_EQ(end["level"], "WARN");
    EXPECT_EQ(end["pid"], first);
    EXPECT_TRUE(end["exit"].get<std::string>().starts_with(c.exit)) << end.dump();
    EXPECT_LT(end["runtime"].get<int64_t>(), Nanos(10s));
    Json plan = Nth("守护应用将在退避后重启", id, 1);
    ASSERT_FALSE(plan.is_null());
    EXPECT_EQ(plan["delay"], Nanos(1s));

    Json again = Nth("守护应用退避后已重启", id, 1, 5s);
    ASSERT_FALSE(again.is_null());
    const auto delay = std::chrono::steady_clock::now() - endSeen;
    EXPECT_GE(delay, 900ms);
    EXPECT_LT(delay, 2500ms);
    EXPECT_NE(again["pid"], first);
    EXPECT_EQ(again["restarts"], 1);
    auto rec = manager_->Record(id);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->lastExit.starts_with(c.exit)) << rec->lastExit;
    EXPECT_TRUE(rec->lastEnd.has_value());
    EXPECT_EQ(rec->exitRestarts, 1);
    EXPECT_EQ(Count("守护应用已退出", id), 1u);  // each end once, not by two observers
    manager_->Update({}, {}, {});                // no further rounds of the short scripts
  }
}

// Short runs double the back-off until the fifth end within ten minutes makes a crash loop, which
// restarts at the longest back-off, is announced once, and ends after a healthy run, which also
// resets the back-off.
TEST_F(SupervisionTest, BackoffGrowsCrashLoopsAndResetsAfterAHealthyRun) {
  const std::string name = Name("bo");
  const std::string id = "apps/" + name;
  const std::string file = ws_.Path(name);
  daemontest::InstallScript(file, "exit 1");
  Register(id, "x");

  const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 60s, 60s};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    Json plan = Nth("守护应用将在退避后重启", id, i + 1);
    ASSERT_FALSE(plan.is_null());
    EXPECT_EQ(plan["delay"], Nanos(expected[i]));
    auto rec = manager_->Record(id);
    ASSERT_TRUE(rec);
    const bool looping = i >= 4;
    EXPECT_EQ(rec->state, looping ? GuardState::kCrashLoop : GuardState::kBackingOff);
    EXPECT_EQ(rec->backoff, expected[i]);
    EXPECT_EQ(Count("守护应用进入崩溃循环", id), looping ? 1u : 0u);
    if (i + 1 < expected.size()) SkipBackoff(id, expected[i]);
  }
  auto entered = logs_.WithMsg("守护应用进入崩溃循环");
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0]["level"], "WARN");
  EXPECT_EQ(entered[0]["ends"], 5);

  // A fixed release: its run counts as healthy once it has lasted a minute.
  daemontest::InstallScript(file, "exec sleep 30");
  SkipBackoff(id, 60s);
  Json restarted = Nth("守护应用退避后已重启", id, 6);
  ASSERT_FALSE(restarted.is_null());
  const pid_t healthy = restarted["pid"].get<pid_t>();
  EXPECT_EQ(manager_->Record(id)->state, GuardState::kCrashLoop);
  clock_.Advance(61s);
  manager_->ClockMoved();
  Json left = Nth("守护应用已脱离崩溃循环", id, 1, 5s);
  ASSERT_FALSE(left.is_null());
  EXPECT_EQ(left["level"], "WARN");
  auto rec = manager_->Record(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, GuardState::kRunning);
  EXPECT_EQ(rec->backoff, 0s);
  EXPECT_EQ(rec->exitRestarts, 6);

  // Its next end starts over at one second, and one end is no crash loop.
  ASSERT_EQ(::kill(healthy, SIGKILL), 0);
  Json plan = Nth("守护应用将在退避后重启", id, expected.size() + 1);
  ASSERT_FALSE(plan.is_null());
  EXPECT_EQ(plan["delay"], Nanos(1s));
  EXPECT_EQ(manager_->Record(id)->state, GuardState::kBackingOff);
  EXPECT_EQ(Count("守护应用进入崩溃循环", id), 1u);
  EXPECT_EQ(Count("守护应用已脱离崩溃循环", id), 1u);
}

// A run of a minute or more ended by a crash: the back-off is reset at that end even when the
// healthy mark was not reached while it ran (a clock that jumped).
TEST_F(SupervisionTest, AnEndAfterALongRunStartsOverAtOneSecond) {
  const std::string name = Name("lr");
  const std::string id = "apps/" + name;
  daemontest::InstallScript(ws_.Path(name), "sleep 0.3; exit 2");
  Register(id, "x");
  ASSERT_FALSE(Nth("守护应用将在退避后重启", id, 1).is_null());
  SkipBackoff(id, 1s);
  ASSERT_EQ(Nth("守护应用将在退避后重启", id, 2)["delay"], Nanos(2s));
  // The next run "lasts" 70 s: the clock jumps while it runs.
  SkipBackoff(id, 2s);
  ASSERT_FALSE(Nth("守护应用退避后已重启", id, 2).is_null());
  clock_.Advance(70s);
  Json end = Nth("守护应用已退出", id, 3);
  ASSERT_FALSE(end.is_null());
  EXPECT_GE(end["runtime"].get<int64_t>(), Nanos(70s));
  EXPECT_EQ(Nth("守护应用将在退避后重启", id, 3)["delay"], Nanos(1s));
}

// A stop cancels the pending restart at once: nothing is started afterwards, however long one
// waits, and a running app is left running.
TEST_F(SupervisionTest, StopDuringABackoffStartsNothingAfterwards) {
  const std::string crash = Name("sc"), keep = Name("sk");
  daemontest::InstallScript(ws_.Path(crash), "exit 1");
  daemontest::InstallSleep(ws_.Path(keep));
  manager_->Update({{"apps/" + crash, true}, {"apps/" + keep, true}}, {{"apps/" + crash, "x"}, {"apps/" + keep, "30"}},
                   {});
  const pid_t kept = StartedPid("apps/" + keep, 1);
  ASSERT_GT(kept, 0);
  // Into a crash loop, where the pending restart waits a whole minute.
  for (size_t i = 1; i <= 4; ++i) {
    ASSERT_FALSE(Nth("守护应用将在退避后重启", "apps/" + crash, i).is_null());
    SkipBackoff("apps/" + crash, 10s);
  }
  ASSERT_EQ(Nth("守护应用将在退避后重启", "apps/" + crash, 5)["delay"], Nanos(60s));
  ASSERT_TRUE(manager_->Record("apps/" + crash)->startAt.has_value());

  const auto t0 = std::chrono::steady_clock::now();
  manager_->StopDaemon();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  const size_t starts = logs_.WithMsg("守护进程启动成功").size();
  auto cancelled = logs_.WithMsg("已取消等待中的守护应用重启");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["count"], 1);
  auto rec = manager_->Record("apps/" + crash);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, GuardState::kStopped);
  EXPECT_FALSE(rec->startAt.has_value());

  clock_.Advance(10min);
  manager_->ClockMoved();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(logs_.WithMsg("守护进程启动成功").size(), starts);
  EXPECT_TRUE(daemontest::PidsNamed(crash).empty());
  EXPECT_EQ(::kill(kept, 0), 0);
  // An end seen after the stop is recorded, not answered.
  ASSERT_EQ(::kill(kept, SIGKILL), 0);
  ASSERT_FALSE(Nth("守护应用已退出", "apps/" + keep, 1).is_null());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count("守护应用将在退避后重启", "apps/" + keep), 0u);
  EXPECT_EQ(manager_->Record("apps/" + keep)->state, GuardState::kStopped);
}

// Registration starts an installed app at once; an app without its file waits for the guard check,
// and one already started is not started twice by a later registration.
TEST_F(SupervisionTest, RegistrationStartsInstalledAppsAtOnce) {
  const std::string here = Name("rh"), absent = Name("ra");
  daemontest::InstallSleep(ws_.Path(here));
  const auto t0 = std::chrono::steady_clock::now();
  manager_->Update({{"apps/" + here, true}, {"apps/" + absent, true}},
                   {{"apps/" + here, "30"}, {"apps/" + absent, "30"}}, {});
  const pid_t pid = StartedPid("apps/" + here, 1);
  ASSERT_GT(pid, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(manager_->Record("apps/" + here)->state, GuardState::kRunning);
  EXPECT_EQ(manager_->Record("apps/" + absent)->state, GuardState::kStopped);
  manager_->Update({{"apps/" + here, true}, {"apps/" + absent, true}},
                   {{"apps/" + here, "30"}, {"apps/" + absent, "30"}}, {});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(daemontest::PidsNamed(here), std::vector<pid_t>{pid});
  EXPECT_EQ(logs_.WithMsg("守护进程启动成功").size(), 1u);
  EXPECT_TRUE(logs_.WithMsg("启动守护进程失败").empty());
}

}  // namespace
