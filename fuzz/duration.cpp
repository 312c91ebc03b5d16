// Durations ("1m30s", "-1.5h", "300ms"): a duration that parses reads back from its count of
// nanoseconds, a sign in front negates it, and "@every" accepts exactly the positive ones.
#include <chrono>
#include <string>

#include "base/cron.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  std::string text(fuzz::AsText(data, size));
  auto d = base::ParseDuration(text);
  if (!d) return 0;

  auto back = base::ParseDuration(std::to_string(d->count()) + "ns");
  FUZZ_CHECK(back.has_value() && *back == *d);

  if (!text.empty() && text[0] != '-' && text[0] != '+') {
    auto negated = base::ParseDuration("-" + text);
    FUZZ_CHECK(negated.has_value() && *negated == -*d);
    auto plus = base::ParseDuration("+" + text);
    FUZZ_CHECK(plus.has_value() && *plus == *d);
  }

  if (text.find_first_of(" \t\n\r\v\f") == std::string::npos) {
    auto every = base::ParseCronSpec("@every " + text, base::CronFields::Standard);
    FUZZ_CHECK(every.has_value() == (d->count() > 0));
    if (every) FUZZ_CHECK(every->every == std::max<nanoseconds>(floor<seconds>(*d), seconds(1)));
  }
  return 0;
}
