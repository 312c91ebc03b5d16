// Where the self-update of the running process stands (one phase, its transitions and the latest
// result, for the status report and for keeping a second self-update from starting), and what a
// self-update must remember across the replacement of the process image and across restarts:
//   - beside the executable ("<exe>.commit"): the new version that took over and is not committed
//     yet, how often it has been started, and, once it was rolled back, that the running agent must
//     still record the failure. While it exists, "<exe>.backup" is the version to go back to.
//   - in the workspace (".self_update.json"): when the latest hand-overs happened (the budget) and
//     which releases were rolled back (refused for a while).
// Both are small JSON objects written whole through an atomic replace; one that cannot be read is an
// error for the caller to report, never taken for an empty one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace core {

inline constexpr const char* kSelfUpdateStateFileName = ".self_update.json";

struct PendingCommit {
  std::string appId;
  std::string url;
  std::string checksum;     // lower-case hexadecimal SHA-256 of the new executable
  int64_t since = 0;        // Unix seconds: when it took over
  int64_t starts = 0;       // how often it has started since
  bool rolledBack = false;  // put back by a start; the failure is still to be recorded
};

std::string CommitFilePath(const std::string& exe);
/// nullopt when there is no such file.
base::Result<std::optional<PendingCommit>> ReadPendingCommit(const std::string& path);
base::Status WritePendingCommit(base::Env& env, const std::string& path, const PendingCommit& pending);

enum class StartOutcome {
  kNone,        // no uncommitted version
  kCounted,     // the start of an uncommitted version was counted
  kCommitted,   // the version ran long enough: backup and record removed
  kRolledBack,  // too many starts: the previous executable is back at `exe`; run it
};

/// At every start of the agent at `exe` (never in a trial run): counts the start of an uncommitted
/// new version and, at the `maxStarts`-th start within `commitPeriod` of its take-over, puts the
/// backup back in place and marks the record rolled back. A version that has run for the period
/// is committed. A record that does not describe the file at `exe` (replaced from outside) is
/// dropped with the backup. A record that cannot be read is left alone and logged.
StartOutcome CountUncommittedStart(base::Env& env, const std::string& exe, std::chrono::seconds commitPeriod,
                                   int maxStarts);

/// Commits the version at `exe` once it has run for `commitPeriod` (removes backup and record).
/// True when it did.
bool CommitIfDue(base::Env& env, const std::string& exe, std::chrono::seconds commitPeriod);

struct SelfUpdateState {
  std::vector<int64_t> handovers;          // Unix seconds of recent self-updates
  std::map<std::string, int64_t> refused;  // checksum (lower-case hex) -> refused until, Unix seconds
};

/// An empty state when the file does not exist.
base::Result<SelfUpdateState> ReadSelfUpdateState(const std::string& path);
base::Status WriteSelfUpdateState(base::Env& env, const std::string& path, const SelfUpdateState& state);

int64_t UnixSeconds(base::SysTime t);

/// The self-update of this process, from the run that finds the plugin's entry changed to the end
/// of the replacement task.
enum class SelfUpdatePhase {
  kIdle,         // none in progress: a run may start one
  kWaiting,      // the self-update budget is spent until a known time; a run may try again
  kDownloading,  // a run checks the budget and the refusals and downloads the new version
  kPrepared,     // verified and counted; the replacement task waits for its delay
  kSwapping,     // the task backs up the executable and swaps the new version in
  kTrial,        // the new version runs on trial
  kHandingOver,  // the trial has ended (updated or rolled back): the process becomes the executable
  kHandedOver,   // the task has ended after its trial; this process image starts no other one
};

/// The state the status report shows: "idle", "waiting", "downloading", "prepared" (also while
/// the files are swapped) or "trial"; a trial that has ended reads "idle" beside its result.
std::string_view SelfUpdatePhaseName(SelfUpdatePhase phase);
/// Whether SelfUpdateProgress may move from `from` to `to`.
bool SelfUpdateTransitionAllowed(SelfUpdatePhase from, SelfUpdatePhase to);

