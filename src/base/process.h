// Processes: listing them, starting children with nothing of ours leaking into them, and running a
// command found on the search path to collect what it prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

/// The ids of the processes /proc shows, ascending. Errors: "open /proc: <cause>" when the table
/// cannot be opened, "readdirent /proc: <cause>" when reading it breaks off.
Result<std::vector<pid_t>> ListProcesses();

/// What a child gets besides the program's defaults.
struct SpawnRequest {
  std::string path;               // the program file
  bool searchPath = false;        // `path` without a '/' is looked up on PATH
  std::vector<std::string> args;  // after argument zero, which is `path`
  std::vector<std::string> env;   // its whole environment, "NAME=value" each
  std::string dir;                // its working directory; "" = ours
  int stdoutFd = -1;              // its standard output; -1 = the null device
  /// Sent to the child when the thread that starts it ends (with it the process, which is what
  /// matters: the caller keeps that thread until the child is collected); 0 = none. A child whose
  /// parent died before the signal was set ends at once with this signal.
  int parentDeathSignal = 0;
};

/// Starts a child that takes nothing of this process but what `r` names and its process group:
/// standard input and error (and output, without `stdoutFd`) on the null device, no other open
/// descriptor, an empty signal mask and default dispositions for every signal. Never waits for it.
/// A NUL inside any text is EINVAL. With `parentDeathSignal` the child is set up between fork and
/// exec (posix_spawn has no such attribute). The error carries the errno of the failing step and no text
/// of its own: callers say what they were starting.
Result<pid_t> Spawn(const SpawnRequest& r);

/// The environment of this process as SpawnRequest::env entries.
std::vector<std::string> OwnEnvironment();

struct CommandResult {
  int exitStatus = 0;  // exit code; 128+N when ended by signal N
  std::string output;  // standard output
};

/// Runs `name` (looked up on PATH) with `args` through Spawn, its output collected, and waits for
/// it. An error means it could not be started; a non-zero status is not an error here.
Result<CommandResult> RunCommand(const std::string& name, const std::vector<std::string>& args);

/// Like RunCommand, but a command that ends with a non-zero status is an error ("exit status N").
Result<std::string> CommandOutput(const std::string& name, const std::vector<std::string>& args);

/// Hands memory the allocator holds free back to the system now (glibc's malloc_trim); where the
/// C library has no such call, the allocator returns it at its own pace.
void ReleaseFreeMemory();

}  // namespace base
