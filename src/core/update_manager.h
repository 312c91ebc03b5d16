// The update manager applies a fetched manifest to the device: for every entry of every app group
// it installs, leaves alone or removes the app's file, throttles apps whose downloads keep failing,
// registers the guarded apps, and hands the plugin's own entry to the self-update.
//
// Its operations are split by concern: update_manager.cpp (construction, the manifest walk, install
// and removal), retry_records.cpp (download retry records), guarded_apps.cpp (guard registration and
// the periodic guard check), self_update.cpp (the plugin's own entry).
//
// Its state lives in parts, each with a lock of its own: the retry table (retry_records.h), the
// guard registration (guard_registry.h), the latest manifest (last_manifest.h) and the progress of
// the self-update (self_update_state.h).
//
// Thread safety: every public operation may be called from any task. Runs (ProcessUpdate) may
// overlap each other and the guard check; two of them never install or remove the same install path
// at the same moment (a lock per path), and the end of a run (registration and latest manifest) is
// one step under mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/keyed_mutex.h"
#include "base/mutex.h"
#include "base/time.h"
#include "build_settings.h"
#include "config/flags.h"
#include "core/app_trials.h"
#include "core/guard_registry.h"
#include "core/install_sources.h"
#include "core/last_manifest.h"
#include "core/release_check.h"
#include "core/retry_records.h"
#include "core/self_update_state.h"
#include "utils/api/update_handler.h"
#include "utils/daemon/manager.h"
#include "utils/rconf/config.h"

namespace core {

/// The outcome of one entry in one run.
struct UpdateResult {
  std::string AppID;
  bool Success = false;              // the step completed (also when nothing had to be done)
  std::optional<base::Error> Error;  // present exactly when Success is false
  bool IsSelf = false;               // the entry's IsSelfUpdate
  base::SysTime Timestamp;           // when processing of the entry began
};

/// A prepared self-update swaps the executable this long after the verified download.
inline constexpr std::chrono::milliseconds kSelfReplaceDelay = std::chrono::seconds(3);
/// A new version that took over keeps the previous executable as a backup this long; its
/// kSelfUpdateMaxStarts-th start before then puts the previous one back.
inline constexpr std::chrono::seconds kSelfUpdateCommitPeriod{build_settings::kSelfUpdateCommitPeriodSeconds};
inline constexpr int kSelfUpdateMaxStarts = 3;
/// A release rolled back after its take-over is not downloaded again for this long.
inline constexpr std::chrono::hours kRolledBackRefusal{24};
/// A new version's trial run must be healthy within this, else the old version is put back.
inline constexpr std::chrono::milliseconds kSelfTrialTimeout =
    std::chrono::seconds(build_settings::kSelfUpdateTrialTimeoutSeconds);

/// The update handler of the local API: an update request hands its fetched manifest here.
class UpdateManager : public utils::api::UpdateHandler {
 public:
  struct Options {
    /// Path of the running executable; empty asks the system (/proc/self/exe).
    std::string executablePath;
    /// Delay of a prepared self-update's swap (tests shorten it).
    std::chrono::milliseconds selfReplaceDelay = kSelfReplaceDelay;
    /// How long a new version's trial run may take to become healthy; zero: the build setting.
    std::chrono::milliseconds selfTrialTimeout{0};
    /// The trial's /health; empty: the local API's port on 127.0.0.1.
    std::string healthURL;
    /// Replaces the process image at the end of a self-update (the new version, or the old one put
    /// back). Empty: the real exec, which returns only on failure. Tests install a recorder.
    std::function<void(const std::string& exe, const std::vector<std::string>& args)> replaceImage;
    /// Ends the process when its image cannot be replaced. Empty: write out the log file and _exit.
    std::function<void(int status)> exitProcess;
    /// At most this many self-updates within `selfUpdateWindow`; past it the plugin's entry waits.
    int selfUpdateBudget = build_settings::kSelfUpdateBudget;
    std::chrono::seconds selfUpdateWindow{build_settings::kSelfUpdateBudgetWindowSeconds};
    /// How long a new release of a guarded app runs on trial; zero: the build setting.
    std::chrono::milliseconds appTrial{0};
  };

  /// Use NewUpdateManager.
  /// `env` (the clock, the file steps of installs, the retry file and the self-update) and `flags`
  /// (the workspace, the cache, and what a new version is restarted with) must outlive the manager.
  UpdateManager(base::Env& env, config::TsFlag& flags, std::string pluginName, std::string pluginVersion,
                const Options& options);
  /// Waits for the tasks of a prepared self-update (in the agent the manager lives until the
  /// process ends, so this only matters to tests).
  ~UpdateManager() override;
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  /// Applies one manifest. Per-entry failures are logged and never fail the run; only the plugin's
  /// own entry can make it fail. `ctx` is handed to the per-entry steps, which do not consult it.
  /// The manifest becomes the latest one (lastConfig) as it is, without a copy.
  base::Status ProcessUpdate(const base::Context& ctx, std::shared_ptr<const utils::rconf::Config> config) override;
  /// The same for a manifest the caller hands over.
  base::Status ProcessUpdate(const base::Context& ctx, utils::rconf::Config config) {
    return ProcessUpdate(ctx, std::make_shared<const utils::rconf::Config>(std::move(config)));
  }

