// Which processes run one program file. A name is not enough to tell (an app called like a system
// tool, two workspaces with the same app ids): what /proc shows of the executable decides.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "base/env.h"

namespace base {

/// The ways /proc names a process that runs the file at a path.
class RunningFile {
 public:
  /// `path` is the program file; `formerPaths` are names the same file has had meanwhile (the
  /// backup name of a swap, under which a running old version now shows).
  explicit RunningFile(const std::string& path, const std::vector<std::string>& formerPaths = {});

  /// True when `pid` is alive (not a zombie) and its executable is the file (also marked deleted),
  /// or, for a script run by an interpreter, its command line names the file and its command name
  /// is the file's name.
  bool RunBy(pid_t pid) const;

  /// Every such process among those of `env`, in ascending order of process id; none when the
  /// process table cannot be read.
  std::vector<pid_t> Processes(Env& env) const;

 private:
  std::set<std::string> executables_;  // "exe" link texts that mean this file
  std::set<std::string> scriptPaths_;  // command-line arguments that name this file
  std::string comm_;                   // the file's name as the kernel keeps it (15 bytes)
};

}  // namespace base
