// The daemon manager: the set of guarded applications and, for each, the process that stands for
// it (a child this program started, or an already running process of the app's own file that it
// adopted). The guard check asks IsProcessRunning and StartProcess. A manager that restarts on exit
// also runs one supervision thread for all its apps: an ended own child (seen by its reaper) or an
// ended adopted process (seen through its process descriptor) is started again after a back-off,
// and a newly guarded app starts at once. A plain manager only records an ended child, and the next
// guard check starts it again. Guarded processes are never stopped when the program stops.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/flags.h"
#include "utils/daemon/launcher.h"
#include "utils/daemon/process_finder.h"
#include "utils/variable_resolver.h"

namespace utils::daemon {

/// What a guarded app is doing, as /status shows it. kTrial is a new release under watch; kReverted
/// the previous release running again after a new one ended during its trial.
enum class GuardState { kRunning, kBackingOff, kCrashLoop, kTrial, kStopped, kReverted };
/// "running", "backing_off", "crash_loop", "trial", "stopped", "reverted".
std::string_view GuardStateName(GuardState state);

/// Whether a manager starts ended apps again by itself or leaves that to the guard check.
enum class Supervision { kGuardCheckOnly, kRestartOnExit };

/// Back-off after the first end of a run, doubled for each further end of a short run.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{60000};
/// A run at least this long counts as healthy: it resets the back-off and ends a crash loop.
inline constexpr std::chrono::milliseconds kStableRun{60000};
/// This many ends within the window make a crash loop.
inline constexpr size_t kCrashLoopEnds = 5;
inline constexpr std::chrono::minutes kCrashLoopWindow{10};

/// An instance that is to make way for a new release gets SIGTERM, and SIGKILL this long after.
inline constexpr std::chrono::seconds kTrialStopGrace{10};

/// A new release of a guarded app about to be started on trial.
struct TrialStart {
  std::string checksum;                  // of the new release, named in the outcome
  std::string command;                   // its start command (the entry's StarExec)
  std::optional<VariableMap> variables;  // the entry's VariableExec, if any
  std::chrono::milliseconds period{0};   // how long it must keep running
  std::string previousPath;              // where the previous release's file now is
};

/// How a trial ended: `held` when the release was still running at the end of its period,
/// otherwise `exit` says how it ended. `generation` tells trials of one app apart.
struct TrialOutcome {
  std::string id;
  std::string checksum;
  uint64_t generation = 0;
  bool held = false;
  std::string exit;
};

/// A trial in progress. kEnding: the previous instance is being ended; kWatching: the new release
/// runs until `until`; kEnded: it ended and waits for the previous file to be put back.
struct Trial {
  enum class Phase { kEnding, kWatching, kEnded };
  Phase phase = Phase::kEnding;
  std::string checksum;
  uint64_t generation = 0;
  std::chrono::milliseconds period{0};
  std::chrono::steady_clock::time_point until{};
};

/// The record of one guarded application. An own child and an adopted process never stand for
/// one record at the same time.
struct Process {
  std::shared_ptr<Child> cmd;                // own child believed to be running, or null
  bool running = false;                      // informational only: no decision reads it
  int restarts = 0;                          // successful starts of an own child for this record
  int64_t externalPID = 0;                   // adopted process, 0 when none
  std::shared_ptr<ProcessInfo> processInfo;  // facts of the adopted process, or null

  // Supervision (a manager that restarts on exit; the rest stay at their defaults otherwise).
  GuardState state = GuardState::kStopped;
  int exitRestarts = 0;                                          // starts that followed an end
  std::string lastExit;                                          // how the last end came about; "" = none yet
  std::optional<base::SysTime> lastEnd;                          // wall-clock time of the last end
  std::chrono::milliseconds backoff{0};                          // back-off in force; 0 = none
  std::chrono::steady_clock::time_point startedAt{};             // start or adoption of the current instance
  std::deque<std::chrono::steady_clock::time_point> recentEnds;  // ends within the crash-loop window
  bool crashLoop = false;
  std::optional<std::chrono::steady_clock::time_point> startAt;   // pending start
  bool startAfterEnd = false;                                     // the pending start is a restart
  std::optional<std::chrono::steady_clock::time_point> stableAt;  // when the current run counts as healthy

  std::optional<Trial> trial;   // a new release under watch; no back-off or guard-check start meanwhile
  std::string refusedChecksum;  // the release that ended during its trial and was rolled back; "" = none
};

/// Thread-safe: every public operation takes mu_ itself.
///
/// Managers are shared: each reaper thread keeps its manager alive until the child it waits for
/// has ended, so a manager may be released by its owner while children still run.
class Manager : public std::enable_shared_from_this<Manager> {
  struct Token {};

 public:
  using GuardSet = std::unordered_map<std::string, bool>;              // guard id -> true
  using StartCommands = std::unordered_map<std::string, std::string>;  // guard id -> StarExec
  /// guard id -> VariableExec; nullopt for an entry without variables.
  using VariableMaps = std::unordered_map<std::string, std::optional<VariableMap>>;

