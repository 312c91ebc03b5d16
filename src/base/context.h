// A cancellation signal shared between the task that owns a piece of work and the tasks doing it:
// Cancel is final; waiters wake at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace base {

class Context {
 public:
  /// Cancels; every present and future wait ends at once. Later calls do nothing.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  /// Waits up to `timeout`; true when the context is (or becomes) cancelled.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

/// A new, not yet cancelled context.
inline std::shared_ptr<Context> NewContext() { return std::make_shared<Context>(); }

}  // namespace base
