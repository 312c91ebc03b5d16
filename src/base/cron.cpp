/*
 * Turns a textual schedule into bit masks or a fixed interval, finds the next matching instant in
 * local time, and starts jobs from one scheduling thread. ParseCronSpec sends "@" descriptors to
 * ParseDescriptor and splits other text into fields, which ParseField and ParseRange turn into
 * masks. NextRun converts an instant to civil time, lets NextCivil move it forward to a match, and
 * converts back. The Cron loop plans its entries with NextRun and sleeps until the earliest;
 * entries and run flags are shared under mu_. Start and Stop take lifecycleMu_ before mu_, an
 * order to keep.
 */
#include "base/cron.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>
#include <system_error>

#include "base/fs.h"

namespace base {
namespace {

using std::chrono::nanoseconds;

// ---- durations ----------------------------------------------------------------------------------

Error DurationError(std::string_view text) { return Error("无效的时间间隔: \"" + std::string(text) + "\""); }

// Compares the whole unit text, so "m" and "ms" cannot be confused whatever the table order. An
// unknown unit returns false and leaves `out` untouched.
bool UnitNanos(std::string_view unit, uint64_t& out) {
  static const struct {
    std::string_view name;
    uint64_t ns;
  } kUnits[] = {
      {"ns", 1},       {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
  };
  for (const auto& u : kUnits) {
    if (u.name == unit) {
      out = u.ns;
      return true;
    }
  }
  return false;
}

// ---- specifications ------------------------------------------------------------------------------

struct Bounds {
  // Both ends are inclusive. No field's max exceeds 59, so each value can serve as a bit position
  // in a uint64_t mask.
  int min, max;
  const char* const* names;  // names[i] stands for the value min+i; nullptr when the field has none
};

// The closing nullptr ends the search in ParseValue. Position gives the value: "mar" has index 2,
// and with min 1 it becomes 3.
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

const Bounds kSecond{0, 59, nullptr};
const Bounds kMinute{0, 59, nullptr};
const Bounds kHour{0, 23, nullptr};
const Bounds kDom{1, 31, nullptr};
const Bounds kMonth{1, 12, kMonthNames};
// Sunday is 0, matching Weekday. A 7 is out of range and is rejected by ParseRange.
const Bounds kDow{0, 6, kDowNames};

// Returns at least one piece, so callers may read element 0 without a check. Empty pieces are
// kept: "1,,2" yields an empty middle part, which ParseNumber later rejects. The views point into
// `s` and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing white space leaves j equal to i; without this test it would add an empty field and
    // upset the field count.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<int> ParseNumber(std::string_view s) {
  // Nine digits at most keep the value below 10^9, so neither the int here nor the `v += step`
  // loop in ParseRange can overflow.
  if (s.empty() || s.size() > 9) return Fail("定时表达式中的数字无效: \"" + std::string(s) + "\"");
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail("定时表达式中的数字无效: \"" + std::string(s) + "\"");
    v = v * 10 + (c - '0');
  }
  return v;
}

// Names match in any letter case but only in full, so "MON" gives 1 while "monday" falls through
// to ParseNumber and fails. The range check is left to ParseRange.
Result<int> ParseValue(std::string_view s, const Bounds& b) {
  if (b.names) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (int i = 0; b.names[i]; ++i)
      if (lower == b.names[i]) return b.min + i;
  }
  return ParseNumber(s);
}

struct FieldBits {
  uint64_t bits = 0;
  bool star = false;
};

