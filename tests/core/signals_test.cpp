// A stop that arrives while the process replaces its own image. This program runs itself as the
// process under test: started with the chain variable set, it acts, before its tests could start,
// the way the agent does around a hand-over (signal thread, shutdown wait on the main thread, the
// image replaced from another thread) and never returns to the test framework.
#include "core/signals.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/handover.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

// How many hand-overs are still to come in the process started with it.
constexpr const char* kChainEnv = "TOVRA_TEST_HANDOVER_CHAIN";

// One image of the process: hands over to the next image while a stop is on its way, or, as that
// next image, carries the stop out. Exits 0 after the orderly stop, 3 after another signal.
[[noreturn]] void RunImage(int handOversLeft) {
  if (std::getenv(core::kHandedOverEnv) != nullptr) ::unsetenv(core::kHandedOverEnv);
  // As the agent does once started (and its handed-over image before its first thread): a stop is
  // queued for the shutdown wait instead of ending the process.
  core::SubscribeShutdownSignals();
  core::StartSignalThread();
  if (handOversLeft > 0) {
    std::thread([handOversLeft] {
      if (!core::BeginImageHandover()) return;  // a stop came first: the main thread carries it out
      // The stop comes after the hand-over has begun, while the signal thread is still waiting in
      // the kernel; the exec follows at once, as it does in the agent after its last log record.
      ::kill(::getpid(), SIGTERM);
      ::setenv(kChainEnv, std::to_string(handOversLeft - 1).c_str(), 1);
      (void)core::ReplaceProcessImage("/proc/self/exe", {}, {std::string(core::kHandedOverEnv) + "=1"});
      ::_exit(2);
    }).detach();
  }
  const int sig = core::WaitShutdownSignal();
  ::_exit(sig == SIGTERM ? 0 : 3);
}

const bool kRunsAsImage = [] {
  if (const char* left = std::getenv(kChainEnv)) RunImage(std::atoi(left));
  return false;
}();

TEST(ImageHandover, StopArrivingDuringTheExecEndsTheNextImageInOrder) {
  // One processor for the whole process: the signal thread woken by the stop then competes with the
  // thread that replaces the image, the way it does on a busy device, and the exec often comes
  // before the signal thread has run.
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  testsupport::ChildProcess::Options opts;
  opts.env[kChainEnv] = "1";
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    // The affinity is inherited by the child started below and by every thread and image of it.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    testsupport::ChildProcess process("/proc/self/exe", {}, opts);
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
    const std::optional<int> status = process.Wait(10s);
    ASSERT_EQ(status, std::optional<int>(0)) << "the stop was lost in the hand-over";
  }
}

}  // namespace
