// The sync service: the front of update orchestration held by the application. It owns the update
// manager and a daemon manager of its own, runs the first synchronisation in the background (up to
// 5 attempts with growing waits), is the entry of the periodic guard check, and takes part in the
// orderly stop.
//
// Pacing, for fleets where thousands of devices start and ask together: the first synchronisation
// may wait a random delay first (start-up spread); further synchronisations may follow at an
// interval, each a random tenth of it late; a server's Retry-After sets the least wait before the
// next attempt; a manifest answered 304 to the last reply's ETag is applied again without a
// transfer; and while the clock lies below the clock floor (see clock_floor.h) a failing
// synchronisation keeps retrying with a growing back-off instead of giving up.
//
// Locking: mu_ is held for writing while an initialisation attempt applies its manifest (downloads
// and guard registrations) and by StopDaemonManager; CheckDaemons and GetUpdateManager take it for
// reading and therefore wait for an application in progress. The fetch before it runs without mu_,
// bounded by the attempt's 30 s and cancelled by Stop. Stop takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/flags.h"
#include "core/clock_floor.h"
#include "core/update_manager.h"
#include "utils/daemon/manager.h"
#include "utils/rconf/config.h"

namespace core {

/// How the latest synchronisation (first synchronisation attempt or update request) ended.
struct SyncRecord {
  base::SysTime time;   // when it ended
  std::string trigger;  // "startup", "periodic" or "api"
  bool success = false;
  std::string error;  // the failure's text, empty on success
};

class SyncService {
 public:
  struct Options {
    UpdateManager::Options updateManager;
    /// Called once, when the first attempt has ended (whatever its outcome).
    std::function<void()> afterFirstAttempt;
    /// Interval of further synchronisations after the first; zero: none.
    std::chrono::nanoseconds syncEvery{0};
    /// Bound of the random delay before the first synchronisation; zero: none.
    std::chrono::nanoseconds startJitter{0};
    /// The agent's build time: the clock floor's least value.
    base::SysTime buildTime{};
  };

  static constexpr int kMaxAttempts = 5;
  /// Attempt n (1-based) is followed by a wait of n × kRetryStep.
  static constexpr std::chrono::seconds kRetryStep{2};
  /// Bound of one attempt's context.
  static constexpr std::chrono::seconds kAttemptTimeout{30};
  /// While the clock is below the floor, failed attempts wait this long, doubling up to kClockBackoffMax.
  static constexpr std::chrono::seconds kClockBackoffStart{5};
  static constexpr std::chrono::minutes kClockBackoffMax{5};
  /// A periodic synchronisation starts up to this share of the interval after its slot.
  static constexpr int kPeriodicJitterPercent = 10;

  /// Use NewSyncService.
  /// `env` must outlive the service; the waits between attempts sleep through it on the service's
  /// context (cancelled by Stop), and the update manager gets it. `flags` (the device's identity for
  /// the fetch, the workspace for the managers) must outlive it too.
  SyncService(base::Env& env, config::TsFlag& flags, std::string cfgURL, std::string pluginName,
              std::string pluginVersion, Options options);
  /// Cancels the context and waits for the retry task (an attempt in progress runs to its end).
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  /// Starts the first synchronisation on a background task and returns at once. Only the first
  /// call starts anything.
  void InitializeWithRetry();
  /// One attempt: fetch the manifest and apply it. Its outcome becomes the latest synchronisation.
  base::Status Initialize();
  /// The clock floor the service keeps in the workspace.
  const ClockFloor& clockFloor() const { return clockFloor_; }
  /// Makes `outcome` the latest synchronisation; `trigger` says who ran it.
  void RecordSync(std::string trigger, const base::Status& outcome);
  /// The latest synchronisation; nullopt before the first has ended.
  std::optional<SyncRecord> LastSync() const;
  /// The periodic guard check.
  void CheckDaemons();
  std::shared_ptr<UpdateManager> GetUpdateManager();
  /// Cancels the service's context and stops the update manager. A retry task that is waiting
  /// between attempts ends before Stop returns (its "cancelled" record comes first); an attempt in
  /// progress is not waited for and ends the task when it returns.
  void Stop();
  /// Asks both daemon managers to stop guarding; guarded apps keep running.
  void StopDaemonManager();

