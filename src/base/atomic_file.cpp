#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"

namespace base {
namespace {

Status SyncFd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "fsync " + path));
  }
  return {};
}

Status SystemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + from + " " + to));
  return {};
}

Status WriteTemp(const std::string& tmp, std::string_view content, mode_t mode) {
  // A temporary file left by a crash (or anything planted under its name) goes first, so that the
  // exclusive create below gets a fresh file with our mode and never follows a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove " + tmp));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  Status st = WriteAll(fd, content, tmp);
  if (st) st = SyncFd(fd, tmp);
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(errno, "close " + tmp));
  return st;
}

}  // namespace

Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  return ReplaceFileAtomically(path, content, mode, SystemRename);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode, const RenameFunc& rename) {
  const std::string tmp = path + ".tmp";
  Status st = WriteTemp(tmp, content, mode);
  if (st) st = rename(tmp, path);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename is durable only once the directory entry is on the device; a directory that cannot
  // be flushed at all (some file systems) is no reason to report the file as unsaved.
  std::string dir = DirName(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    Status synced = SyncFd(dfd, dir);
    ::close(dfd);
    if (!synced && synced.error().Errno() != EINVAL && synced.error().Errno() != ENOTSUP) return synced;
  }
  return {};
}

}  // namespace base