// Adds one comma part to `out`, so several parts build a union. In minutes, "10-30/10" sets 10, 20
// and 30, while "5/15" runs from 5 to the maximum and sets 5, 20, 35 and 50.
Status ParseRange(std::string_view expr, const Bounds& b, FieldBits& out) {
  auto rangeAndStep = Split(expr, '/');
  auto lowAndHigh = Split(rangeAndStep[0], '-');
  bool single = lowAndHigh.size() == 1;
  int start, end, step = 1;
  bool star = false;
  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    if (!single) return Fail("定时表达式的范围无效: \"" + std::string(expr) + "\"");
    start = b.min;
    end = b.max;
    star = true;
  } else {
    auto lo = ParseValue(lowAndHigh[0], b);
    if (!lo) return std::unexpected(lo.error());
    start = end = *lo;
    if (lowAndHigh.size() == 2) {
      auto hi = ParseValue(lowAndHigh[1], b);
      if (!hi) return std::unexpected(hi.error());
      end = *hi;
    } else if (lowAndHigh.size() > 2) {
      return Fail("定时表达式的范围无效: \"" + std::string(expr) + "\"");
    }
  }
  if (rangeAndStep.size() == 2) {
    auto st = ParseNumber(rangeAndStep[1]);
    if (!st) return std::unexpected(st.error());
    step = *st;
    if (single && !star) end = b.max;  // "N/step" means N through the maximum
    if (step > 1) star = false;
  } else if (rangeAndStep.size() > 2) {
    return Fail("定时表达式的步长无效: \"" + std::string(expr) + "\"");
  }
  if (start < b.min || end > b.max || start > end)
    return Fail("定时表达式的值超出范围 " + std::to_string(b.min) + "-" + std::to_string(b.max) + ": \"" +
                std::string(expr) + "\"");
  // Must come before the loop below, which would never end with a step of 0.
  if (step < 1) return Fail("定时表达式的步长必须为正数: \"" + std::string(expr) + "\"");
  for (int v = start; v <= end; v += step) out.bits |= uint64_t{1} << v;
  // One star among the comma parts is enough to mark the whole field, since that part already sets
  // every bit.
  out.star = out.star || star;
  return {};
}

Result<FieldBits> ParseField(std::string_view field, const Bounds& b) {
  FieldBits out;
  for (std::string_view part : Split(field, ',')) {
    if (auto s = ParseRange(part, b, out); !s) return std::unexpected(s.error());
  }
  return out;
}

uint64_t AllBits(const Bounds& b) {
  uint64_t bits = 0;
  for (int v = b.min; v <= b.max; ++v) bits |= uint64_t{1} << v;
  return bits;
}

Result<CronSchedule> ParseDescriptor(std::string_view spec) {
  CronSchedule s;
  // The defaults describe midnight of every day, so "@daily" needs no changes below and the other
  // calendar descriptors alter only what differs.
  s.second = 1;  // second 0
  s.minute = 1;  // minute 0
  s.hour = 1;    // hour 0
  s.dom = AllBits(kDom);
  s.month = AllBits(kMonth);
  s.dow = AllBits(kDow);
  s.domStar = s.dowStar = true;
  if (spec == "@yearly" || spec == "@annually") {
    s.dom = uint64_t{1} << 1;
    s.month = uint64_t{1} << 1;
    s.domStar = false;
  } else if (spec == "@monthly") {
    s.dom = uint64_t{1} << 1;
    s.domStar = false;
  } else if (spec == "@weekly") {
    s.dow = 1;  // Sunday
    s.dowStar = false;
  } else if (spec == "@daily" || spec == "@midnight") {
  } else if (spec == "@hourly") {
    s.hour = AllBits(kHour);
  } else if (spec.starts_with("@every ")) {
    auto d = ParseDuration(TrimSpace(spec.substr(7)));
    if (!d) return std::unexpected(d.error());
    if (d->count() <= 0) return Fail("@every 的时间间隔必须为正数: \"" + std::string(spec) + "\"");
    // Whole seconds with a floor of one: 1.5s becomes 1s, and 300ms becomes 0 and is then raised
    // to 1s. The result is never zero, which NextRun would take for a mask schedule.
    auto whole = std::chrono::floor<std::chrono::seconds>(*d);
    return CronSchedule{.every = std::max<nanoseconds>(whole, std::chrono::seconds(1))};
  } else {
    return Fail("无法识别的定时描述符: \"" + std::string(spec) + "\"");
  }
  return s;
}

