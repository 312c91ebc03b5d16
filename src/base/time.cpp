/*
 * Converts between instants, local calendar fields and text. Calendar work runs on a signed count
 * of days since 1970-01-01, which CivilFromDays and DaysFromCivil translate to and from year,
 * month and day, while FloorDiv puts seconds before 1970 on the right day. Formatting adds the
 * offset to the instant before printing, and parsing subtracts it again. Local time comes from the
 * C library where time_t reaches and from the day arithmetic beyond that.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};

std::string OffsetText(int offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  // The divisions below need a positive number: -12600 prints as "-03:30".
  int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
  return buf;
}

// The proleptic Gregorian date of a day count since 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, so that a leap day is the last day of its counted year and eras
  // of 400 years (146097 days) line up.
  z += 719468;
  // Division rounds toward zero, so a negative count is lowered first to get the floor: day -1
  // falls in era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take the leap days out of the day of the era, so that dividing by 365 gives a
  // year from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, five of them spanning 153 days. Day 0 gives mp 0, 1 March; day 306
  // gives mp 10, 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the counted year that began the March before, so their calendar
  // year is one higher.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds the quotient down, so that with a positive divisor the remainder is never negative: -1
// over 86400 gives -1, which leaves second 86399 of the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string DateTimeText(const ZonedTime& t) {
  const int64_t local = t.instant.seconds + t.offsetSeconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                static_cast<int>(secOfDay % 60));
  return buf;
}

// Accepts exactly n decimal digits, with no sign or space, and leaves out untouched on failure.
// The bounds are checked before any byte is read, so callers may ask beyond the end of a short
// text.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(int y, unsigned m, unsigned d) {
  // Years start in March here too. For 1970-01-01 this gives year 1969, era 4, year 369 of the era
  // and day 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
}

// The instants time_t can hold, as 64-bit seconds.
constexpr int64_t kTimeTMax = static_cast<int64_t>(std::numeric_limits<std::time_t>::max());
constexpr int64_t kTimeTMin = static_cast<int64_t>(std::numeric_limits<std::time_t>::min());

// The end of time_t's range nearest `seconds`, a day inside it so that mktime's own arithmetic with
// the zone's offset cannot leave it either.
std::time_t NearestTimeT(int64_t seconds) {
  return static_cast<std::time_t>(seconds > 0 ? kTimeTMax - 86400 : kTimeTMin + 86400);
}

}  // namespace

std::tm LocalTm(int64_t seconds) {
  std::tm tm{};
  // With a 64-bit time_t this holds for every value, and the code after the block serves only
  // narrower ones.
  if (seconds >= kTimeTMin && seconds <= kTimeTMax) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    localtime_r(&tt, &tm);
    return tm;
  }
  std::time_t edge = NearestTimeT(seconds);
  localtime_r(&edge, &tm);  // the offset, zone name and standard time at the end of the range
  const int64_t local = seconds + tm.tm_gmtoff;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // Only the date and time fields are replaced; the offset, zone name and daylight saving flag
  // stay as localtime_r set them for the edge.
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(secOfDay / 3600);
  tm.tm_min = static_cast<int>(secOfDay / 60 % 60);
  tm.tm_sec = static_cast<int>(secOfDay % 60);
  // The sum is days + 4 modulo 7, never negative, with Sunday as 0: day 0 gives 4, day -5 gives 6.
  tm.tm_wday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(static_cast<int>(y), 1, 1));
  return tm;
}

int64_t FromLocalTm(const std::tm& local) {
  // Months and days out of range carry over as in mktime; the rest is linear in seconds.
  const int64_t months = int64_t{local.tm_year} * 12 + local.tm_mon;
  // Floored, so that a negative month borrows from the year: tm_year 125 with tm_mon -1 is month
  // 1499, which gives 2024 and December.
  const int64_t year = FloorDiv(months, 12) + 1900;
  const unsigned month = static_cast<unsigned>(months - FloorDiv(months, 12) * 12) + 1;
  const int64_t wall = (DaysFromCivil(static_cast<int>(year), month, 1) + local.tm_mday - 1) * 86400 +
                       int64_t{local.tm_hour} * 3600 + int64_t{local.tm_min} * 60 + local.tm_sec;
  // mktime where time_t reaches (it knows the zone's daylight saving rules), else the offset of
  // the end of the range, as LocalTm uses there.
  if (wall > kTimeTMin + int64_t{2} * 86400 && wall < kTimeTMax - int64_t{2} * 86400) {
    // mktime normalises the struct it is given, so it gets a copy, and -1 leaves the daylight
    // saving decision to it.
    std::tm tm = local;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
  }
  std::time_t edge = NearestTimeT(wall);
  std::tm tm{};
  localtime_r(&edge, &tm);
  return wall - tm.tm_gmtoff;
}

Instant Instant::FromSys(SysTime t) {
  // Split the count itself: going through whole seconds as a duration would overflow in the last
  // partial second before the clock's earliest time point, whose floor lies outside its range.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Keeps nanos in its range, on which the field-by-field comparison of instants relies: -1 ns
  // becomes second -1 with 999999999 nanos.
  if (rem < 0) {
    secs -= 1;
    rem += 1000000000;
  }
  return Instant{secs, static_cast<int32_t>(rem)};
}

SysTime Instant::ToSys() const {
  // One second short of the clock's end, so that adding nanos to an accepted value cannot
  // overflow.
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() - 1;
  if (seconds > kMaxSecs) return SysTime::max();
  if (seconds < -kMaxSecs) return SysTime::min();
  return SysTime{
      std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos))};
}

Instant Instant::operator+(std::chrono::nanoseconds d) const {
  // Floored, so that the remainder is not negative and n carries at most one second. Adding -1 ns
  // to 5 s gives whole -1 and n 999999999, hence second 4.
  auto whole = std::chrono::floor<std::chrono::seconds>(d);
  int64_t n = nanos + (d - whole).count();
  Instant out{seconds + whole.count() + n / 1000000000, static_cast<int32_t>(n % 1000000000)};
  return out;
}

std::chrono::nanoseconds operator-(const Instant& a, const Instant& b) {
  // Years 0000-9999 differ by at most about 3.2e11 s, far inside 64 bits; only the step to
  // nanoseconds can overflow.
  const int64_t secs = a.seconds - b.seconds;
  const int64_t nanos = int64_t{a.nanos} - b.nanos;
  // The spare second leaves room for nanos, which may have either sign: 2 s less 1.999999999 s is
  // secs 1 and nanos -999999999, together 1 ns.
  constexpr int64_t kLimit = std::chrono::nanoseconds::max().count() / 1000000000 - 1;
  if (secs > kLimit) return std::chrono::nanoseconds::max();
  if (secs < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(secs * 1000000000 + nanos);
}

const Clock& SystemClock() {
  // Built on the first call, which the language makes thread-safe; it has no state, so callers can
  // share it.
  static const RealClock clock;
  return clock;
}

int LocalOffsetSeconds(SysTime t) {
  return static_cast<int>(LocalTm(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()).tm_gmtoff);
}

ZonedTime ToLocal(SysTime t) { return ZonedTime{Instant::FromSys(t), LocalOffsetSeconds(t)}; }

std::string FormatLocal(SysTime t, const char* format) {
  // to_time_t may round; floor keeps a record from showing the next second.
  std::tm tm = LocalTm(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  char buf[64];
  // strftime returns 0 when the result does not fit the buffer, so such a format yields an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339(const ZonedTime& t) { return DateTimeText(t) + OffsetText(t.offsetSeconds); }

std::string FormatRFC3339Nano(const ZonedTime& t) {
  const int32_t nanos = t.instant.nanos;
  std::string frac;
  if (nanos != 0) {
    char buf[16];
    // Padded to nine digits before trimming, or leading zeros would be lost: 5000000 becomes
    // "005000000" and then ".005".
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
    frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    frac = "." + frac;
  }
  return DateTimeText(t) + frac + OffsetText(t.offsetSeconds);
}

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid syntax"); };
  int year, month, day, h, m, sec;
  // The length test stands before the first direct index and covers all those below; 20 bytes is
  // the shortest form, whole seconds with "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. February has 29 there, so the leap year test
  // turns that day down in common years.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || h > 23 ||
      m > 59 || sec > 59)
    return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, which truncates and keeps nanos from
      // overflowing.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad();
    // Scales a shorter fraction to nanoseconds: ".12" gives 12 and then 120000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The text shows local time, so the offset comes off: 08:15 at +08:00 is 00:15 UTC.
  long long secs = days * 86400 + h * 3600LL + m * 60LL + sec - offset;
  return ZonedTime{Instant{secs, static_cast<int32_t>(nanos)}, offset};
}

}  // namespace base
