#include "core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "utils/slog/logger.h"
#include "utils/slog/setup.h"

namespace core {
namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The shutdown queue. Lives until the process ends: the signal thread is never joined.
struct ShutdownQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;  // guarded by mu
  int pending = 0;          // guarded by mu; the queued signal, 0 when empty
  bool woken = false;       // guarded by mu; a wake-up without a signal, not yet taken
  bool stopSeen = false;    // guarded by mu; a stop signal was queued at some time
  bool handingOver = false; // guarded by mu; the image is about to be replaced
};

ShutdownQueue& Queue() {
  static auto* queue = new ShutdownQueue();
  return *queue;
}

void WriteOutLogFile() {
  utils::slog::Info("收到挂起信号，写出日志文件缓冲", "signal", SIGHUP);
  if (auto s = utils::slog::FlushLogFile(); !s) utils::slog::Warn("写出日志文件缓冲失败", "error", s.error());
}

// Start-up has not reached the shutdown wait: nothing is running yet that a stop would take down
// in order, so the process ends the way it would without a subscription, by the signal itself, once
// the records so far are on disk.
[[noreturn]] void EndByTheSignal(int sig) {
  utils::slog::Info("启动未完成，收到退出信号，插件退出", "signal", sig);
  (void)utils::slog::FlushLogFile();
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);  // delivered to this thread, where it is now unblocked: the default action ends the process
  ::_exit(128 + sig);
}

// Leaves `sig` pending on the process for the next image and takes no more signals: taking it again
// would only put it back. The thread that replaces the image keeps it blocked, so it stays pending
// through the exec.
[[noreturn]] void LeaveForTheNextImage(int sig) {
  ::kill(::getpid(), sig);
  for (;;) ::pause();
}

void Deliver(int sig) {
  ShutdownQueue& q = Queue();
  {
    std::unique_lock lock(q.mu);
    if (q.handingOver) {
      lock.unlock();
      LeaveForTheNextImage(sig);
    }
    if (q.subscribed) {
      q.stopSeen = true;
      if (q.pending == 0) q.pending = sig;  // a full queue drops the signal
      q.cv.notify_all();
      return;
    }
  }
  EndByTheSignal(sig);
}

void SignalLoop() {
  const sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      WriteOutLogFile();
    } else {
      Deliver(sig);
    }
  }
}

}  // namespace

void StartSignalThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(SignalLoop).detach();
  });
}

void SubscribeShutdownSignals() {
  ShutdownQueue& q = Queue();
  std::lock_guard lock(q.mu);
  q.subscribed = true;
}

int WaitShutdownSignal() {
  ShutdownQueue& q = Queue();
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&q] { return q.pending != 0 || q.woken; });
  int sig = q.pending;
  q.pending = 0;
  q.woken = false;
  return sig;
}

bool BeginImageHandover() {
  ShutdownQueue& q = Queue();
  std::lock_guard lock(q.mu);
  if (q.pending != 0 || q.stopSeen) return false;
  q.handingOver = true;
  return true;
}

void EndImageHandover() {
  ShutdownQueue& q = Queue();
  std::lock_guard lock(q.mu);
  q.handingOver = false;
}

void WakeShutdownWait() {
  ShutdownQueue& q = Queue();
  {
    std::lock_guard lock(q.mu);
    q.woken = true;
  }
  q.cv.notify_all();
}

}  // namespace core
