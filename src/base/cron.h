// A cron-style job scheduler in local time.
//
// Specifications are either fields (six with a leading seconds field, or the standard five: minute,
// hour, day of month, month, day of week; the field set is chosen when the scheduler is made), each
// field a comma list of "*", "?", numbers, names (jan-dec, sun-sat), ranges "a-b" and steps "x/n",
// or descriptors: "@every <duration>" ("300s", "1h", "1m30s") and @yearly, @annually, @monthly,
// @weekly, @daily, @midnight, @hourly.
//
// Every run of a job starts on a thread of its own; the scheduler neither waits for nor skips a
// previous run that is still going, and Stop does not wait for running jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace base {

/// Parses a duration in the usual unit-suffixed form: an optional sign, then one or more decimal
/// numbers (fraction allowed) each followed by one of ns, us (µs), ms, s, m, h; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

enum class CronFields {
  WithSeconds,  // second minute hour day-of-month month day-of-week
  Standard,     // minute hour day-of-month month day-of-week (second is 0)
};

/// A parsed specification. Field sets are bit masks (bit n set: value n allowed). When `every` is
/// non-zero the schedule is a constant interval and the masks are unused.
struct CronSchedule {
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool domStar = false, dowStar = false;  // "*" or "?": the other day field alone decides
  std::chrono::nanoseconds every{0};
  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

/// Parses `spec` for the given field set. Descriptors are accepted in both. An "@every" interval
/// must be positive; it is rounded down to whole seconds, with one second at least.
Result<CronSchedule> ParseCronSpec(std::string_view spec, CronFields fields);

/// The first activation strictly after `after`, evaluated in local time. For "@every" that is
/// `after` plus the interval. SysTime{} when no activation exists within five years (say, 30 Feb).
/// A wall-clock time skipped by a daylight-saving change runs at the shifted local time.
SysTime NextRun(const CronSchedule& schedule, SysTime after);

class Cron {
 public:
  using EntryID = int;

  explicit Cron(CronFields fields);
  /// Stops the loop; runs still going are left to finish on their own threads.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  /// Adds a job; may be called before or after Start.
  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> job);
  /// Starts the scheduling thread; each entry's first run is its next activation after now. A
  /// second call does nothing.
  void Start();
  /// Stops scheduling and returns without waiting for running jobs. The scheduler can be started
  /// again.
  void Stop();

 private:
  struct Entry {
    EntryID id;
    CronSchedule schedule;
    std::function<void()> job;
    SysTime next{};
  };
  void run() EXCLUDES(mu_);

  const CronFields fields_;
  Mutex lifecycleMu_;  // serialises Start and Stop
  std::thread loop_ GUARDED_BY(lifecycleMu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  EntryID nextID_ GUARDED_BY(mu_) = 1;
};

}  // namespace base
