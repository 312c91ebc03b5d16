// The scheduler: specification parsing, the next-run computation in local time, and the runtime
// rules (first @every run one interval after start, runs on threads of their own, Stop not waiting).
#include "base/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using base::CronFields;

// Fixes the local zone for the test (POSIX TZ rules need no zone files).
class LocalZone {
 public:
  // Changes the environment of the whole process, so the zone holds for every thread until the
  // destructor puts the old one back.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it, local time functions may go on with the
    // previous zone.
    tzset();
  }
  // Runs also when a failing ASSERT leaves the test early, so later tests do not inherit the zone.
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, since the two can mean different zones and have to be
  // restored differently.
  bool had_ = false;
  std::string old_;
};

// Wall-clock values for the tables; call it once the LocalZone of the test is in place, so that
// expected times and specifications are read in the same zone.
base::SysTime Local(int y, int mo, int d, int h, int mi, int s) { return testsupport::LocalTime(y, mo, d, h, mi, s); }
base::SysTime Utc(int y, int mo, int d, int h, int mi, int s) { return testsupport::UtcTime(y, mo, d, h, mi, s); }

// The default time point is NextRun's answer for "no such time" and would otherwise print as a
// date in 1970. The format stops at whole seconds, so fractions do not show.
std::string Show(base::SysTime t) { return t == base::SysTime{} ? "never" : base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // Parts add up (2h45m is 165 minutes), and digits may be missing on one side of the point, as in
  // ".5s" and "1.s". Zero may stand without a unit, though "5" is refused below. The bytes C2 B5
  // are the micro sign in UTF-8.
  for (const Case& c : std::vector<Case>{{"300s", 300s},
                                         {"1h", 1h},
                                         {"1m30s", 90s},
                                         {"10s", 10s},
                                         {"1.5h", 90min},
                                         {"250ms", 250ms},
                                         {"2h45m", 165min},
                                         {"0", 0s},
                                         {"-1s", -1s},
                                         {"+5m", 5min},
                                         {".5s", 500ms},
                                         {"1\xC2\xB5s", 1us},
                                         {"3us", 3us},
                                         {"7ns", 7ns},
                                         {"1.s", 1s}}) {
    auto d = base::ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A sign is allowed only in front, not between parts as in "1h-2m". The last two overflow:
  // 3000000h is a plain number, but its 1.08e19 ns exceed the 9.22e18 a signed 64-bit count can
  // hold.
  for (const char* bad : {"", "5", "s", "1x", ".", "1h-2m", "-", "99999999999999999999s", "3000000h"}) {
    EXPECT_FALSE(base::ParseDuration(bad)) << bad;
  }
}

TEST(ParseCronSpec, AcceptsValidSpecifications) {
  struct Case {
    const char* spec;
    CronFields fields;
  };
  // Names of months and weekdays are matched in any letter case, and blanks around the
  // specification are ignored. The "@" forms have no fields to count, so they are accepted in both
  // modes.
  for (const Case& c : std::vector<Case>{{"0 0 1 * * *", CronFields::WithSeconds},
                                         {"*/15 * * * * *", CronFields::WithSeconds},
                                         {"0 30 9-17/2 * * mon-fri", CronFields::WithSeconds},
                                         {"0 0 0 1,15 * ?", CronFields::WithSeconds},
                                         {"  0 0 0 * JAN,jul SUN  ", CronFields::WithSeconds},
                                         {"5/20 * * * * *", CronFields::WithSeconds},
                                         {"0 1 * * *", CronFields::Standard},
                                         {"*/5 * * * *", CronFields::Standard},
                                         {"@every 300s", CronFields::WithSeconds},
                                         {"@every 1h", CronFields::WithSeconds},
                                         {"@every 1m30s", CronFields::WithSeconds},
                                         {"@every 10s", CronFields::Standard},
                                         {"@hourly", CronFields::WithSeconds},
                                         {"@daily", CronFields::WithSeconds},
                                         {"@midnight", CronFields::Standard},
                                         {"@weekly", CronFields::WithSeconds},
                                         {"@monthly", CronFields::WithSeconds},
                                         {"@yearly", CronFields::WithSeconds},
                                         {"@annually", CronFields::Standard}}) {
    auto s = base::ParseCronSpec(c.spec, c.fields);
    // The error text is read only after a failure, because a successful result holds no error.
    EXPECT_TRUE(s) << c.spec << ": " << (s ? "" : s.error().Text());
  }
}

TEST(ParseCronSpec, RejectsInvalidSpecifications) {
  struct Case {
    const char* spec;
    CronFields fields;
  };
  // The field count must fit the mode exactly; five fields are not padded to six. Values just past
  // a field's range are refused, among them weekday 7, as Sunday is 0. A step of 0 and a backward
  // range such as 5-3 fail too, as do "@every" intervals that are zero, negative or without a
  // unit.
  for (const Case& c : std::vector<Case>{{"", CronFields::WithSeconds},
                                         {"   ", CronFields::Standard},
                                         {"* * * * *", CronFields::WithSeconds},
                                         {"* * * * * * *", CronFields::WithSeconds},
                                         {"0 1 * * * *", CronFields::Standard},
                                         {"60 * * * * *", CronFields::WithSeconds},
                                         {"* * 24 * * *", CronFields::WithSeconds},
                                         {"* * * 0 * *", CronFields::WithSeconds},
                                         {"* * * * 13 *", CronFields::WithSeconds},
                                         {"* * * * * 7", CronFields::WithSeconds},
                                         {"*/0 * * * * *", CronFields::WithSeconds},
                                         {"5-3 * * * * *", CronFields::WithSeconds},
                                         {"1-2-3 * * * * *", CronFields::WithSeconds},
                                         {"*/2/3 * * * * *", CronFields::WithSeconds},
                                         {"a * * * * *", CronFields::WithSeconds},
                                         {"1,,2 * * * * *", CronFields::WithSeconds},
                                         {"-1 * * * * *", CronFields::WithSeconds},
                                         {"*-5 * * * * *", CronFields::WithSeconds},
                                         {"@every", CronFields::WithSeconds},
                                         {"@every 0s", CronFields::WithSeconds},
                                         {"@every -5s", CronFields::WithSeconds},
                                         {"@every 5", CronFields::WithSeconds},
                                         {"@every 5x", CronFields::WithSeconds},
                                         {"@fortnightly", CronFields::WithSeconds}}) {
    // The quotes make an empty or blank specification visible in the failure message.
    EXPECT_FALSE(base::ParseCronSpec(c.spec, c.fields)) << "'" << c.spec << "'";
  }
}

TEST(ParseCronSpec, EveryKeepsTheIntervalInWholeSeconds) {
  struct Case {
    const char* spec;
    std::chrono::nanoseconds want;
  };
  // Fractions of a second are cut off, so 1.5s becomes 1s. An interval of 200ms would become zero
  // that way and is raised to one second, whereas an explicit 0s is an error.
  for (const Case& c : std::vector<Case>{{"@every 300s", 300s},
                                         {"@every 1h", 1h},
                                         {"@every 1m30s", 90s},
                                         {"@every 1.5s", 1s},
                                         {"@every 200ms", 1s}}) {
    auto s = base::ParseCronSpec(c.spec, CronFields::WithSeconds);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(s->every, c.want) << c.spec;
  }
  // Five fields mean second 0: the standard "0 1 * * *" equals the six-field "0 0 1 * * *".
  EXPECT_EQ(*base::ParseCronSpec("0 1 * * *", CronFields::Standard),
            *base::ParseCronSpec("0 0 1 * * *", CronFields::WithSeconds));
}

TEST(NextRun, Table) {
  // POSIX counts zone offsets westward, so "CST-8" is eight hours ahead of UTC. It has no daylight
  // saving rule, which keeps every local day in this table 24 hours long.
  LocalZone zone("CST-8");
  struct Case {
    const char* spec;
    CronFields fields;
    // Exclusive: the answer must lie later than this, even when this time itself matches.
    base::SysTime after;
    base::SysTime want;
  };
  // The weekday rows rely on this date: the next Saturday is the 15th, the next Sunday the 16th
  // and the next Monday the 17th.
  const base::SysTime monday = Local(2025, 3, 10, 12, 34, 56);  // a Monday
  const std::vector<Case> cases{
      {"* * * * * *", CronFields::WithSeconds, monday, Local(2025, 3, 10, 12, 34, 57)},
      {"0 * * * * *", CronFields::WithSeconds, monday, Local(2025, 3, 10, 12, 35, 0)},
      {"*/20 * * * * *", CronFields::WithSeconds, monday, Local(2025, 3, 10, 12, 35, 0)},
      {"*/20 * * * * *", CronFields::WithSeconds, Local(2025, 3, 10, 12, 35, 0), Local(2025, 3, 10, 12, 35, 20)},
      {"5/20 * * * * *", CronFields::WithSeconds, monday, Local(2025, 3, 10, 12, 35, 5)},
      {"0 0 1 * * *", CronFields::WithSeconds, monday, Local(2025, 3, 11, 1, 0, 0)},
      {"0 1 * * *", CronFields::Standard, monday, Local(2025, 3, 11, 1, 0, 0)},
      {"0 1 * * *", CronFields::Standard, Local(2025, 3, 10, 0, 59, 59), Local(2025, 3, 10, 1, 0, 0)},
      {"0 1 * * *", CronFields::Standard, Local(2025, 3, 10, 1, 0, 0), Local(2025, 3, 11, 1, 0, 0)},
      {"@hourly", CronFields::WithSeconds, monday, Local(2025, 3, 10, 13, 0, 0)},
      {"@daily", CronFields::WithSeconds, monday, Local(2025, 3, 11, 0, 0, 0)},
      {"@weekly", CronFields::WithSeconds, monday, Local(2025, 3, 16, 0, 0, 0)},
      {"@monthly", CronFields::WithSeconds, monday, Local(2025, 4, 1, 0, 0, 0)},
      {"@yearly", CronFields::WithSeconds, monday, Local(2026, 1, 1, 0, 0, 0)},
      {"0 0 0 * * 1", CronFields::WithSeconds, monday, Local(2025, 3, 17, 0, 0, 0)},
      {"0 0 0 * * 6", CronFields::WithSeconds, monday, Local(2025, 3, 15, 0, 0, 0)},
      // Both day fields restricted: either one matching is enough (the 15th comes before Monday).
      {"0 0 0 15 * 1", CronFields::WithSeconds, monday, Local(2025, 3, 15, 0, 0, 0)},
      {"0 30 9-17/2 * * mon-fri", CronFields::WithSeconds, Local(2025, 3, 14, 17, 45, 0), Local(2025, 3, 17, 9, 30, 0)},
      {"0 0 0 29 2 *", CronFields::WithSeconds, monday, Local(2028, 2, 29, 0, 0, 0)},
      {"0 0 0 31 * *", CronFields::WithSeconds, Local(2025, 4, 1, 0, 0, 0), Local(2025, 5, 31, 0, 0, 0)},
      {"0 59 23 31 12 *", CronFields::WithSeconds, Local(2025, 12, 31, 23, 59, 0), Local(2026, 12, 31, 23, 59, 0)},
      {"0 0 0 30 2 *", CronFields::WithSeconds, monday, base::SysTime{}},
      {"@every 300s", CronFields::WithSeconds, monday, monday + 300s},
      {"@every 1m30s", CronFields::WithSeconds, monday + 250ms, monday + 250ms + 90s},
  };
  for (const Case& c : cases) {
    auto s = base::ParseCronSpec(c.spec, c.fields);
    ASSERT_TRUE(s) << c.spec;
    // Compared as text first, to get readable dates in a failure; the exact comparison after it
    // also catches a wrong fraction of a second.
    EXPECT_EQ(Show(base::NextRun(*s, c.after)), Show(c.want)) << c.spec << " after " << Show(c.after);
    EXPECT_EQ(base::NextRun(*s, c.after), c.want) << c.spec << " after " << Show(c.after);
  }
}

TEST(NextRun, DaylightSavingChanges) {
  // Five hours behind UTC, with summer time from the second Sunday in March to the first Sunday in
  // November, both changes at the default 02:00.
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  auto daily0230 = *base::ParseCronSpec("0 30 2 * * *", CronFields::WithSeconds);
  // 2025-03-09 02:00 EST jumps to 03:00 EDT: the skipped 02:30 runs that same morning, not a day late.
  base::SysTime before = Utc(2025, 3, 9, 5, 0, 0);  // 00:00 EST
  base::SysTime next = base::NextRun(daily0230, before);
  EXPECT_GT(next, before);
  // 09:00 UTC is 05:00 EDT. The bound leaves open at which moment of the morning the skipped run
  // happens, but rules out the next day's 02:30, which is 06:30 UTC on the 10th.
  EXPECT_LT(next, Utc(2025, 3, 9, 9, 0, 0)) << Show(next);
  // 2025-11-02 01:00-02:00 happens twice; a daily 01:30 already run in the first pass is not
  // repeated in the second one.
  auto daily0130 = *base::ParseCronSpec("0 30 1 * * *", CronFields::WithSeconds);
  base::SysTime afterFirst = Utc(2025, 11, 2, 5, 45, 0);  // 01:45 EDT
  // The second 01:30 of that night would be 06:30 UTC on the 2nd; the expected time is 01:30 EST
  // one day later.
  EXPECT_EQ(base::NextRun(daily0130, afterFirst), Utc(2025, 11, 3, 6, 30, 0));
}

TEST(Cron, EveryFirstRunsOneIntervalAfterStart) {
  base::Cron cron(CronFields::WithSeconds);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> runs;
  // The job runs on a thread of the scheduler, so the list it fills is shared and needs the mutex.
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] {
    std::lock_guard lock(mu);
    runs.push_back(std::chrono::steady_clock::now());
  }));
  // Taken before Start, so the measured gap cannot come out shorter than the scheduler's real
  // wait.
  auto start = std::chrono::steady_clock::now();
  cron.Start();
  // Runs are due after about one and two seconds; the extra half second is slack for the second
  // one.
  std::this_thread::sleep_for(2500ms);
  cron.Stop();
  // Still needed after Stop, which does not wait for a run that may be writing to the list.
  std::lock_guard lock(mu);
  ASSERT_GE(runs.size(), 2u);
  // The limits leave room for timer jitter but still separate the cases: a run at once would be
  // near 0, and one that skipped an interval near 2s.
  EXPECT_GE(runs[0] - start, 950ms);
  EXPECT_LT(runs[0] - start, 1900ms);  // not a second interval later
  EXPECT_GE(runs[1] - runs[0], 900ms);
}

