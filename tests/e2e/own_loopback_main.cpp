// Entry point of the end-to-end test programs. Each runs in a network namespace of its own that holds
// nothing but a loopback device: the agent listens on fixed ports and probes fixed loopback targets,
// so programs sharing one loopback would collide and ctest would have to run them one at a time;
// and nothing the agent or a test starts can reach past this machine. The namespace is entered
// before any test starts a thread or a process, so that all of them inherit it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Empty when the program now has its own loopback, up; otherwise what failed.
std::string EnterOwnLoopback() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  const int err = errno;
  ::close(s);
  if (rc != 0) return std::string("bringing up lo: ") + std::strerror(err);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#if TOVRA_E2E_OWN_LOOPBACK
  if (const std::string why = EnterOwnLoopback(); !why.empty()) {
    std::fprintf(stderr,
                 "the end-to-end tests need a network namespace of their own (%s); configure with "
                 "-DTOVRA_E2E_OWN_LOOPBACK=OFF to run them one at a time on the shared loopback\n",
                 why.c_str());
    return 1;
  }
#endif
  return RUN_ALL_TESTS();
}
