// Starting one guarded application as a child process of the program.
//
// Namespace note: utils::daemon rather than a top-level `daemon`, which <unistd.h> already declares
// as a function.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/flags.h"
#include "utils/variable_resolver.h"

namespace utils::daemon {

/// A started child. Exactly one Wait collects its end; Kill and WaitExited may be used from other
/// threads at any time before and after. The process id is never signalled once the child has been
/// collected, so a reused id can never receive a signal meant for this child.
/// Thread-safe.
class Child {
 public:
  /// `env` signals the child; it must outlive the handle.
  Child(base::Env& env, pid_t pid, std::string path, std::vector<std::string> args, std::string dir);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Path() const { return path_; }
  /// The arguments after argument zero.
  const std::vector<std::string>& Args() const { return args_; }
  /// Working directory ("" = the program's own).
  const std::string& Dir() const { return dir_; }

  /// Blocks until the child ends and collects it. The value is the exit code (always 0); a
  /// non-zero exit gives the error "exit status N", an end by a signal "signal: killed" and the
  /// like. A second call fails without waiting.
  base::Result<int> Wait();

  /// True when the child has ended (collected or not) now or within `bound`. Never collects the
  /// child itself, so the one Wait keeps its exit status.
  bool WaitExited(std::chrono::milliseconds bound);

  /// Sends SIGKILL to the child alone; fails once the child has been collected.
  base::Status Kill();

 private:
  // Looks at the child's state without collecting it.
  bool exitedLocked() REQUIRES(mu_);

  base::Env& env_;
  const pid_t pid_;
  const std::string path_;
  const std::vector<std::string> args_;
  const std::string dir_;

  base::Mutex mu_;
  std::condition_variable exitedCv_;
  bool exited_ GUARDED_BY(mu_) = false;     // the child has ended (it may still be a zombie)
  bool collected_ GUARDED_BY(mu_) = false;  // waitpid has run; the pid may belong to someone else now
  bool waitCalled_ GUARDED_BY(mu_) = false;
};

/// Whether a child gets the device token's signing key: only a new version of the agent does.
enum class SigningKey { kWithheld, kPassed };

/// Starts `execPath` (no PATH lookup) with `args` after argument zero, the program's environment
/// (without the device token's signing key unless `key` passes it, plus `extraEnv`: "NAME=value"
/// entries replacing variables of those names), the program's process group, null standard
/// streams, no other open file of the program, an empty signal mask and default signal
/// dispositions, in `dir` ("" = the program's own working directory), through `env`. Never waits
/// for the child; `parentDeathSignal` (0 = none) as in base::SpawnRequest. On failure the error reads
/// "fork/exec <execPath>: <cause>".
base::Result<pid_t> Spawn(base::Env& env, const std::string& execPath, const std::vector<std::string>& args,
                          const std::string& dir, const std::vector<std::string>& extraEnv = {},
                          SigningKey key = SigningKey::kWithheld, int parentDeathSignal = 0);

/// Starts the application `appId` of group `group` from its install path under the workspace of
/// `flags`, with `command` (variables resolved with `variables`, nullptr = none) split into
/// arguments at white space. The child runs in the workspace with null standard streams, the
/// program's environment (without the signing key) and process group, and no other open file of
/// the program. Never waits for the child. Errors: "可执行文件不存在: <path>, error: <cause>" when the path is outside
/// the workspace or cannot be queried; "启动进程失败: <cause>" when the start itself fails.
base::Result<std::shared_ptr<Child>> startProcess(base::Env& env, config::TsFlag& flags, const std::string& group,
                                                  const std::string& appId, const std::string& command,
                                                  const VariableMap* variables);

/// The install path of an application: "apps" apps lie directly in the workspace, others in a
/// sub-directory named like their group. The caller must still check that it lies strictly below
/// the workspace.
std::string InstallPath(const std::string& workspace, const std::string& group, const std::string& appId);

/// Splits at runs of Unicode white space (blanks, tabs, line ends, no-break and ideographic spaces,
/// ...). No quoting and no escapes: quotes and backslashes are ordinary characters.
std::vector<std::string> SplitFields(std::string_view text);

}  // namespace utils::daemon
