// Things that are not regular files, planted where an app's file belongs: each can hang or mislead
// a program that opens whatever it finds at a path (a FIFO blocks the open, a link to /dev/zero
// never ends, a directory or a socket cannot be read at all).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct NonRegularFile {
  std::string what;  // for test traces
  mode_t type;       // S_IFIFO, S_IFLNK, S_IFDIR, S_IFSOCK
};

/// A FIFO, a symbolic link to /dev/zero, a directory with a file in it, and a bound Unix socket.
const std::vector<NonRegularFile>& NonRegularFiles();

/// Creates `kind` at `path`; false (with the reason on standard error) when it could not.
bool MakeNonRegularFile(const NonRegularFile& kind, const std::string& path);

/// The file type bits (S_IFMT) of what stands at `path`, links not followed; 0 when nothing does.
mode_t FileTypeAt(const std::string& path);

}  // namespace testsupport
