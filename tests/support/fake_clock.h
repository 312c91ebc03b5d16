// The real environment with a clock that stands still until the test moves it, for 24-hour and
// 7-day windows.
#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "base/env.h"
#include "base/time.h"

namespace testsupport {

// A wall-clock time given field by field, read as local time (the process's TZ) or as UTC. Not
// through time_t, which ends in 2038 on 32-bit targets.
inline base::SysTime CivilTime(int y, int mo, int d, int h, int mi, int s, bool utc) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  if (!utc) return base::SysTime(std::chrono::seconds(base::FromLocalTm(tm)));
  // UTC: days since the epoch of the proleptic Gregorian date (fields out of range carry over).
  int64_t months = int64_t{y} * 12 + (mo - 1);
  int64_t year = (months >= 0 ? months : months - 11) / 12;
  int64_t m = months - year * 12 + 1;
  year -= m <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468 + (d - 1);
  return base::SysTime(std::chrono::seconds(days * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + s));
}
inline base::SysTime LocalTime(int y, int mo, int d, int h, int mi, int s) {
  return CivilTime(y, mo, d, h, mi, s, false);
}
inline base::SysTime UtcTime(int y, int mo, int d, int h, int mi, int s) { return CivilTime(y, mo, d, h, mi, s, true); }

/// A clock that answers the queued instants one per reading, then keeps the last (for token
/// lifetimes read at signing and at checking).
class SequenceClock final : public base::Clock {
 public:
  explicit SequenceClock(std::vector<base::SysTime> times) : times_(times.begin(), times.end()) {}
  base::SysTime Now() const override {
    base::SysTime t = times_.front();
    if (times_.size() > 1) times_.pop_front();
    return t;
  }

 private:
  mutable std::deque<base::SysTime> times_;
};

/// Seconds (and milliseconds) after the epoch.
inline base::SysTime At(int64_t seconds, int64_t millis = 0) {
  return base::SysTime(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

class FakeClock final : public base::EnvWrapper {
 public:
  explicit FakeClock(base::SysTime start = base::SysTime{}) : EnvWrapper(base::DefaultEnv()), now_(start) {}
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