/// Where the self-update stands and how the latest one this process saw ended.
struct SelfUpdateStatus {
  SelfUpdatePhase phase = SelfUpdatePhase::kIdle;
  std::string state = "idle";              // SelfUpdatePhaseName(phase)
  std::optional<base::SysTime> waitUntil;  // in the phase kWaiting
  /// Empty before any; else "disabled", "up_to_date", "check_failed", "refused", "download_failed",
  /// "replace_failed", "rolled_back" or "updated".
  std::string lastResult;
  std::string lastError;   // the failure's text, empty otherwise
  base::SysTime lastTime;  // when lastResult was reached
};

/// The self-update's phase and latest result, its replacement tasks, and the wait of a stop for a
/// swap in progress. Every operation may be called from any task; each changes the phase only along
/// SelfUpdateTransitionAllowed and says so.
class SelfUpdateProgress {
 public:
  /// `env` (the clock of the results) must outlive the object.
  explicit SelfUpdateProgress(base::Env& env) : env_(env) {}
  /// Joins the replacement tasks (JoinTasks).
  ~SelfUpdateProgress();
  SelfUpdateProgress(const SelfUpdateProgress&) = delete;
  SelfUpdateProgress& operator=(const SelfUpdateProgress&) = delete;

  /// Idle or waiting to downloading; false (nothing changes) while another one is in progress: a
  /// run during a download, or in the seconds before a prepared one ends the process, would
  /// download over the file about to be swapped in.
  bool Claim();
  /// Downloading to waiting until `until`: the budget is spent. True the first time since the budget
  /// last allowed a self-update, when the wait is worth a record.
  bool Wait(base::SysTime until);
  /// The budget allows this self-update: a later spent budget is recorded again.
  void BudgetAllows();
  /// Downloading to prepared, then `task` on a thread of its own. Fails only when no thread can be
  /// started; the phase is then prepared and the caller releases it.
  base::Status Prepare(std::function<void()> task);
  /// Prepared to swapping, unless `stopping` is set (then nothing changes and the answer is false).
  /// Checked under the lock that WaitForSwap waits with, so a stop either comes first and no file
  /// changes, or waits for the swap's end.
  bool BeginSwap(const std::atomic<bool>& stopping);
  /// Swapping to trial.
  void BeginTrial();
  /// The trial ended with `result`: trial to handing over.
  void EndTrial(const char* result, std::string error);
  /// Handing over to handed over: the replacement task ends.
  void EndTask();
  /// A self-update that changed nothing ends with `result`: downloading, prepared or swapping to
  /// idle. A later run may try again.
  void Release(const char* result, std::string error);
  /// A run found nothing to do (`result`): waiting becomes idle; a self-update in progress goes on.
  void Settle(const char* result);
  /// Notes `result` without changing the phase.
  void Note(const char* result, std::string error);
  /// Returns once no swap, trial or hand-over is in progress.
  void WaitForSwap();
  /// Waits for the replacement tasks started so far; their owner calls it before anything the tasks
  /// use goes away.
  void JoinTasks();

  void SetBeforeHandover(std::function<void()> beforeHandover);
  std::function<void()> beforeHandover() const;
  SelfUpdateStatus status() const;

 private:
  /// False, and no change, when SelfUpdateTransitionAllowed refuses the move.
  bool moveTo(SelfUpdatePhase to) REQUIRES(mu_);
  void noteResult(const char* result, std::string error) REQUIRES(mu_);
  /// moveTo under the lock, noting `result` (when given) if the move was allowed.
  bool advance(SelfUpdatePhase to, const char* result, std::string error) EXCLUDES(mu_);

  base::Env& env_;
  mutable base::Mutex mu_;
  std::condition_variable swapEnded_;  // with mu_: the phase left swapping, trial and handing over
  SelfUpdateStatus status_ GUARDED_BY(mu_);
  bool budgetNoted_ GUARDED_BY(mu_) = false;  // the wait for the budget has been logged
  std::function<void()> beforeHandover_ GUARDED_BY(mu_);
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);  // joined by the destructor
};

}  // namespace core