  /// Drops retry records that have run out; the hourly job.
  void CleanupExpiredRetryRecords();
  /// Writes the retry-record table to its file when it changed since the last write. Attempts are
  /// recorded in memory; a run, a guard check's update pass, a stop and a hand-over each end with
  /// one such write, however many entries failed.
  void FlushRetryRecords();

  /// The periodic guard check: starts registered apps that are not running, then brings the files
  /// of entries flagged UpdateInDaemon in line with the latest manifest. A check that finds the
  /// previous one still running returns at once; after Stop or StopDaemonManager a check in
  /// progress ends before its next app.
  void CheckDaemons();
  /// Asks the daemon manager to stop (takes no lock); guarded apps keep running.
  void Stop();
  /// The same under the manager's write lock, waiting for a registration in progress.
  void StopDaemonManager();
  /// What a self-update runs before a new version's trial: stop whatever the trial needs (the local
  /// API's port) or must not race with (the guard check). Set once the application has started.
  void SetBeforeHandover(std::function<void()> beforeHandover);
  /// Makes a guard check in progress end before its next app, and later ones end at once, and ends
  /// a new version's trial run (the old executable is put back); the first step of every stop,
  /// taken before any lock the check may hold.
  void EndGuardChecks() { stopping_ = true; }
  /// Drops the backup of a new version that has run for the commit period; the periodic job.
  void CommitSelfUpdateIfDue();

  // ---- what the status report and the sync service ask ---------------------------------------------

  /// Workspace/appID for group "apps", workspace/group/appID otherwise, cleaned lexically.
  std::string getAppPathFromGroup(const std::string& group, const std::string& appID) const;
  /// A copy of the retry-record table.
  RetryRecordTable retryRecords() const;
  /// Whether the retry limit refuses a download of `appID` now; unlike the check before a download
  /// it changes no record.
  bool retryLimitReached(const std::string& appID) const;
  /// The install path, or an error when it does not lie strictly below the workspace (also with
  /// links followed) or lands on one of the agent's own files.
  base::Result<std::string> confinedAppPath(const std::string& group, const std::string& appID) const;
  /// Whether `appID` names the plugin itself.
  bool isSelfUpdate(const std::string& appID) const;
  /// Why the release check refuses the entry `app` of `group` (its signature, its serial), if it does.
  std::optional<ReleaseRefusal> releaseRefusal(const std::string& group, const utils::rconf::App& app) const;

  /// Where the self-update stands and how the latest one this process saw ended.
  using SelfUpdateStatus = core::SelfUpdateStatus;
  SelfUpdateStatus selfUpdateStatus() const { return selfUpdate_.status(); }

  /// This manager's daemon manager (the one the guard check uses).
  const std::shared_ptr<utils::daemon::Manager>& daemon() const { return guards_.daemon(); }

  /// The manifest of the latest run, or nullptr before the first run has ended.
  std::shared_ptr<const utils::rconf::Config> lastConfig() const;

  const std::string& currentExePath() const { return currentExePath_; }
  const InstallSources& installSources() const { return installSources_; }
  const std::string& currentExeName() const { return currentExeName_; }
  const std::string& workspaceDir() const { return workspaceDir_; }
  const std::string& retryRecordsFile() const { return retries_.file(); }

 private:
  // ---- the steps of a run, of the guard check and of the self-update -------------------------------

  /// The decision and step for one entry.
  UpdateResult updateApp(const base::Context& ctx, const std::string& group, const utils::rconf::App& app);
  /// Removes the app's file at `path` (confined and locked) if it exists.
  base::Status removeFile(const std::string& group, const std::string& appID, const std::string& path);
  /// Downloads and installs `app` at its install path.
  base::Status performAppUpdate(const base::Context& ctx, const std::string& group, const utils::rconf::App& app,
                                const std::string& path);
  /// Puts back or drops the previous release of a guarded app once its new release's trial ended.
  void trialOutcome(const utils::daemon::TrialOutcome& outcome);
  /// At construction: every trial that a stop, a crash or a power cut left undecided is undone.
  void undoInterruptedTrials();
  /// Downloads `app` into any `target`, verified against its checksum.
  base::Status downloadAndUpdate(const base::Context& ctx, const utils::rconf::App& app, const std::string& target);
  /// Whether the file at `path` differs from the hexadecimal `checksum`.
  base::Result<bool> needUpdate(const std::string& path, const std::string& checksum) const;

  /// Whether a download of `app` may be tried now (may restart an expired window).
  RetryVerdict canRetryDownload(const utils::rconf::App& app);
  /// Bookkeeping after a download attempt of `app`, in memory; FlushRetryRecords writes it.
  void recordDownloadAttempt(const utils::rconf::App& app, bool success);

