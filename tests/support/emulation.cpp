/*
 * Compares the /proc exe link of this program with that of a forked child that only sleeps, then
 * kills and reaps the child. UnderEmulation runs this probe once and keeps the answer.
 */
#include "support/emulation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

bool Detect() {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(ready[1]);  // tells the parent that this process exists as a fork of the program
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  if (child < 0) {
    ::close(ready[0]);
    return false;
  }
  char byte;
  // No byte is ever sent: the read ends with 0 once parent and child have both closed their write
  // ends.
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  std::error_code ec, ec2;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto forked = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec2);
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A link that cannot be read counts as native.
  return !ec && !ec2 && own != forked;
}

}  // namespace

bool UnderEmulation() {
  static const bool emulated = Detect();
  return emulated;
}

}  // namespace testsupport
