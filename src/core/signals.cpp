#include "core/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/mutex.h"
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
  base::Mutex mu;
  std::condition_variable cv;
  bool subscribed GUARDED_BY(mu) = false;
  int pending GUARDED_BY(mu) = 0;           // the queued signal, 0 when empty
  bool woken GUARDED_BY(mu) = false;        // a wake-up without a signal, not yet taken
  bool stopSeen GUARDED_BY(mu) = false;     // a stop signal was queued at some time
  bool handingOver GUARDED_BY(mu) = false;  // the image is about to be replaced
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

// Takes one of `set`'s signals pending for this thread or the process, without waiting; 0 when none
// is. With `fd` (a signalfd for `set`) or, where there is none, sigtimedwait.
int TakePendingSignal(int fd, const sigset_t& set) {
  if (fd >= 0) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }
  const timespec now{};
  int sig = ::sigtimedwait(&set, nullptr, &now);
  return sig > 0 ? sig : 0;
}

// Waits until one of `set`'s signals may be pending; it stays pending.
void WaitForPendingSignal(int fd) {
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, -1);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A signal is taken out of the kernel only under the queue's lock and never while the image is being
// replaced: the exec ends this thread wherever it is, and a signal it had taken (sigwait takes it as
// it wakes, even when the exec's end of the other threads is what woke it) would be lost with it,
// neither stopping this image nor left pending for the next. Left in the kernel instead, it survives
// the exec on the process's pending set, and the next image takes it.
void SignalLoop(int fd) {
  const sigset_t set = HandledSignals();
  ShutdownQueue& q = Queue();
  for (;;) {
    WaitForPendingSignal(fd);
    int sig = 0;
    {
      base::MutexLock lock(q.mu);
      lock.Wait(q.cv, [&q]() REQUIRES(q.mu) { return !q.handingOver; });
      sig = TakePendingSignal(fd, set);
      if (sig == 0 || sig == SIGHUP) {
        // the log file is written out outside the lock
      } else if (q.subscribed) {
        q.stopSeen = true;
        if (q.pending == 0) q.pending = sig;  // a full queue drops the signal
        q.cv.notify_all();
        continue;
      }
    }
    if (sig == SIGHUP) {
      WriteOutLogFile();
    } else if (sig != 0) {
      EndByTheSignal(sig);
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
    // Without a signalfd (an old kernel) the thread looks for a pending signal every 100 ms instead.
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    std::thread(SignalLoop, fd).detach();
  });
}

void SubscribeShutdownSignals() {
  ShutdownQueue& q = Queue();
  base::MutexLock lock(q.mu);
  q.subscribed = true;
}

int WaitShutdownSignal() {
  ShutdownQueue& q = Queue();
  base::MutexLock lock(q.mu);
  lock.Wait(q.cv, [&q]() REQUIRES(q.mu) { return q.pending != 0 || q.woken; });
  int sig = q.pending;
  q.pending = 0;
  q.woken = false;
  return sig;
}

bool BeginImageHandover() {
  ShutdownQueue& q = Queue();
  base::MutexLock lock(q.mu);
  if (q.pending != 0 || q.stopSeen) return false;
  q.handingOver = true;
  return true;
}

void EndImageHandover() {
  ShutdownQueue& q = Queue();
  {
    base::MutexLock lock(q.mu);
    q.handingOver = false;
  }
  q.cv.notify_all();  // the signal thread takes signals again, among them any left pending meanwhile
}

void WakeShutdownWait() {
  ShutdownQueue& q = Queue();
  {
    base::MutexLock lock(q.mu);
    q.woken = true;
  }
  q.cv.notify_all();
}

}  // namespace core