// ---- next activation ------------------------------------------------------------------------------

struct Civil {
  // Month and day count from 1 and the year is the full one, unlike std::tm; LocalCivil and
  // FromLocalCivil convert between the two.
  int year, month, day, hour, minute, second;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
// 0 = Sunday (Zeller-free: Sakamoto's method).
int Weekday(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as part of the previous year, so a leap day affects only dates
  // after it.
  if (m < 3) y -= 1;
  // For 1 March 2024: 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, a Friday.
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// Each Next function resets all smaller units and carries into the larger one. One NextSecond from
// 31 December 23:59:59 thus reaches 1 January 00:00:00. NextCivil depends on the reset to find the
// earliest match rather than a later one.
void NextMonth(Civil& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}
void NextDay(Civil& c) {
  c.hour = c.minute = c.second = 0;
  if (++c.day > DaysIn(c.year, c.month)) NextMonth(c);
}
void NextHour(Civil& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) NextDay(c);
}
void NextMinute(Civil& c) {
  c.second = 0;
  if (++c.minute > 59) NextHour(c);
}
void NextSecond(Civil& c) {
  if (++c.second > 59) NextMinute(c);
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

bool DayMatches(const CronSchedule& s, const Civil& c) {
  bool domMatch = Has(s.dom, c.day);
  bool dowMatch = Has(s.dow, Weekday(c.year, c.month, c.day));
  // A starred field matches every day, so requiring both leaves the decision to the other field.
  // With two restricted fields either is enough: day 13 with weekday 5 runs on each 13th and on
  // each Friday.
  if (s.domStar || s.dowStar) return domMatch && dowMatch;
  return domMatch || dowMatch;
}

// The first civil time at or after `c` that the field sets allow, searching five years ahead.
bool NextCivil(const CronSchedule& s, Civil& c) {
  // Fixed before the search moves `c`. It ends the search for dates that never occur, such as 30
  // February.
  const int yearLimit = c.year + 5;
wrap:
  if (c.year > yearLimit) return false;
  while (!Has(s.month, c.month)) {
    NextMonth(c);
    // A carry into a larger unit may break a match already made there, so the search restarts from
    // the month. With only minute 30 allowed, 23:45 advances to 00:00 of the next day, whose
    // month, day and hour must be tested again.
    if (c.month == 1) goto wrap;
  }
  while (!DayMatches(s, c)) {
    NextDay(c);
    if (c.day == 1) goto wrap;
  }
  while (!Has(s.hour, c.hour)) {
    NextHour(c);
    if (c.hour == 0) goto wrap;
  }
  while (!Has(s.minute, c.minute)) {
    NextMinute(c);
    if (c.minute == 0) goto wrap;
  }
  while (!Has(s.second, c.second)) {
    NextSecond(c);
    if (c.second == 0) goto wrap;
  }
  return true;
}

// Drops the fraction of a second by rounding down, which also holds for times before 1970.
Civil LocalCivil(SysTime t) {
  std::tm tm = LocalTm(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

SysTime FromLocalCivil(const Civil& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  return SysTime(std::chrono::seconds(FromLocalTm(tm)));
}

// floor(a * b / c) for a < c, exact although a * b may pass 64 bits (a fraction of an hour in
// nanoseconds): the product in two 64-bit halves, then long division.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t aLo = a & 0xffffffffu, aHi = a >> 32, bLo = b & 0xffffffffu, bHi = b >> 32;
  uint64_t lo = aLo * bLo;
  uint64_t hi = aHi * bHi;
  const uint64_t mid1 = aHi * bLo, mid2 = aLo * bHi;
  const uint64_t mid = mid1 + mid2;
  // A carry out of the sum of the middle products is worth 2^96, which is 2^32 in the upper half.
  if (mid < mid1) hi += uint64_t{1} << 32;
  hi += mid >> 32;
  const uint64_t midLo = mid << 32;
  lo += midLo;
  if (lo < midLo) ++hi;
  uint64_t q = 0, r = 0;
  for (int i = 127; i >= 0; --i) {
    // The shift can push the top bit out of r. The true remainder then exceeds c, and the wrapping
    // subtraction still gives the right 64-bit result.
    const bool carry = (r >> 63) != 0;
    r = (r << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1u);
    if (carry || r >= c) {
      r -= c;
      // Because a < c, the quotient is below b and fits 64 bits; quotient bits from 64 upward are
      // zero and need no storage.
      if (i < 64) q |= uint64_t{1} << i;
    }
  }
  return q;
}

}  // namespace

// Sums number and unit pairs until the text is used up. "1.5h" gives whole 1, frac 5 and scale 10:
// 3600000000000 ns plus MulDiv(5, 3600000000000, 10) = 1800000000000 ns. Sign handling comes
// first, so "-0" is zero too.
Result<nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(DurationError(text));
  // 64-bit arithmetic with explicit overflow checks: 32-bit targets have no 128-bit integers.
  const uint64_t kMax = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(DurationError(text));
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      const unsigned digit = static_cast<unsigned>(s[i] - '0');
      // Tested before the multiplication, so `whole` cannot pass kMax or wrap.
      if (whole > (kMax - digit) / 10) return Fail(DurationError(text));
      whole = whole * 10 + digit;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (scale < 1000000000000000000u) {  // further digits cannot change a nanosecond count
          frac = frac * 10 + static_cast<unsigned>(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point suffice: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(DurationError(text));
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    uint64_t unit = 0;
    if (k == 0) return Fail("时间间隔缺少单位: \"" + std::string(text) + "\"");
    if (!UnitNanos(s.substr(0, k), unit))
      return Fail("时间间隔的单位无效 \"" + std::string(s.substr(0, k)) + "\": \"" + std::string(text) + "\"");
    s.remove_prefix(k);
    uint64_t v = 0;
    if (__builtin_mul_overflow(whole, unit, &v) || __builtin_add_overflow(v, MulDiv(frac, unit, scale), &v) ||
        __builtin_add_overflow(total, v, &total) || total > kMax) {
      return Fail(DurationError(text));
    }
  }
  // Unsigned negation wraps: -2^63 comes out as INT64_MIN.
  int64_t n = static_cast<int64_t>(neg ? 0 - total : total);
  return nanoseconds(n);
}

Result<CronSchedule> ParseCronSpec(std::string_view spec, CronFields fields) {
  spec = TrimSpace(spec);
  if (spec.empty()) return Fail("定时表达式为空");
  if (spec.front() == '@') return ParseDescriptor(spec);
  auto parts = Fields(spec);
  const size_t want = fields == CronFields::WithSeconds ? 6 : 5;
  if (parts.size() != want)
    return Fail("定时表达式应有 " + std::to_string(want) + " 个字段，实际 " + std::to_string(parts.size()) + " 个: \"" +
                std::string(spec) + "\"");
  // Puts second 0 in front, so both field sets share the six-slot order of `bounds` below.
  if (fields == CronFields::Standard) parts.insert(parts.begin(), "0");
  const Bounds* bounds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  FieldBits bits[6];
  for (int i = 0; i < 6; ++i) {
    auto f = ParseField(parts[i], *bounds[i]);
    if (!f) return std::unexpected(f.error());
    bits[i] = *f;
  }
  CronSchedule s;
  s.second = bits[0].bits;
  s.minute = bits[1].bits;
  s.hour = bits[2].bits;
  s.dom = bits[3].bits;
  s.month = bits[4].bits;
  s.dow = bits[5].bits;
  s.domStar = bits[3].star;
  s.dowStar = bits[5].star;
  return s;
}

SysTime NextRun(const CronSchedule& s, SysTime after) {
  if (s.every.count() > 0) return after + std::chrono::duration_cast<SysTime::duration>(s.every);
  // Starting one second later and dropping the fraction makes the result strictly later than
  // `after`: both 12:00:00 and 12:00:00.4 start the search at 12:00:01.
  Civil c = LocalCivil(after + std::chrono::seconds(1));
  // Around a daylight-saving change a civil time can map to an instant not after `after` (a
  // repeated hour); move on to the next civil candidate then. Bounded: such a stretch is short.
  for (int tries = 0; tries < 10000; ++tries) {
    if (!NextCivil(s, c)) return SysTime{};
    SysTime t = FromLocalCivil(c);
    if (t > after) return t;
    // NextCivil leaves a matching time as it is, so without this step each try would return the
    // same candidate.
    NextSecond(c);
  }
  return SysTime{};
}

// ---- scheduler -------------------------------------------------------------------------------------

Cron::Cron(CronFields fields) : fields_(fields) {}

Cron::~Cron() { Stop(); }

Result<Cron::EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = ParseCronSpec(spec, fields_);
  if (!schedule) return std::unexpected(schedule.error());
  MutexLock lock(mu_);
  Entry e{nextID_++, *schedule, std::move(job), SysTime{}};
  // Before Start the entry stays unplanned; Start plans all entries itself.
  if (running_) e.next = NextRun(e.schedule, std::chrono::system_clock::now());
  entries_.push_back(std::move(e));
  // Wakes the loop, which may be sleeping towards a later run or waiting with nothing planned.
  cv_.notify_all();
  return entries_.back().id;
}

void Cron::Start() {
  MutexLock life(lifecycleMu_);
  {
    MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    SysTime now = std::chrono::system_clock::now();
    // Planning afresh means that activations which fell into a stopped period are not made up.
    for (Entry& e : entries_) e.next = NextRun(e.schedule, now);
  }
  loop_ = std::thread([this] { run(); });
}

void Cron::Stop() {
  MutexLock life(lifecycleMu_);
  {
    MutexLock lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // mu_ must be free here, because the loop needs it to wake and see stopping_. lifecycleMu_ stays
  // held, so no Start can replace loop_ during the join.
  if (loop_.joinable()) loop_.join();
  MutexLock lock(mu_);
  running_ = false;
}

void Cron::run() {
  constexpr auto kMaxSleep = std::chrono::minutes(1);  // notice wall-clock changes within a minute
  MutexLock lock(mu_);
  while (!stopping_) {
    SysTime now = std::chrono::system_clock::now();
    SysTime earliest = SysTime::max();
    for (Entry& e : entries_) {
      if (e.next == SysTime{}) continue;  // no activation within reach
      // A clock set back leaves a planned run far ahead; plan from the new time instead.
      SysTime fresh = NextRun(e.schedule, now);
      // An entry already due keeps its time, since `fresh` lies after `now`. For "@every", `fresh`
      // is a full interval away and normally later than the plan, so it changes nothing.
      if (fresh != SysTime{} && fresh < e.next) e.next = fresh;
      if (e.next <= now) {
        try {
          // The thread gets its own copy of the job, so it does not depend on entries_ or on this
          // Cron. An exception that escapes the job ends the process.
          std::thread(e.job).detach();
        } catch (const std::system_error&) {
          // No thread could be made: this run is lost, the next one is planned as usual.
        }
        // Counts from `now`, not from the planned time, so several missed activations lead to one
        // run. An "@every 10s" entry noticed 0.2s late runs next 10s after that moment.
        e.next = NextRun(e.schedule, now);
      }
      if (e.next != SysTime{} && e.next < earliest) earliest = e.next;
    }
    if (earliest == SysTime::max()) {
      // Nothing is planned, so only a notification from AddFunc or Stop has to end this wait. A
      // spurious wake-up merely repeats the pass.
      lock.Wait(cv_);
    } else {
      auto wait = std::min<SysTime::duration>(earliest - now, kMaxSleep);
      lock.WaitFor(cv_, wait);
    }
  }
}

}  // namespace base
