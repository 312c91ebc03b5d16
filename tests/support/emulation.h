// Tests of a cross build run under qemu-user. There the kernel sees the emulator as the program of
// every ARM process (/proc/<pid>/exe, and so the process finder and the running-file check), so the
// tests that identify processes by their program file cannot run; they skip with this reason.
#pragma once

#include <gtest/gtest.h>

#ifdef TOVRA_TEST_EMULATED
inline constexpr bool kUnderEmulation = true;
#else
inline constexpr bool kUnderEmulation = false;
#endif

// Put at the start of a test that finds processes by their program file.
#define TOVRA_SKIP_UNDER_EMULATION()                                                                        \
  do {                                                                                                 \
    if (kUnderEmulation) GTEST_SKIP() << "under qemu-user /proc/<pid>/exe is the emulator, not the program"; \
  } while (0)
