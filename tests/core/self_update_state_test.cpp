// The progress of the running process's self-update: which phase may follow which, what the status
// report calls each, and the operations that move it, with real threads where a stop waits for a swap.
#include "core/self_update_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <utility>

#include "support/fake_clock.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
using core::SelfUpdatePhase;
using P = SelfUpdatePhase;

const std::vector<P> kAll = {P::kIdle,     P::kWaiting, P::kDownloading, P::kPrepared,
                             P::kSwapping, P::kTrial,   P::kHandingOver, P::kHandedOver};

TEST(SelfUpdatePhaseTest, OnlyTheListedMovesAreAllowed) {
  const std::set<std::pair<P, P>> allowed = {
      {P::kIdle, P::kIdle},            // a run finds nothing to do
      {P::kIdle, P::kDownloading},     // a run claims the self-update
      {P::kWaiting, P::kIdle},         // a run finds nothing to do while the budget is spent
      {P::kWaiting, P::kDownloading},  // a later run tries again
      {P::kDownloading, P::kIdle},     // refused, download failed, state not written
      {P::kDownloading, P::kWaiting},  // the budget is spent
      {P::kDownloading, P::kPrepared},
      {P::kPrepared, P::kIdle},  // no task could be started
      {P::kPrepared, P::kSwapping},
      {P::kSwapping, P::kIdle},  // backup or swap failed, the old version is in place
      {P::kSwapping, P::kTrial},
      {P::kTrial, P::kHandingOver},
      {P::kHandingOver, P::kHandedOver},
  };
  for (P from : kAll) {
    for (P to : kAll) {
      EXPECT_EQ(core::SelfUpdateTransitionAllowed(from, to), allowed.contains({from, to}))
          << static_cast<int>(from) << " -> " << static_cast<int>(to);
    }
  }
}

TEST(SelfUpdatePhaseTest, NamesTheStatusReportShows) {
  const std::vector<std::pair<P, std::string_view>> names = {
      {P::kIdle, "idle"},         {P::kWaiting, "waiting"},   {P::kDownloading, "downloading"},
      {P::kPrepared, "prepared"}, {P::kSwapping, "prepared"}, {P::kTrial, "trial"},
      {P::kHandingOver, "idle"},  {P::kHandedOver, "idle"},
  };
  ASSERT_EQ(names.size(), kAll.size());
  for (const auto& [phase, name] : names) EXPECT_EQ(core::SelfUpdatePhaseName(phase), name);
}

class SelfUpdateProgressTest : public ::testing::Test {
 protected:
  // Claims and prepares a self-update whose task only says that it ran.
  void Prepare() {
    ASSERT_TRUE(progress_.Claim());
    ASSERT_TRUE(progress_.Prepare([this] { ran_ = true; }));
    progress_.JoinTasks();
    ASSERT_TRUE(ran_);
  }

  testsupport::FakeClock clock_;
  core::SelfUpdateProgress progress_{clock_};
  std::atomic<bool> ran_{false};
  std::atomic<bool> stopping_{false};
};

TEST_F(SelfUpdateProgressTest, OneSelfUpdateAtATime) {
  ASSERT_TRUE(progress_.Claim());
  EXPECT_EQ(progress_.status().state, "downloading");
  EXPECT_FALSE(progress_.Claim());  // a second run meanwhile
  // A run that finds its entry unchanged notes its result; the download in progress goes on.
  progress_.Settle("up_to_date");
  EXPECT_EQ(progress_.status().phase, P::kDownloading);
  EXPECT_EQ(progress_.status().lastResult, "up_to_date");
  EXPECT_FALSE(progress_.Claim());

  progress_.Release("download_failed", "boom");
  auto s = progress_.status();
  EXPECT_EQ(s.phase, P::kIdle);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.lastResult, "download_failed");
  EXPECT_EQ(s.lastError, "boom");
  EXPECT_EQ(s.lastTime, clock_.Now());
  EXPECT_TRUE(progress_.Claim());  // a later run may try again
}

