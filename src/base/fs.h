// Small file-system helpers with errno-carrying errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// The whole content of `path`; the error keeps errno (ENOENT for a missing file, EISDIR, ...).
Result<std::string> ReadFile(const std::string& path);

/// The content of a small state file that anything on the device may have put in its place: only a
/// regular file (links followed) of at most `maxBytes` is read, and opening never blocks (a FIFO or a
/// device is refused before it is read). The error keeps errno: ENOENT for a missing file, EINVAL
/// for a file that is not a regular file, EFBIG for one that is too large.
Result<std::string> ReadStateFile(const std::string& path, size_t maxBytes);

/// The target of the symbolic link `path` (any length), or "" when it cannot be read.
std::string ReadLinkOrEmpty(const std::string& path);

/// Where `path` leads with symbolic links followed: its deepest existing ancestor (the path itself
/// when it exists) resolved, joined with the elements that do not exist yet. Absolute and cleaned.
Result<std::string> ResolveExisting(const std::string& path);

/// Creates `path` and missing parents with `mode` (reduced by the umask); an existing directory is fine.
Status MakeDirs(const std::string& path, unsigned mode);

/// Writes all of `data` to `fd`, resuming after short writes and EINTR; the error names `path`.
Status WriteAll(int fd, std::string_view data, const std::string& path);

/// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
