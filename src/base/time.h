// Time texts of the system: log time, RFC 3339 (whole seconds or up to nine fraction digits),
// dates for file names, and the clock seam that tests replace for 24-hour windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

/// An instant as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds. The clock's time point
/// counts nanoseconds in 64 bits and so ends near the years 1678 and 2262; times read from outside
/// (a manifest, the retry-record file) may carry any year from 0000 to 9999, and this form holds them
/// all without overflow.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999999999

  static Instant FromSys(SysTime t);
  /// The nearest clock time point; instants beyond the clock's range are clamped to its ends.
  SysTime ToSys() const;

  Instant operator+(std::chrono::nanoseconds d) const;
  Instant operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  /// The span from `b` to `a`, clamped to what nanoseconds can hold (about ±292 years).
  friend std::chrono::nanoseconds operator-(const Instant& a, const Instant& b);
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

/// Seconds since the Unix epoch of 0001-01-01T00:00:00Z, the usual "unset" time.
inline constexpr int64_t kYearOneSeconds = -62135596800;

/// An instant together with the UTC offset it is shown in (RFC 3339 keeps the offset it was read with).
/// The zero value is 0001-01-01T00:00:00Z, the text other systems write for an unset time, so that an
/// unset time survives a write and a read unchanged.
struct ZonedTime {
  Instant instant{kYearOneSeconds, 0};
  int offsetSeconds = 0;
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

/// Source of the current time; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};
/// The process-wide real clock.
const Clock& SystemClock();

/// `seconds` since the epoch in local time (localtime_r). Where time_t has 32 bits (Debian 12's
/// armhf) the C library ends in January 2038; a later instant is converted here with the UTC
/// offset in effect at that end, so dates and times stay right up to year 9999 in any zone
/// without daylight saving time (in one with it, the winter offset holds after 2038).
std::tm LocalTm(int64_t seconds);
/// The inverse of LocalTm for a local date and time (mktime with tm_isdst -1: fields out of their
/// ranges carry over, so tm_mday - 1 is the day before), in seconds since the epoch.
int64_t FromLocalTm(const std::tm& local);

/// The local UTC offset in effect at `t`, in seconds.
int LocalOffsetSeconds(SysTime t);
/// `t` in local time with its local offset.
ZonedTime ToLocal(SysTime t);

/// strftime-style formatting of `t` in local time ("%Y-%m-%d %H:%M:%S", "%Y%m%d%H%M%S", ...).
std::string FormatLocal(SysTime t, const char* format);

/// RFC 3339 with whole seconds and the numeric offset ("Z" when zero).
std::string FormatRFC3339(const ZonedTime& t);
/// RFC 3339 with up to nine fraction digits, trailing zeros dropped (no fraction when zero).
std::string FormatRFC3339Nano(const ZonedTime& t);
/// Parses RFC 3339 ("2025-03-01T08:15:30.1234567+08:00", "...Z"); keeps the offset.
Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace base
