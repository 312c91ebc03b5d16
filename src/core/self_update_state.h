// What a self-update must remember across the replacement of the process image and across restarts:
//   - beside the executable ("<exe>.commit"): the new version that took over and is not committed
//     yet, how often it has been started, and, once it was rolled back, that the running agent must
//     still record the failure. While it exists, "<exe>.backup" is the version to go back to.
//   - in the workspace (".self_update.json"): when the latest hand-overs happened (the budget) and
//     which releases were rolled back (refused for a while).
// Both are small JSON objects written whole through an atomic replace; one that cannot be read is an
// error for the caller to report, never taken for an empty one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace core {

inline constexpr const char* kSelfUpdateStateFileName = ".self_update.json";

struct PendingCommit {
  std::string appId;
  std::string url;
  std::string checksum;     // lower-case hexadecimal SHA-256 of the new executable
  int64_t since = 0;        // Unix seconds: when it took over
  int64_t starts = 0;       // how often it has started since
  bool rolledBack = false;  // put back by a start; the failure is still to be recorded
};

std::string CommitFilePath(const std::string& exe);
/// nullopt when there is no such file.
base::Result<std::optional<PendingCommit>> ReadPendingCommit(const std::string& path);
base::Status WritePendingCommit(base::Env& env, const std::string& path, const PendingCommit& pending);

enum class StartOutcome {
  kNone,        // no uncommitted version
  kCounted,     // the start of an uncommitted version was counted
  kCommitted,   // the version ran long enough: backup and record removed
  kRolledBack,  // too many starts: the previous executable is back at `exe`; run it
};

/// At every start of the agent at `exe` (never in a trial run): counts the start of an uncommitted
/// new version and, at the `maxStarts`-th start within `commitPeriod` of its take-over, puts the
/// backup back in place and marks the record rolled back. A version that has run for the period
/// is committed. A record that does not describe the file at `exe` (replaced from outside) is
/// dropped with the backup. A record that cannot be read is left alone and logged.
StartOutcome CountUncommittedStart(base::Env& env, const std::string& exe, std::chrono::seconds commitPeriod,
                                   int maxStarts);

/// Commits the version at `exe` once it has run for `commitPeriod` (removes backup and record).
/// True when it did.
bool CommitIfDue(base::Env& env, const std::string& exe, std::chrono::seconds commitPeriod);

struct SelfUpdateState {
  std::vector<int64_t> handovers;          // Unix seconds of recent self-updates
  std::map<std::string, int64_t> refused;  // checksum (lower-case hex) -> refused until, Unix seconds
};

/// An empty state when the file does not exist.
base::Result<SelfUpdateState> ReadSelfUpdateState(const std::string& path);
base::Status WriteSelfUpdateState(base::Env& env, const std::string& path, const SelfUpdateState& state);

int64_t UnixSeconds(base::SysTime t);

}  // namespace core
