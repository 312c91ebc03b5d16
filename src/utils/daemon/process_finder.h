// Finding running processes by name and testing process ids for liveness. On Linux this reads
// /proc; a program whose own file name says ".exe" asks the Windows task list instead. Nothing is
// cached: every call looks afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace utils::daemon {

/// The facts of one found process. On Windows only PID and Name are filled.
struct ProcessInfo {
  int64_t PID = 0;
  std::string Name;               // "comm" without surrounding white space (image name on Windows)
  std::string ExecutablePath;     // "exe" link target, "" when unreadable
  std::vector<std::string> Args;  // "cmdline" split at NUL, without the piece after the last NUL
  std::string WorkingDir;         // "cwd" link target, "" when unreadable
};

/// Keeps nothing but the environment it lists processes through; safe from any thread.
class ProcessFinder {
 public:
  explicit ProcessFinder(base::Env& env) : env_(env) {}

  /// Every process named exactly `name` (Linux: whole "comm", case-sensitive; Windows: image names
  /// containing `name`), in process-table order. Fails only when the table itself cannot be read.
  base::Result<std::vector<std::shared_ptr<ProcessInfo>>> FindProcessesByName(const std::string& name) const;

  /// Every live process that runs the program file `path` (its executable is that file, or it is a
  /// script of that file run by an interpreter; see base::RunningFile), in ascending order of
  /// process id. Zombies are never listed. On Windows: the name lookup of the file's name.
  base::Result<std::vector<std::shared_ptr<ProcessInfo>>> FindProcessesByFile(const std::string& path) const;

  /// True when `pid` is alive and may be signalled; every problem (and a zombie) counts as not.
  bool IsProcessRunning(int64_t pid) const;

  // Inner steps, public so that each branch can be exercised on its own.

  /// Platform choice from the program's own argument zero, decided at every call.
  bool isWindows() const;
  /// The rule itself: the last path element of `argv0`, lower-cased, contains ".exe" anywhere.
  /// A missing argument zero (nullptr) is not Windows.
  static bool isWindowsName(const char* argv0);

  base::Result<std::vector<std::shared_ptr<ProcessInfo>>> findProcessesLinux(const std::string& name) const;
  base::Result<std::vector<std::shared_ptr<ProcessInfo>>> findProcessesWindows(const std::string& name) const;
  base::Result<std::shared_ptr<ProcessInfo>> getProcessDetails(int64_t pid) const;
  bool isLinuxProcessRunning(int64_t pid) const;
  bool isWindowsProcessRunning(int64_t pid) const;

 private:
  base::Env& env_;
};

}  // namespace utils::daemon
