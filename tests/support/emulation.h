// Whether this test program runs under a user-mode emulator (qemu-user, as the cross builds' suites
// do) instead of on a processor of its own architecture. A few system facilities are not there under
// qemu-user; the tests that need them skip by name, with the reason, only there.
#pragma once

namespace testsupport {

/// True under a user-mode emulator. The emulator shows a program its own /proc/self/exe as the
/// program's file, but the kernel's link for any other process, even a fork of this one, names
/// the emulator: natively both name the same file.
bool UnderEmulation();

}  // namespace testsupport
