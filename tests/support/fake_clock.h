// A clock that stands still until the test moves it, for 24-hour and 7-day windows.
#pragma once

#include <chrono>
#include <mutex>

#include "base/time.h"

namespace testsupport {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::SysTime start = base::SysTime{}) : now_(start) {}
  base::SysTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(base::SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<base::SysTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  base::SysTime now_;
};

}  // namespace testsupport