  /// The plugin's own entry of a run: skipped when disabled or unchanged, else prepared.
  base::Status processSelfUpdate(const base::Context& ctx, const utils::rconf::App& self);
  /// Downloads the new executable beside the running one and starts the replacement task. At most
  /// one self-update is pending per process; later calls log and return no error.
  base::Status performSelfUpdate(const base::Context& ctx, const utils::rconf::App& self);
  /// The directory of the executable joined with its name followed by ".new".
  std::string getTempUpdatePath() const;
  /// Starts the replacement task for `tempPath` (after the replace delay); fails only when no task
  /// can be started.
  base::Status executeSelfUpdate(const std::string& tempPath, const utils::rconf::App& self);
  /// Runs the swapped-in executable with the restart arguments as a trial until it is healthy.
  base::Status restartNewVersion();

  /// Registers the manifest's guarded apps with this manager's daemon manager.
  void updateDaemons(const utils::rconf::Config& config) REQUIRES(mu_);
  /// The process pass of the guard check.
  void checkDaemonProcesses();
  /// The update pass of the guard check, on `config` (the latest manifest).
  void checkDaemonUpdates(const utils::rconf::Config& config);
  /// Whether the update pass must bring the entry's file up to date.
  bool needUpdateForDaemon(const std::string& group, const utils::rconf::App& app);

  /// Installs or removes according to the decision table; the path's lock is held.
  UpdateResult decide(const base::Context& ctx, const std::string& group, const utils::rconf::App& app,
                      const std::string& path, UpdateResult result);

  /// The replacement task's steps, after its delay.
  void replaceAndRestart(const std::string& tempPath, const utils::rconf::App& self);
  /// The end of a self-update that swapped the executable: the process becomes the executable at
  /// its path (new or restored). Returns only in tests.
  void handOver();
  /// Ends the process (the exit seam or _exit).
  void exitProcess(int status);

  void loadRetryRecords();
  /// A start that rolled back an uncommitted new version left a record: the release counts as a
  /// failed attempt and its checksum is refused for a day.
  void noteRolledBackRelease();
  /// Path of the self-update state in the workspace.
  std::string selfStateFile() const;

  // Constant after construction.
  const std::string pluginName_;
  const std::string pluginVersion_;
  std::string currentExePath_;
  InstallSources installSources_;
  std::string currentExeName_;
  std::string workspaceDir_;
  // The agent's own files and directories, absolute: the id file, the logs, the retry records, the
  // cache, the executable and the self-update's files. No app may land on, in or above one.
  std::vector<std::string> ownPaths_;
  base::Env& env_;
  config::TsFlag& flags_;
  const std::chrono::milliseconds selfReplaceDelay_;
  const std::chrono::milliseconds selfTrialTimeout_;
  const std::string healthURL_;
  const std::function<void(const std::string&, const std::vector<std::string>&)> replaceImage_;
  const std::function<void(int)> exitProcess_;
  const int selfUpdateBudget_;
  const std::chrono::seconds selfUpdateWindow_;
  std::unique_ptr<ReleaseCheck> releaseCheck_;  // has its own lock

  base::KeyedMutex pathLocks_;  // one lock per install path (and download target)

  // The parts, each with its own lock. Order of locks: mu_, then a part's.
  RetryTable retries_;
  GuardRegistry guards_;
  LastManifest lastManifest_;
  SelfUpdateProgress selfUpdate_;
  const std::chrono::milliseconds appTrial_;
  AppTrials trials_;  // has its own locks and the thread that deals with trial outcomes
  // Held for the end of a run, so that the registration and the latest manifest of two overlapping
  // runs never interleave, and by StopDaemonManager, which thereby waits for a registration.
  base::Mutex mu_;

  std::atomic<bool> guardPassRunning_{false};  // one guard check at a time
  // Set by the stop operations: guard checks end early, a trial run of a new version ends.
  std::atomic<bool> stopping_{false};
};

/// The arguments a new version (and the old one put back) is started with: "-s=", "-m=",
/// "-log-level=", "-d=", "-w=" and "-domain=" from `flags`, each only when it says something.
std::vector<std::string> RestartArgs(const config::TsFlag& flags);

// ---- the file steps of a self-update's swap; each leaves the executable whole at every moment ---

/// Copies `src` to `dst` with the source's mode, durably and as a whole: the copy grows under `dst`
/// followed by ".tmp" (created 0666 less the umask) and is renamed over `dst` once flushed.
base::Status CopyFileDurably(base::Env& env, const std::string& src, const std::string& dst);
/// Copies the executable `exe` to `backupPath`, removing an earlier backup first.
base::Status BackupExecutable(base::Env& env, const std::string& exe, const std::string& backupPath);
/// Moves `tempPath` onto the executable's path `exe`, durably.
base::Status ReplaceExecutable(base::Env& env, const std::string& tempPath, const std::string& exe);
/// Moves `backupPath` back onto the executable's path `exe`, if it exists.
void RestoreExecutable(base::Env& env, const std::string& backupPath, const std::string& exe);

/// A manager for the plugin `pluginName` with the workspace of `flags`; loads the retry records.
std::shared_ptr<UpdateManager> NewUpdateManager(base::Env& env, config::TsFlag& flags, std::string pluginName,
                                                std::string pluginVersion, const UpdateManager::Options& options = {});

}  // namespace core
