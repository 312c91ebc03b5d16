// Time texts of the system: log time, RFC 3339 (whole seconds or up to nine fraction digits),
// dates for file names, and the clock seam that tests replace for 24-hour windows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

/// An instant together with the UTC offset it is shown in (RFC 3339 keeps the offset it was read with).
struct ZonedTime {
  SysTime instant{};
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
