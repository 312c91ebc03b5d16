#include "support/non_regular_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace testsupport {

const std::vector<NonRegularFile>& NonRegularFiles() {
  static const std::vector<NonRegularFile> kinds = {
      {"a FIFO", S_IFIFO},
      {"a link to /dev/zero", S_IFLNK},
      {"a directory", S_IFDIR},
      {"a Unix socket", S_IFSOCK},
  };
  return kinds;
}

bool MakeNonRegularFile(const NonRegularFile& kind, const std::string& path) {
  int rc = -1;
  switch (kind.type) {
    case S_IFIFO: rc = ::mkfifo(path.c_str(), 0755); break;
    case S_IFLNK: rc = ::symlink("/dev/zero", path.c_str()); break;
    case S_IFDIR:
      rc = ::mkdir(path.c_str(), 0755);
      if (rc == 0) std::ofstream(path + "/inside") << "keep me";
      break;
    case S_IFSOCK: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) {
        std::cerr << "socket path too long: " << path << "\n";
        return false;
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      // The socket file stays after the descriptor is closed; nobody listens on it.
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      break;
    }
    default: break;
  }
  if (rc != 0) std::cerr << "cannot make " << kind.what << " at " << path << ": " << std::strerror(errno) << "\n";
  return rc == 0;
}

mode_t FileTypeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

}  // namespace testsupport