TEST_F(SelfUpdateProgressTest, SpentBudgetWaitsAndIsRecordedOncePerSpell) {
  const base::SysTime until = clock_.Now() + 30min;
  ASSERT_TRUE(progress_.Claim());
  EXPECT_TRUE(progress_.Wait(until));
  auto s = progress_.status();
  EXPECT_EQ(s.state, "waiting");
  EXPECT_EQ(s.waitUntil, until);

  // Waiting claims nothing; the next spent budget is not worth another record, also after a run
  // that found nothing to do in between.
  ASSERT_TRUE(progress_.Claim());
  EXPECT_FALSE(progress_.status().waitUntil.has_value());
  EXPECT_FALSE(progress_.Wait(until));
  progress_.Settle("disabled");
  EXPECT_EQ(progress_.status().phase, P::kIdle);
  EXPECT_FALSE(progress_.status().waitUntil.has_value());
  ASSERT_TRUE(progress_.Claim());
  EXPECT_FALSE(progress_.Wait(until));

  // Once the budget allowed one, the next spell is recorded again.
  ASSERT_TRUE(progress_.Claim());
  progress_.BudgetAllows();
  progress_.Release("refused", "");
  ASSERT_TRUE(progress_.Claim());
  EXPECT_TRUE(progress_.Wait(until));
}

TEST_F(SelfUpdateProgressTest, StopBeforeTheSwapChangesNothing) {
  Prepare();
  stopping_ = true;
  EXPECT_FALSE(progress_.BeginSwap(stopping_));
  EXPECT_EQ(progress_.status().phase, P::kPrepared);
  EXPECT_FALSE(progress_.Claim());  // the process is about to end: no other self-update
  progress_.WaitForSwap();          // nothing to wait for
}

TEST_F(SelfUpdateProgressTest, MovesOutOfOrderAreRefused) {
  progress_.BeginTrial();
  progress_.EndTrial("updated", "");
  progress_.EndTask();
  EXPECT_FALSE(progress_.BeginSwap(stopping_));
  EXPECT_FALSE(progress_.Wait(clock_.Now()));
  EXPECT_FALSE(progress_.Prepare([this] { ran_ = true; }));
  progress_.JoinTasks();
  EXPECT_FALSE(ran_);
  EXPECT_EQ(progress_.status().phase, P::kIdle);
  EXPECT_EQ(progress_.status().lastResult, "");
}

// A stop waits while the executable is swapped, during the trial and during the hand-over, and goes
// on once the task has ended; a swap that fails ends the wait too.
TEST_F(SelfUpdateProgressTest, StopWaitsForTheSwapToEnd) {
  struct Case {
    std::string name;
    std::function<void(core::SelfUpdateProgress&)> toEnd;  // from swapping to the task's end
    P wantPhase;
    std::string wantResult;
  };
  const std::vector<Case> cases = {
      {"trial passed",
       [](core::SelfUpdateProgress& p) {
         p.BeginTrial();
         p.EndTrial("updated", "");
         p.EndTask();
       },
       P::kHandedOver, "updated"},
      {"backup failed", [](core::SelfUpdateProgress& p) { p.Release("replace_failed", "no backup"); }, P::kIdle,
       "replace_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::SelfUpdateProgress progress(clock_);
    ASSERT_TRUE(progress.Claim());
    std::promise<void> go;
    std::shared_future<void> goSeen = go.get_future().share();
    std::atomic<bool> swapped{false};
    ASSERT_TRUE(progress.Prepare([&] {
      swapped = progress.BeginSwap(stopping_);
      goSeen.wait();
      c.toEnd(progress);
    }));
    ASSERT_TRUE(daemontest::WaitFor([&] { return progress.status().phase == P::kSwapping; }, 10s));
    auto stop = std::async(std::launch::async, [&] { progress.WaitForSwap(); });
    EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
    go.set_value();
    EXPECT_EQ(stop.wait_for(10s), std::future_status::ready);
    progress.JoinTasks();
    EXPECT_TRUE(swapped);
    EXPECT_EQ(progress.status().phase, c.wantPhase);
    EXPECT_EQ(progress.status().state, "idle");
    EXPECT_EQ(progress.status().lastResult, c.wantResult);
  }
}

}  // namespace
