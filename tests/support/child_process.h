// Runs a real program (usually the built agent) with its output captured in files, for tests that
// check exit statuses, console text and signal handling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Options {      // each member says {}: g++ then lets a designated initializer name only some
    std::string cwd{};  // empty: the test's own
    std::map<std::string, std::string> env{};  // added to (or replacing) the test's environment
    std::vector<std::string> unsetEnv{};
    int stdoutFd = -1;             // >= 0: the child's standard output instead of a captured file
    std::vector<int> closedStd{};  // standard descriptors (0, 1, 2) the child starts without
  };
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const Options& opts);
  ChildProcess(const std::string& program, const std::vector<std::string>& args)
      : ChildProcess(program, args, Options{}) {}
  ~ChildProcess();  // kills the child if it is still running

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  /// Waits up to `timeout`; the exit code (128+N after signal N), or nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  /// Polls the captured standard output until `needle` shows up or `timeout` passes.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const;
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  mutable std::mutex mu_;      // Wait may run on a watcher thread while the test signals
  std::optional<int> status_;  // guarded by mu_
  std::string outPath_, errPath_;
};

/// Runs to completion (killed after `timeout`) and returns {exit code, stdout, stderr}.
struct RunResult {
  int exitCode = -1;
  std::string out, err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const ChildProcess::Options& opts = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testsupport