  /// A manager with no registered applications, for the workspace of `flags` (which must outlive
  /// the manager and the children it starts; start commands resolve their variables with it).
  /// Processes are listed, signalled and started through `env`, which must outlive the manager too.
  /// With kRestartOnExit the manager runs its supervision thread from now until StopDaemon; the
  /// back-off and crash-loop windows count on env.Monotonic().
  static std::shared_ptr<Manager> New(base::Env& env, config::TsFlag& flags,
                                      Supervision supervision = Supervision::kGuardCheckOnly);
  Manager(Token, base::Env& env, config::TsFlag& flags, Supervision supervision);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Makes exactly the ids of `guarded` (those mapped to true) the registered ones: dropped ids
  /// lose their record (an own child gets SIGKILL, an adopted process is left running), new ids
  /// adopt a running process of their app's file or start idle. Start commands and variables are
  /// stored for the ids present in `starExec` / `varExec` and take effect at the next start. Never
  /// starts a process itself; a manager that restarts on exit has its supervision thread start at
  /// once each registered app whose file is installed and that it has never started nor adopted.
  void Update(const GuardSet& guarded, const StartCommands& starExec, const VariableMaps& varExec);

  /// Cancels pending starts and ends the supervision thread; an end seen afterwards is only
  /// recorded. Running guarded processes are left running: they outlive the program.
  void StopDaemon();

  /// Has the supervision thread read the clock again (for an environment whose clock jumps).
  void ClockMoved();

  /// The registered guard ids, in no defined order.
  std::vector<std::string> GetProcessList() const;

  /// Whether the application has a live process (own or adopted; adopts one that runs the app's file).
  /// False for an unregistered id.
  bool IsProcessRunning(const std::string& id);

  /// Starts the application unless it is running (a running process of its file is adopted
  /// instead). The only error is "进程 <id> 不存在" for an unregistered id; a failed start is logged.
  base::Status StartProcess(const std::string& id);

  /// Whether `id` has ended and waits for its restart after a back-off, or is in the hands of a
  /// trial (false for an unknown id). The guard check leaves such an app alone.
  bool RestartPending(const std::string& id) const;

  /// Called once per trial with its outcome, under the manager's lock: it may only hand the
  /// outcome on (to another thread), never call the manager. Set before the first trial.
  void SetTrialObserver(std::function<void(const TrialOutcome&)> observer);

  /// The file of `id` (registered or not) now holds a new release: ends the instance that runs the
  /// previous one (SIGTERM, SIGKILL after kTrialStopGrace), starts the new release at once and
  /// watches it for `start.period`. Blocks while the previous instance ends; a stop cuts that short
  /// and leaves the new release to the next start of the program. Returns the trial's generation.
  uint64_t BeginTrial(const std::string& id, const TrialStart& start);

  /// The previous release of `id` is back in place after trial `generation` ended: starts it now
  /// and shows the app as reverted, with `refusedChecksum`. Ignored for another generation.
  void TrialReverted(const std::string& id, uint64_t generation, const std::string& refusedChecksum);

  /// A copy of the record of `id` (for tests and diagnostics); nullopt when not registered.
  std::optional<Process> Record(const std::string& id) const;
  /// The start command stored for `id` (for tests and diagnostics); nullopt when there is none.
  std::optional<std::string> StartCommand(const std::string& id) const;

  /// Group name and app id of a guard id "group/appId"; any other shape gives two empty texts.
  static std::pair<std::string, std::string> splitID(const std::string& id);

 private:
  bool isProcessRunning(const std::string& id, Process& record) REQUIRES(mu_);
  static bool isProcessAlive(Child& child);
  /// The live processes that run the app file of guard id `id` (its install path).
  base::Result<std::vector<std::shared_ptr<ProcessInfo>>> findInstances(const std::string& id) const;
  void startManagedProcess(const std::string& id, const std::shared_ptr<Process>& record) REQUIRES(mu_);
  void tryAttachExistingProcess(const std::string& id) REQUIRES(mu_);

  // Supervision.
  void noteEnd(const std::string& id, Process& record, int64_t pid, const std::string& exit) REQUIRES(mu_);
  void scheduleStart(Process& record, std::chrono::milliseconds delay, bool afterEnd) REQUIRES(mu_);
  void startDue(const std::string& id, const std::shared_ptr<Process>& record) REQUIRES(mu_);
  void stableReached(const std::string& id, Process& record) REQUIRES(mu_);
  void watchAdopted(const std::string& id, const Process& record) REQUIRES(mu_);
  void unwatch(const std::string& id) REQUIRES(mu_);
  void adoptedEnded(const std::string& id, int64_t pid) REQUIRES(mu_);
  void wake() const;
  void supervise() EXCLUDES(mu_);
  void trialEnded(const std::string& id, Process& record, const std::string& exit) REQUIRES(mu_);
  GuardState runningState(const Process& record) const REQUIRES(mu_);

  // Runs on a thread of its own per started child; takes mu_ only after the child has ended.
  void waitAndReap(const std::string& id, const std::shared_ptr<Process>& record, const std::shared_ptr<Child>& child)
      EXCLUDES(mu_);

  base::Env& env_;
  config::TsFlag& flags_;

  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Process>> procs_ GUARDED_BY(mu_);
  StartCommands config_ GUARDED_BY(mu_);
  VariableMaps varExec_ GUARDED_BY(mu_);
  const ProcessFinder finder_;

  struct Watch {
    int fd = -1;
    int64_t pid = 0;
  };
  const Supervision supervision_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Process descriptors of adopted processes.
  std::unordered_map<std::string, Watch> watches_ GUARDED_BY(mu_);
  int wakeFd_ = -1;  // eventfd that interrupts the supervision thread's wait
  std::function<void(const TrialOutcome&)> trialObserver_ GUARDED_BY(mu_);
  uint64_t trialGeneration_ GUARDED_BY(mu_) = 0;
  base::Mutex threadMu_;                      // serialises the start and the join of thread_
  std::thread thread_ GUARDED_BY(threadMu_);  // the supervision thread, or not joinable
};

}  // namespace utils::daemon
