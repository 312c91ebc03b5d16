// Verified download and replacement of one installed file, and the terminate step that follows a
// replacement.
//
// For a target T in directory D with file name N, Update uses:
//   - the staging file D/.N.new, holding the new content until it is renamed to T;
//   - the backup T-tYYYYMMDDhhmmss (local time of the call), holding the old content during the swap.
// A missing T is installed from the stream under its own name; an existing T is replaced by
// streaming into the staging file, and only a staging file whose digest matches is swapped in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "utils/file/verifier.h"

namespace file {

/// The side effects of an installation that tests must be able to watch or break: renaming a file,
/// and flushing a file or directory to the device. Empty members mean the real system calls.
struct UpdateSeams {
  std::function<base::Status(const std::string& from, const std::string& to)> rename;
  SyncFunc sync;
};

/// Downloads `url` and installs it at `target` when its SHA-256 equals `expected`.
///
/// REQUIRES: the directory of `target` exists; no other Update of the same target runs at the same
/// time (they would share the staging file). The reply's status code is not looked at: the checksum
/// decides. After a successful replacement every process whose command name is the target's file
/// name receives SIGTERM.
base::Status Update(const std::string& url, const std::string& target, std::span<const std::uint8_t> expected);
base::Status Update(const std::string& url, const std::string& target, std::span<const std::uint8_t> expected,
                    const UpdateSeams& seams);

/// Sends SIGTERM to every process whose command name (/proc/PID/comm) equals `name` exactly, and
/// reports each one on standard output. Does not wait for them to end.
void KillProcessByName(const std::string& name);

}  // namespace file
