// A clock that stands still until the test moves it, for 24-hour and 7-day windows.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>

#include "base/time.h"

namespace testsupport {

// A wall-clock time given field by field, read as local time (the process's TZ) or as UTC.
inline base::SysTime CivilTime(int y, int mo, int d, int h, int mi, int s, bool utc) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(utc ? timegm(&tm) : std::mktime(&tm));
}
inline base::SysTime LocalTime(int y, int mo, int d, int h, int mi, int s) { return CivilTime(y, mo, d, h, mi, s, false); }
inline base::SysTime UtcTime(int y, int mo, int d, int h, int mi, int s) { return CivilTime(y, mo, d, h, mi, s, true); }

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
