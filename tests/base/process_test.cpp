// Listing processes and running commands: the table as /proc shows it, and a command that takes
// nothing of the calling program with it (descriptors, ignored or blocked signals).
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

TEST(ListProcesses, HoldsThisProcessAndAChildInAscendingOrder) {
  auto child = base::RunCommand("true", {});  // a process that came and went: no trace expected
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  auto pids = base::ListProcesses();
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_TRUE(std::ranges::is_sorted(*pids));
  EXPECT_TRUE(std::ranges::binary_search(*pids, ::getpid()));
  EXPECT_TRUE(std::ranges::binary_search(*pids, sleeper));
  EXPECT_TRUE(std::ranges::none_of(*pids, [](pid_t p) { return p <= 0; }));
}

// The agent ignores SIGPIPE and blocks the stop signals in every thread, and a library may open a
// file without close-on-exec; none of it may reach a command it runs.
TEST(RunCommand, TheCommandGetsNoDescriptorAndNoSignalStateOfOurs) {
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 100);  // no close-on-exec
  ASSERT_GE(leaked, 100);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  const std::string fd = std::to_string(leaked);
  auto out =
      base::CommandOutput("sh", {"-c", "test -e /proc/self/fd/" + fd +
                                           " && echo leaked; sed -n 's/^Sig\\(Blk\\|Ign\\):\t//p' /proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().Text();
  std::istringstream lines(*out);
  std::string blocked, ignored;
  ASSERT_TRUE(lines >> blocked >> ignored) << *out;  // a "leaked" line would come first
  EXPECT_EQ(blocked, "0000000000000000");
  // The classic signals only: a test runner may hand down ignored real-time signals that the C
  // library keeps for itself and cannot reset.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
}

TEST(RunCommand, StatusAndErrors) {
  auto ok = base::RunCommand("sh", {"-c", "printf 'a\\nb'; exit 3"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->exitStatus, 3);
  EXPECT_EQ(ok->output, "a\nb");
  auto killed = base::RunCommand("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exitStatus, 128 + SIGKILL);

  auto failed = base::CommandOutput("false", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 1");
  auto missing = base::RunCommand("tovra-test-no-such-command", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"tovra-test-no-such-command\": No such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

// A child started with a parent-death signal does not outlive the process that started it: an
// intermediate process starts it and exits at once.
TEST(Spawn, ChildWithParentDeathSignalEndsWithItsParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    base::SpawnRequest r;
    r.path = "/bin/sleep";
    r.args = {"60"};
    r.parentDeathSignal = SIGKILL;
    auto pid = base::Spawn(r);
    pid_t value = pid ? *pid : -1;
    (void)!::write(report[1], &value, sizeof value);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto alive = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the child outlived its parent";
  if (alive()) ::kill(child, SIGKILL);
}

}  // namespace