  /// Sets how a periodic synchronisation joins an update run already in flight elsewhere (an API
  /// request): the function waits for that run and gives its outcome, or nothing when none runs.
  void SetRunInFlight(std::function<std::optional<base::Status>()> join);

  /// The service's own daemon manager (it receives the guarded apps of every successful attempt).
  const std::shared_ptr<utils::daemon::Manager>& daemon() const { return daemon_; }

 private:
  void retryLoop();
  /// Attempts one synchronisation until it succeeds, the usual attempts are spent (only while the
  /// clock is not below the floor) or the service stops; false when stopped.
  bool runAttempts(const std::string& trigger, bool first);
  /// True when an update run in flight elsewhere was shared and succeeded: the slot needs no run.
  bool sharedRunInFlight();
  /// Waits until the next periodic slot plus its jitter; false when the service stops.
  bool waitForSlot(std::chrono::steady_clock::time_point& slot);
  base::Status initializeOnce(std::optional<std::chrono::seconds>* retryAfter = nullptr);
  /// A random duration in [0, bound).
  std::chrono::nanoseconds randomBelow(std::chrono::nanoseconds bound);
  void warnIfClockNotSet();
  /// Registers the manifest's guarded apps with daemon_.
  void updateDaemons(const utils::rconf::Config& config) REQUIRES(mu_);

  // Constant after construction.
  const std::string cfgURL_;
  const std::string pluginName_;
  const std::string pluginVersion_;
  const std::shared_ptr<base::Context> ctx_;  // the service's life; Stop cancels it
  base::Env& env_;
  config::TsFlag& flags_;
  std::function<void()> afterFirstAttempt_;
  const std::chrono::nanoseconds syncEvery_;
  const std::chrono::nanoseconds startJitter_;
  ClockFloor clockFloor_;

  // The last manifest reply that carried an ETag, for the next conditional fetch. Only the sync
  // service's own task fetches with it.
  base::Mutex etagMu_;
  std::string etag_ GUARDED_BY(etagMu_);
  std::shared_ptr<const utils::rconf::Config> etagConfig_ GUARDED_BY(etagMu_);
  std::atomic<bool> clockWarned_{false};
  base::Mutex randomMu_;
  std::mt19937_64 random_ GUARDED_BY(randomMu_);

  base::SharedMutex mu_;
  std::shared_ptr<UpdateManager> updateManager_;    // set at construction; read under mu_
  std::shared_ptr<utils::daemon::Manager> daemon_;  // set at construction; has its own lock

  std::once_flag started_;

  // Where the retry task is, so that Stop can let a waiting task finish first.
  enum class TaskState { kNotStarted, kAttempt, kWaiting, kDone };
  base::Mutex taskMu_;
  std::condition_variable taskCv_;
  TaskState taskState_ GUARDED_BY(taskMu_) = TaskState::kNotStarted;
  void setTaskState(TaskState state) EXCLUDES(taskMu_);

  base::Mutex runInFlightMu_;
  std::function<std::optional<base::Status>()> runInFlight_ GUARDED_BY(runInFlightMu_);

  mutable base::Mutex syncMu_;
  std::optional<SyncRecord> lastSync_ GUARDED_BY(syncMu_);
};

/// A service for the manifest at `cfgURL` (Domain followed directly by UrlPath).
std::shared_ptr<SyncService> NewSyncService(base::Env& env, config::TsFlag& flags, std::string cfgURL,
                                            std::string pluginName, std::string pluginVersion,
                                            SyncService::Options options = {});

}  // namespace core
