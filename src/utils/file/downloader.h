// Verified download and replacement of one installed file, and the terminate step that follows a
// replacement.
//
// For a target T in directory D with file name N, Update uses:
//   - the staging file D/.N.new, holding the new content until it is renamed to T;
//   - the backup T-tYYYYMMDDhhmmss (local time of the call), holding the old content during the swap;
//   - or, for a guarded app whose new release goes on trial, the previous file D/.N.previous, which
//     keeps the old content after the swap until the trial is decided.
// The body always streams into the staging file, and only a staging file whose digest matches takes
// T's name: by one rename when T is missing, by the swap through the backup when T exists. So T is
// either missing or a whole verified file, whenever the agent is cut off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "utils/file/verifier.h"

namespace utils::file {

/// Downloads `url` and installs it at `target` when its SHA-256 equals `expected`.
///
/// REQUIRES: the directory of `target` exists; no other Update of the same target runs at the same
/// time (they would share the staging file). The reply's status code is not looked at: the checksum
/// decides. After a successful replacement every process that runs the old program file receives
/// SIGTERM.
/// The staging file's writes, flushes and renames go through `env`.
///
/// Bytes: with `size` the content may not pass it, and a reply that announces another length is
/// refused before its body; without it, env.HttpLimits().maxDownloadBytes bounds the content. Every
/// download stops before the file system of `target` has less than freeSpaceReserveBytes left. Such
/// a stop is a failed download like any other: the staging file goes, the target stays as it was.
base::Status Update(base::Env& env, const std::string& url, const std::string& target,
                    std::span<const std::uint8_t> expected, std::optional<std::int64_t> size = std::nullopt);

/// What a replacement does with the old file and with the processes that run it.
enum class AfterSwap {
  kTerminateRunning,  // delete the backup; SIGTERM to every process of the old file
  kKeepPrevious,      // keep the old file as PreviousPath(target); signal nobody
  kLeaveRunning,      // delete the backup; signal nobody (the caller ends what runs)
};

/// Where a replacement with AfterSwap::kKeepPrevious keeps the old file: D/.N.previous.
std::string PreviousPath(const std::string& target);

/// A patch offered for an entry: it rebuilds the new release from an installed file whose SHA-256
/// is `from` (see utils/file/patch.h).
struct PatchOffer {
  Digest from;
  std::string url;
};

/// How an installed release came: rebuilt from a patch or downloaded whole, and the body bytes
/// received for it (those of a patch that failed included).
struct Received {
  bool patched = false;
  std::int64_t bytes = 0;
  bool replaced = false;  // an existing file was swapped out (not a first install)
};

/// Update, trying a patch first: when the file at `reference` (empty: `target`) has the SHA-256 of
/// some offer's `from`, that patch is downloaded beside the target (the same bounds, continuation
/// and stop as every download), the release is rebuilt from `reference` into the staging file, and
/// a staging file whose SHA-256 equals `expected` is installed exactly as a downloaded one. Any
/// failure before the install (the patch's download, a patch refused or not applying, another
/// checksum) is logged at Debug and the whole file is downloaded instead, within the same call.
/// The patched file is not a download that could have failed otherwise, so its install errors
/// (the swap) are returned as Update's.
base::Result<Received> UpdateFrom(base::Env& env, const std::string& url, const std::string& target,
                                  std::span<const std::uint8_t> expected, std::optional<std::int64_t> size,
                                  std::span<const PatchOffer> patches, const std::string& reference,
                                  AfterSwap after = AfterSwap::kTerminateRunning);

/// Whether a repair removes the previous file of a trial (none is in progress) or keeps it.
enum class PreviousFile { kRemove, kKeep };

/// Puts right what an Update of `target` cut off by a crash or power cut left: when `target` is
/// missing, its newest backup (or else its previous file) becomes `target` again; then the staging
/// file, a patch left beside it, and the backups once `target` is there, are removed, and so is the
/// previous file when `previous` says so. Each step is logged.
///
/// REQUIRES: no Update of `target` runs at the same time.
void RepairInterrupted(base::Env& env, const std::string& target, PreviousFile previous = PreviousFile::kRemove);

/// Sends SIGTERM to every process that runs the program file `target` (see base::RunningFile; the
/// file may meanwhile show under one of `formerPaths`), and reports each one on standard output.
/// Does not wait for them to end.
void KillProcessesRunning(base::Env& env, const std::string& target, const std::vector<std::string>& formerPaths);

/// Sends SIGTERM to every process whose command name (/proc/PID/comm) equals `name` exactly, and
/// reports each one on standard output, in the order of the process table's names. Does not wait
/// for them to end.
void KillProcessByName(base::Env& env, const std::string& name);

}  // namespace utils::file
