// Running a command found on the search path and collecting what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct CommandResult {
  int exitStatus = 0;   // exit code; 128+N when ended by signal N
  std::string output;   // standard output
};

/// Runs `name` (looked up on PATH) with `args`, standard input and error on the null device, and
/// waits for it. An error means it could not be started; a non-zero status is not an error here.
Result<CommandResult> RunCommand(const std::string& name, const std::vector<std::string>& args);

/// Like RunCommand, but a command that ends with a non-zero status is an error ("exit status N").
Result<std::string> CommandOutput(const std::string& name, const std::vector<std::string>& args);

/// Hands memory the allocator holds free back to the system now (glibc's malloc_trim); where the
/// C library has no such call, the allocator returns it at its own pace.
void ReleaseFreeMemory();

}  // namespace base
