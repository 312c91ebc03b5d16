// A cancellation signal shared between the task that owns a piece of work and the tasks doing it,
// with an optional deadline. Cancel is final and reaches every context derived from this one;
// waiters wake at once. A context whose deadline has passed counts as cancelled.
//
//   auto life = base::NewContext();                     // cancelled by its owner's Stop
//   auto attempt = base::WithTimeout(life, 30s);         // one bounded step of the work
//   ... attempt->Cancelled() ...; attempt->Cancel();    // release it when the step returns
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"

namespace base {

class Context {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Cancels this context and every context derived from it; every present and future wait ends
  /// at once. Later calls do nothing.
  void Cancel();

  /// True once cancelled or once the deadline has passed.
  bool Cancelled() const;

  /// The deadline, if this context (or one it derives from) has one.
  std::optional<Deadline> deadline() const { return deadline_; }

  /// Waits up to `timeout`; true when the context is (or becomes) cancelled or reaches its
  /// deadline before the time is up, false when the whole time passed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    auto now = std::chrono::steady_clock::now();
    auto until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    bool deadlineFirst = deadline_ && *deadline_ <= until;
    if (deadlineFirst) until = *deadline_;
    MutexLock lock(mu_);
    if (lock.WaitUntil(cv_, until, [this]() REQUIRES(mu_) { return cancelled_; })) return true;
    return deadlineFirst;
  }

 private:
  friend std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  friend std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, Deadline deadline);
  static std::shared_ptr<Context> Derive(const std::shared_ptr<Context>& parent, std::optional<Deadline> deadline);

  /// Registers `child` to be cancelled with this context; cancels it at once when this one already is.
  void Adopt(const std::shared_ptr<Context>& child);

  std::optional<Deadline> deadline_;  // constant after construction
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<Context>> children_ GUARDED_BY(mu_);
};

/// A new, not yet cancelled context without a deadline.
std::shared_ptr<Context> NewContext();

/// A context cancelled with `parent` (nullptr: with nothing) or by its own Cancel.
std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

/// A context cancelled with `parent`, by its own Cancel, or when `deadline` passes; a parent's
/// earlier deadline stays in force.
std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, Context::Deadline deadline);

/// WithDeadline at `timeout` from now.
template <typename Rep, typename Period>
std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                     std::chrono::duration<Rep, Period> timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace base
