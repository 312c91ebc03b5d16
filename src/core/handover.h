// Handing the service over to a new version of the agent without ever leaving the device without
// one, in a way service managers accept: the new version first runs as a trial child while this
// process keeps its process id and its children; once the trial is healthy (its local API answers
// and its first synchronisation has been attempted) the trial is stopped and this process replaces
// its own image with the new version (same process id, so systemd's main process and Android init's
// service process stay the same). A trial that is not healthy in time is stopped and the old
// executable is put back and run again the same way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace core {

/// Names, in the environment of a trial run, the file the trial creates once its first
/// synchronisation has been attempted. The agent removes it from its own environment at start, so
/// apps never see it.
inline constexpr const char* kTrialMarkerEnv = "TOVRA_SELF_UPDATE_TRIAL";

/// Set in the environment of the image that replaces this process at the end of a self-update: a
/// stop that arrives during the replacement stays pending across it, and the new image must stop in
/// order instead of ending by the signal the way an agent still starting does.
inline constexpr const char* kHandedOverEnv = "TOVRA_HANDED_OVER";

struct TrialOptions {
  std::string exe;                    // the new version
  std::vector<std::string> args;      // its arguments after argument zero
  std::string markerPath;             // created by the trial after its first synchronisation attempt
  std::string healthURL;              // the trial's /health
  std::chrono::milliseconds timeout;  // the trial must be healthy within this
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);  // SIGTERM to SIGKILL
  const std::atomic<bool>* cancel = nullptr;                       // when it becomes true the trial ends as failed
};

/// Starts `exe` as a trial child (it is killed when this process dies) and waits until it is healthy or fails (exits,
/// or the timeout passes). The trial is stopped (SIGTERM, then SIGKILL after the grace) and collected either way, and
/// the marker removed. Errors: "启动新版本失败: %w" when it cannot start, "新版本已退出: ..." when it ended, "新版本在
/// N 秒内未就绪" when it was not healthy in time, "自更新被停止" when cancelled.
base::Status RunTrial(base::Env& env, const TrialOptions& options);

/// Replaces this process's image with `exe` and `args` (argument zero is `exe`), after marking every
/// descriptor above standard error close-on-exec; the environment is this process's plus
/// `extraEnv` ("NAME=value"). Returns only when the image could not be replaced.
base::Error ReplaceProcessImage(const std::string& exe, const std::vector<std::string>& args,
                                const std::vector<std::string>& extraEnv = {});

/// Ends (SIGKILL) every process that is a trial run of the executable `exe` (its environment names
/// `exe`'s trial marker) and waits, up to `bound`, until each is gone: a trial outlives its parent
/// only when the parent died before its death signal was set, and it would hold the local API's
/// port and start guarded apps on a version that never passed. Returns how many were found.
int EndLeftoverTrials(base::Env& env, const std::string& exe,
                      std::chrono::milliseconds bound = std::chrono::seconds(5));

/// Collects the children this process inherited from the image it replaced (guarded apps started
/// before a handover), so that one that ends does not stay a zombie that looks alive. Call once at
/// start, before this process starts any child of its own.
void ReapInheritedChildren(base::Env& env);

/// Puts right, at a normal start (never in a trial run), what a power cut in the middle of a
/// self-update left beside the executable `exe`: a backup of the old version means its swap never
/// completed, so the running image may be a version that never passed its trial; the backup, the
/// version known to run, goes back in place (unless it is the same file). A backup kept for a new
/// version that took over and is not committed yet (its record beside the executable says so) stays.
/// A stale download, a partial backup and a trial marker are removed. True when the file at `exe` was changed: the
/// caller then runs it in place of its own image.
bool RepairInterruptedSelfUpdate(base::Env& env, const std::string& exe);

/// Whether this process is a new version's trial run. A trial never updates itself: its parent is in
/// the middle of a hand-over that uses the same files beside the executable and the same budget.
void SetTrialRun(bool trial);
bool IsTrialRun();

/// The trial's side: creates `markerPath` (nothing when empty).
void MarkFirstAttempt(const std::string& markerPath);

}  // namespace core
