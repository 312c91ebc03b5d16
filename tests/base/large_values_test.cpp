// Values past what 32 bits hold, on every architecture the agent is built for: instants after
// January 2038 (armhf's time_t ends there on Debian 12, the agent's own conversions must not) and
// files past 2 GiB (armhf's off_t is 32 bits unless built for large files).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/cron.h"
#include "base/fs.h"
#include "base/time.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/slog/rotated_writer.h"

namespace {

using namespace std::chrono_literals;

base::SysTime At(int64_t seconds) { return base::SysTime(std::chrono::seconds(seconds)); }

// Zones as POSIX rules, so that no zone files are needed: UTC and UTC+8 without daylight saving.
class LargeValues : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    env_.Set("TZ", GetParam());
    tzset();
  }
  void TearDown() override { tzset(); }
  int Offset() const { return std::string(GetParam()) == "UTC0" ? 0 : 8 * 3600; }

 private:
  testsupport::ScopedEnv env_;
};

// Seconds since the epoch and how they show in UTC and in UTC+8.
struct Case {
  int64_t seconds;
  const char* utc;
  const char* plus8;
};
const Case kCases[] = {
    {2147483647, "2038-01-19 03:14:07 Tue", "2038-01-19 11:14:07 Tue"},    // the last second of a 32-bit time_t
    {2147483648, "2038-01-19 03:14:08 Tue", "2038-01-19 11:14:08 Tue"},    // the first one past it
    {2214129600, "2040-02-29 12:00:00 Wed", "2040-02-29 20:00:00 Wed"},    // a leap day after 2038
    {4294967296, "2106-02-07 06:28:16 Sun", "2106-02-07 14:28:16 Sun"},    // past an unsigned 32-bit count too
    {253402271999, "9999-12-31 15:59:59 Fri", "9999-12-31 23:59:59 Fri"},  // the last year a manifest can name
};

TEST_P(LargeValues, LocalTimeShowsAndReadsBackEveryInstant) {
  // The clock's time points count nanoseconds in 64 bits and end in 2262; later instants (a
  // manifest's year 9999) exist only as seconds.
  constexpr int64_t kClockEnd = std::numeric_limits<int64_t>::max() / 1000000000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    const char* want = Offset() == 0 ? c.utc : c.plus8;
    std::tm tm = base::LocalTm(c.seconds);
    char text[64];
    ASSERT_GT(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a", &tm), 0u);
    EXPECT_EQ(std::string(text), want);
    EXPECT_EQ(tm.tm_gmtoff, Offset());
    EXPECT_EQ(base::FromLocalTm(tm), c.seconds);
    // The log's and the API's RFC 3339 texts of the same instant, read back.
    auto back = base::ParseRFC3339(base::FormatRFC3339(base::ZonedTime{base::Instant{c.seconds, 0}, Offset()}));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->instant.seconds, c.seconds);
    if (c.seconds < kClockEnd) {
      const base::SysTime t = At(c.seconds);
      EXPECT_EQ(base::FormatLocal(t, "%Y-%m-%d %H:%M:%S %a"), want);
      EXPECT_EQ(base::LocalOffsetSeconds(t), Offset());
      EXPECT_EQ(base::ToLocal(t).instant.seconds, c.seconds);
    }
  }
}

TEST_P(LargeValues, CalendarArithmeticCarriesOverPast2038) {
  // 2100 is no leap year: 1 March less one day is 28 February; a month past December is January.
  std::tm march{};
  march.tm_year = 2100 - 1900;
  march.tm_mon = 2;
  march.tm_mday = 0;
  EXPECT_EQ(base::FromLocalTm(march), 4107542400 - 86400 - Offset());
  std::tm thirteenth{};
  thirteenth.tm_year = 2049 - 1900;
  thirteenth.tm_mon = 12;
  thirteenth.tm_mday = 1;
  EXPECT_EQ(base::FormatLocal(At(base::FromLocalTm(thirteenth)), "%Y-%m-%d"), "2050-01-01");
  EXPECT_EQ(base::LocalTm(4107542400 - Offset()).tm_yday, 59);  // 1 March 2100, day 60 of the year
}

TEST_P(LargeValues, SchedulesRunPast2038) {
  struct Sched {
    const char* spec;
    int64_t after, next;  // local wall-clock seconds (as if UTC), shifted by the zone below
  };
  const Sched kScheds[] = {
      {"0 0 0 1 * *", 2147483647, 2148595200},      // the first of the month after 2038-01-19: 2038-02-01
      {"30 59 23 28 2 *", 4102444800, 4107542370},  // 2100-02-28 23:59:30, the year's last February day
      {"@every 1h", 2147483000, 2147486600},
  };
  for (const Sched& c : kScheds) {
    SCOPED_TRACE(c.spec);
    auto s = base::ParseCronSpec(c.spec, base::CronFields::WithSeconds);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    const bool every = std::string(c.spec).starts_with("@every");
    const int64_t shift = every ? 0 : Offset();
    EXPECT_EQ(base::NextRun(*s, At(c.after - shift)), At(c.next - shift));
  }
}

TEST_P(LargeValues, InstantsAndSpansPast2038) {
  auto t = base::ParseRFC3339("2038-01-19T11:14:08+08:00");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->instant.seconds, 2147483648);
  EXPECT_EQ(t->instant.ToSys(), At(2147483648));
  const base::Instant later = t->instant + std::chrono::hours(24 * 365 * 30);
  EXPECT_EQ(later - t->instant, std::chrono::hours(24 * 365 * 30));
  EXPECT_EQ(base::FormatRFC3339(base::ZonedTime{later, 0}), "2068-01-12T03:14:08Z");
  EXPECT_EQ(base::Instant::FromSys(At(4294967296)).seconds, 4294967296);
}

TEST_P(LargeValues, LogCleanupReadsDatesPast2038) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.Path("logs"));
  const std::string log = dir.Path("logs/tovra.log");
  for (const char* name : {"tovra.log.2040-02-20.gz", "tovra.log.2040-02-27", "tovra.log.2040-02-29"}) {
    std::ofstream(dir.Path(std::string("logs/") + name)) << "x";
  }
  // Seven days before 2040-02-29 12:00 local keeps the 27th and the 29th.
  utils::slog::cleanupOldLogs(log, 7, At(2214129600 - Offset()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("logs/tovra.log.2040-02-20.gz")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("logs/tovra.log.2040-02-27")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("logs/tovra.log.2040-02-29")));
}

INSTANTIATE_TEST_SUITE_P(Zones, LargeValues, ::testing::Values("UTC0", "CST-8"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Utc" : "UtcPlus8"); });

// A state file grown past 2 GiB (sparse: no disk space used) is refused for its size, which a
// 32-bit off_t could not even report (stat fails with EOVERFLOW).
TEST(LargeFiles, StateFilePast2GiBIsRefusedForItsSize) {
  testsupport::TempDir dir;
  const std::string path = dir.Path("huge.json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(path), uintmax_t{3} << 30);
  auto read = base::ReadStateFile(path, 1 << 20);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Errno(), EFBIG) << read.error().Text();
}

}  // namespace
