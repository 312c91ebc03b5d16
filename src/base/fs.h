// Small file-system helpers with errno-carrying errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// The whole content of `path`; the error keeps errno (ENOENT for a missing file, EISDIR, ...).
Result<std::string> ReadFile(const std::string& path);

/// Creates `path` and missing parents with `mode` (reduced by the umask); an existing directory is fine.
Status MakeDirs(const std::string& path, unsigned mode);

/// Writes all of `data` to `fd`, resuming after short writes and EINTR; the error names `path`.
Status WriteAll(int fd, std::string_view data, const std::string& path);

/// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
