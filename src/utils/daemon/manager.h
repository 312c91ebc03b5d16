// The daemon manager: the set of guarded applications and, for each, the process that stands for
// it (a child this program started, or an already running process of the app's own file that it
// adopted). It runs no loop of its own: the guard check asks IsProcessRunning and StartProcess; an
// ended child is only recorded as ended by its reaper, and is started again by the next check.
// Guarded processes are never stopped when the program stops.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/flags.h"
#include "utils/daemon/launcher.h"
#include "utils/daemon/process_finder.h"
#include "utils/variable_resolver.h"

namespace utils::daemon {

/// The record of one guarded application. An own child and an adopted process never stand for
/// one record at the same time.
struct Process {
  std::shared_ptr<Child> cmd;                // own child believed to be running, or null
  bool running = false;                      // informational only: no decision reads it
  int restarts = 0;                          // successful starts of an own child for this record
  int64_t externalPID = 0;                   // adopted process, 0 when none
  std::shared_ptr<ProcessInfo> processInfo;  // facts of the adopted process, or null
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
  static std::shared_ptr<Manager> New(base::Env& env, config::TsFlag& flags);
  Manager(Token, base::Env& env, config::TsFlag& flags) : env_(env), flags_(flags), finder_(env) {}

  /// Makes exactly the ids of `guarded` (those mapped to true) the registered ones: dropped ids
  /// lose their record (an own child gets SIGKILL, an adopted process is left running), new ids
  /// adopt a running process of their app's file or start idle. Start commands and variables are
  /// stored for the ids present in `starExec` / `varExec` and take effect at the next start. Never
  /// starts a process.
  void Update(const GuardSet& guarded, const StartCommands& starExec, const VariableMaps& varExec);

  /// Does nothing: there is no loop to stop, and guarded processes outlive the program.
  void StopDaemon();

  /// The registered guard ids, in no defined order.
  std::vector<std::string> GetProcessList() const;

  /// Whether the application has a live process (own or adopted; adopts one that runs the app's file).
  /// False for an unregistered id.
  bool IsProcessRunning(const std::string& id);

  /// Starts the application unless it is running (a running process of its file is adopted
  /// instead). The only error is "进程 <id> 不存在" for an unregistered id; a failed start is logged.
  base::Status StartProcess(const std::string& id);

  /// A copy of the record of `id` (for tests and diagnostics); nullopt when not registered.
  std::optional<Process> Record(const std::string& id) const;

  /// Group name and app id of a guard id "group/appId"; any other shape gives two empty texts.
  static std::pair<std::string, std::string> splitID(const std::string& id);

 private:
  // REQUIRES: mu_ held exclusively.
  bool isProcessRunning(const std::string& id, Process& record);
  static bool isProcessAlive(Child& child);
  /// The live processes that run the app file of guard id `id` (its install path).
  base::Result<std::vector<std::shared_ptr<ProcessInfo>>> findInstances(const std::string& id) const;
  void startManagedProcess(const std::string& id, const std::shared_ptr<Process>& record);
  void tryAttachExistingProcess(const std::string& id);

  // Runs on a thread of its own per started child; takes mu_ only after the child has ended.
  void waitAndReap(const std::string& id, const std::shared_ptr<Process>& record, const std::shared_ptr<Child>& child);

  base::Env& env_;
  config::TsFlag& flags_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Process>> procs_;  // guarded by mu_
  StartCommands config_;                                             // guarded by mu_
  VariableMaps varExec_;                                             // guarded by mu_
  const ProcessFinder finder_;
};

}  // namespace utils::daemon
