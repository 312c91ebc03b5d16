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

struct TrialOptions {
  std::string exe;                   // the new version
  std::vector<std::string> args;     // its arguments after argument zero
  std::string markerPath;            // created by the trial after its first synchronisation attempt
  std::string healthURL;             // the trial's /health
  std::chrono::milliseconds timeout; // the trial must be healthy within this
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);  // SIGTERM to SIGKILL
  const std::atomic<bool>* cancel = nullptr;  // when it becomes true the trial ends as failed
};

/// Starts `exe` as a trial child and waits until it is healthy or fails (exits, or the timeout
/// passes). The trial is stopped (SIGTERM, then SIGKILL after the grace) and collected either way,
/// and the marker removed. Errors: "启动新版本失败: %w" when it cannot start, "新版本已退出: ..." when
/// it ended, "新版本在 N 秒内未就绪" when it was not healthy in time, "自更新被停止" when cancelled.
base::Status RunTrial(base::Env& env, const TrialOptions& options);

/// Replaces this process's image with `exe` and `args` (argument zero is `exe`), after marking every
/// descriptor above standard error close-on-exec; the environment is this process's. Returns only
/// when the image could not be replaced.
base::Error ReplaceProcessImage(const std::string& exe, const std::vector<std::string>& args);

/// Collects the children this process inherited from the image it replaced (guarded apps started
/// before a handover), so that one that ends does not stay a zombie that looks alive. Call once at
/// start, before this process starts any child of its own.
void ReapInheritedChildren(base::Env& env);

/// Puts right, at a normal start (never in a trial run), what a power cut in the middle of a
/// self-update left beside the executable `exe`: a backup of the old version means its swap never
/// completed, so the running image may be a version that never passed its trial; the backup, the
/// version known to run, goes back in place (unless it is the same file). A stale download, a
/// partial backup and a trial marker are removed. True when the file at `exe` was changed: the
/// caller then runs it in place of its own image.
bool RepairInterruptedSelfUpdate(base::Env& env, const std::string& exe);

/// The trial's side: creates `markerPath` (nothing when empty).
void MarkFirstAttempt(const std::string& markerPath);

}  // namespace core
