// RFC 3339 times: a time that parses is formatted back to the same instant and offset, and the
// whole-second form keeps the same second.
#include <string>

#include "base/time.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = base::ParseRFC3339(fuzz::AsText(data, size));
  if (!t) return 0;
  FUZZ_CHECK(t->instant.nanos >= 0 && t->instant.nanos <= 999999999);

  const std::string nano = base::FormatRFC3339Nano(*t);
  auto back = base::ParseRFC3339(nano);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *t);
  FUZZ_CHECK(base::FormatRFC3339Nano(*back) == nano);

  auto whole = base::ParseRFC3339(base::FormatRFC3339(*t));
  FUZZ_CHECK(whole.has_value());
  FUZZ_CHECK(whole->instant.seconds == t->instant.seconds && whole->instant.nanos == 0);
  FUZZ_CHECK(whole->offsetSeconds == t->offsetSeconds);

  // The clock's form is clamped to its range but never wraps around.
  base::SysTime sys = t->instant.ToSys();
  base::Instant there = base::Instant::FromSys(sys);
  if (there != t->instant) FUZZ_CHECK(sys == base::SysTime::min() || sys == base::SysTime::max());
  return 0;
}
