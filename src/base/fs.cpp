#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace base {

namespace {

// Reads the open `fd` to its end, at most `maxBytes` (a file that grows while it is read is bounded
// just the same), and closes it.
Result<std::string> ReadToEnd(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Fail(Error::FromErrno(EFBIG, "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  return ReadToEnd(fd, path, std::string().max_size());
}

Result<std::string> ReadStateFile(const std::string& path, size_t maxBytes) {
  // Looked at before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno(EINVAL, "read " + path + ": not a regular file"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  // The name may have been swapped between the look and the open; what counts is what was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::FromErrno(EINVAL, "read " + path + ": not a regular file"));
  }
  return ReadToEnd(fd, path, maxBytes);
}

std::string ReadLinkOrEmpty(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ResolveExisting(const std::string& path) {
  std::string p = AbsolutePath(path);
  std::string rest;
  for (;;) {
    char* real = ::realpath(p.c_str(), nullptr);
    if (real) {
      std::string out = JoinPath({real, rest});
      ::free(real);
      return out;
    }
    // A missing element (or a link to nothing) is looked past; a loop or a refused look is not.
    if ((errno != ENOENT && errno != ENOTDIR) || p == "/") return Fail(Error::FromErrno(errno, "realpath " + p));
    rest.insert(0, rest.empty() ? BaseName(p) : BaseName(p) + "/");
    p = DirName(p);
  }
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    size_t end = path.find_last_not_of('/', slash);
    if (end != std::string::npos) {
      auto parent = MakeDirs(path.substr(0, end + 1), mode);
      if (!parent) return parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "mkdir " + path));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace base
