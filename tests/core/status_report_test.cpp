// The status answer's own fields, apart from the components it reads.
#include "core/status_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// The start time shown is the wall clock's, which may be set back while the agent runs; the uptime
// must still count only the time the agent has run.
TEST(StatusReport, UptimeIgnoresAWallClockSetBack) {
  core::StatusReport report(base::DefaultEnv(), nullptr, nullptr, "1.0.0", "", base::SystemClock().Now() + 1h);
  auto status = nlohmann::json::parse(report.StatusJSON());
  EXPECT_GE(status["uptime_seconds"].get<int64_t>(), 0);
  EXPECT_LE(status["uptime_seconds"].get<int64_t>(), 60);
}

}  // namespace
