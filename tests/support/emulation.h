// Whether this test program runs under a user-mode emulator (qemu-user, as the cross builds' suites
// do) instead of on a processor of its own architecture. A few system facilities are not there under
// qemu-user; the tests that need them skip by name, with the reason, only there.
#pragma once

namespace testsupport {

/// True under a user-mode emulator. The emulator shows a program its own /proc/self/exe as the
/// program's file, but the kernel's link for any other process, even a fork of this one, names
/// the emulator: natively both name the same file.
bool UnderEmulation();

/// Why a failed exec of a started program cannot be told from one that exits with status 127 here,
/// or empty where it can: glibc's posix_spawn learns of a failed exec through memory its vfork child
/// shares, and under qemu-user that child is a copy. The launcher's own fork-and-exec path (the
/// portable one) reports through a pipe and is not affected.
inline const char* FailedExecUnseen() {
#if TOVRA_HAVE_SPAWN_FILE_ACTIONS_NP
  if (UnderEmulation())
    return "under qemu-user glibc's posix_spawn cannot report a failed exec (its vfork child is a copy): "
           "a file that cannot be run shows as exit status 127";
#endif
  return "";
}

}  // namespace testsupport