// Each run counts itself in and then blocks until the test sets release, so overlap is seen
// through the counters and does not depend on how long a job takes.
TEST(Cron, RunsOverlapAndStopDoesNotWaitForThem) {
  base::Cron cron(CronFields::WithSeconds);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0, active = 0, maxActive = 0;
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] {
    std::unique_lock lock(mu);
    ++started;
    maxActive = std::max(maxActive, ++active);
    cv.notify_all();
    // Waiting gives up the mutex, which is what lets a second run enter and raise active while
    // this one is blocked.
    cv.wait(lock, [&] { return release; });
    --active;
    cv.notify_all();
  }));
  cron.Start();
  {
    std::unique_lock lock(mu);
    // If runs were serialized, the second could not start before release, and this wait would end
    // after five seconds with a failure.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started >= 2; }));
    EXPECT_EQ(maxActive, 2);  // the second run began while the first was still blocked
  }
  auto t0 = std::chrono::steady_clock::now();
  // The mutex is free by now, as the block above has ended, so runs and scheduler are not held up
  // by the test itself.
  cron.Stop();  // two runs are still blocked
  // The runs are released only further down, so a Stop that waited for them would hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  int afterStop;
  {
    std::lock_guard lock(mu);
    afterStop = started;
  }
  // Longer than the one-second period, so at least one more run would fall due if the scheduler
  // were still active.
  std::this_thread::sleep_for(1500ms);
  std::unique_lock lock(mu);
  EXPECT_EQ(started, afterStop);  // nothing scheduled after Stop
  release = true;
  cv.notify_all();
  // The blocked runs use the mutex, the condition variable and the counters by reference.
  // Returning before they have counted themselves out would leave them working on destroyed
  // locals.
  cv.wait(lock, [&] { return active == 0; });
}

TEST(Cron, AddFuncRejectsBadSpecAndAcceptsJobsWhileRunning) {
  base::Cron cron(CronFields::Standard);
  // The refusal is reported to the caller and adds no job; the same scheduler is used normally
  // afterwards.
  EXPECT_FALSE(cron.AddFunc("0 0 1 * * *", [] {}));  // six fields where five are expected
  cron.Start();
  std::atomic<int> runs{0};
  // The scheduler started with no job at all, so it has to take notice of one added later instead
  // of sleeping on.
  ASSERT_TRUE(cron.AddFunc("@every 1s", [&] { ++runs; }));
  // Looks every 100ms for up to three seconds and stops at the first run, so a slow machine gets
  // time without delaying a fast one.
  for (int i = 0; i < 30 && runs == 0; ++i) std::this_thread::sleep_for(100ms);
  cron.Stop();
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
