// Cron specifications: a schedule that parses allows only values inside each field's range, reads
// the same with an explicit seconds field, and its next activation lies after the time asked about
// and is found again from just before it.
#include "base/cron.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

namespace {

constexpr uint64_t Range(int lo, int hi) {
  uint64_t bits = 0;
  for (int i = lo; i <= hi; ++i) bits |= uint64_t{1} << i;
  return bits;
}

void CheckSchedule(const base::CronSchedule& s) {
  using namespace std::chrono;
  if (s.every.count() > 0) {
    FUZZ_CHECK(s.every >= seconds(1) && s.every % seconds(1) == nanoseconds(0));
    return;
  }
  FUZZ_CHECK((s.second & ~Range(0, 59)) == 0 && (s.minute & ~Range(0, 59)) == 0);
  FUZZ_CHECK((s.hour & ~Range(0, 23)) == 0 && (s.dom & ~Range(1, 31)) == 0);
  FUZZ_CHECK((s.month & ~Range(1, 12)) == 0 && (s.dow & ~Range(0, 6)) == 0);

  const base::SysTime after = system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  base::SysTime next = base::NextRun(s, after);
  if (next == base::SysTime{}) return;  // no activation within the search span, say 30 February
  FUZZ_CHECK(next > after);
  FUZZ_CHECK(base::NextRun(s, next - seconds(1)) == next);
  base::SysTime later = base::NextRun(s, next);
  FUZZ_CHECK(later == base::SysTime{} || later > next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool utc = (setenv("TZ", "UTC", 1), true);  // activations are in local time
  (void)utc;
  std::string spec(fuzz::AsText(data, size));

  auto standard = base::ParseCronSpec(spec, base::CronFields::Standard);
  auto withSeconds = base::ParseCronSpec(spec, base::CronFields::WithSeconds);
  if (standard) CheckSchedule(*standard);
  if (withSeconds) CheckSchedule(*withSeconds);

  // Five fields mean the same as the six-field form with the second 0.
  if (spec.find_first_not_of(" \t\n\r\v\f") != std::string::npos && spec.find('@') == std::string::npos &&
      spec.find('\0') == std::string::npos) {
    auto six = base::ParseCronSpec("0 " + spec, base::CronFields::WithSeconds);
    FUZZ_CHECK(six.has_value() == standard.has_value());
    if (six) FUZZ_CHECK(*six == *standard);
  }
  return 0;
}
