// Replacing a small file as a whole: readers (and a process restarted after a crash or power cut)
// see either the old content or the new one, never a mixture or a truncated file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// Writes `content` to a temporary file beside `path` (`path` followed by ".tmp", created with
/// `mode` less the umask), flushes it, renames it over `path` and flushes the directory. On any
/// failure the temporary file is removed and `path` keeps its old content. A symbolic link at
/// `path` is replaced by the file, never followed.
///
/// REQUIRES: no other call for the same `path` runs at the same time (they share the temporary name).
Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode);

/// The same with the rename step replaceable, so that tests can make it fail.
using RenameFunc = std::function<Status(const std::string& from, const std::string& to)>;
Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode, const RenameFunc& rename);

}  // namespace base
