// The trials of new releases of guarded apps, as far as they must survive the program: the trial in
// progress per app (so that the next start can undo one that a stop, a crash or a power cut cut
// short) and the release per app that ended during its trial (refused for a day). Kept in the
// workspace file ".app_trials.json", written through the atomic file writer after each change.
//
// A file that exists but cannot be read is never taken for an empty record: every call fails with
// the reason (and the file is read again at the next call, so that fixing or removing it is enough).
//
// Also carries the outcomes of trials from the daemon manager to a thread of its own, where the
// previous file is put back or dropped: that work waits for the install path's lock, and the daemon
// manager's supervision thread must never wait for a download.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "utils/daemon/manager.h"

namespace core {

inline constexpr const char* kAppTrialsFileName = ".app_trials.json";
/// A release that ended during its trial is not installed again for this long.
inline constexpr std::chrono::hours kTrialRefusal{24};

/// A trial in progress, from just before the swap until its outcome is dealt with.
struct AppTrial {
  std::string path;      // the install path
  std::string checksum;  // of the release on trial
  std::string previous;  // where the previous release is kept
  base::SysTime started;
  std::string url;  // for the retry record of a failed trial
  bool thirdParty = false;
};

/// A release that ended during its trial.
struct RefusedRelease {
  std::string checksum;
  base::SysTime at;
  std::string exit;  // how it ended
};

struct AppTrialState {
  std::map<std::string, AppTrial> trials;         // guard id -> trial in progress
  std::map<std::string, RefusedRelease> refused;  // guard id -> latest release that failed its trial
};

/// Reads the state file: a missing file is an empty state, anything else unreadable an error naming
/// the file.
base::Result<AppTrialState> ReadAppTrials(const std::string& file);

class AppTrials {
 public:
  /// `env` writes the file and must outlive the record.
  AppTrials(base::Env& env, std::string file);
  /// Ends the outcome thread (see StopOutcomes).
  ~AppTrials();
  AppTrials(const AppTrials&) = delete;
  AppTrials& operator=(const AppTrials&) = delete;

  /// The whole state, read from the file unless read already.
  base::Result<AppTrialState> State();
  /// Records the trial of `id` (replacing one in progress) and writes the file.
  base::Status Begin(const std::string& id, const AppTrial& trial);
  /// Drops the trial of `id`, if any, and writes the file.
  base::Status Finish(const std::string& id);
  /// Drops the trial of `id` and refuses its release `refused`; writes the file once.
  base::Status Refuse(const std::string& id, const RefusedRelease& refused);
  /// Whether the release `checksum` of `id` ended its trial less than kTrialRefusal before `now`.
  base::Result<std::optional<RefusedRelease>> Refused(const std::string& id, const std::string& checksum,
                                                      base::SysTime now);

  /// Starts the thread that hands each posted outcome to `handle`, in order.
  void StartOutcomes(std::function<void(const utils::daemon::TrialOutcome&)> handle);
  /// Queues an outcome; never blocks for long (the daemon manager calls it under its lock).
  void Post(const utils::daemon::TrialOutcome& outcome);
  /// Drops queued outcomes (the next start undoes their trials) and asks the thread to end; with
  /// `join`, waits for an outcome in progress too.
  void StopOutcomes(bool join);

  const std::string& file() const { return file_; }

 private:
  base::Status loadLocked() REQUIRES(mu_);
  /// Writes `next` and makes it the state. The state must be loaded.
  base::Status writeLocked(AppTrialState next) REQUIRES(mu_);

  base::Env& env_;
  const std::string file_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  AppTrialState state_ GUARDED_BY(mu_);

  base::Mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<utils::daemon::TrialOutcome> queue_ GUARDED_BY(queueMu_);
  bool stopping_ GUARDED_BY(queueMu_) = false;
  bool running_ GUARDED_BY(queueMu_) = false;  // the outcome thread has not ended yet
};

}  // namespace core
