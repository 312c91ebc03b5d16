# Shared part of the cross toolchain files: include it after setting TOVRA_CROSS_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and TOVRA_CROSS_QEMU. Debian's cross compilers and its multiarch -dev
# packages (dpkg --add-architecture) provide everything: the target's libraries live under
# /usr/lib/<triplet>, its headers under /usr/include/<triplet> and /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOVRA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOVRA_CROSS_TRIPLET}-g++)

# Libraries, headers and package files are looked up for the target only: the host's x86_64 copies
# sit in the same / and would otherwise be picked up silently, to fail at link time at best.
set(CMAKE_FIND_ROOT_PATH / /usr/${TOVRA_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${TOVRA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
set(CMAKE_LIBRARY_PATH /usr/lib/${TOVRA_CROSS_TRIPLET})
# pkg-config reads the target's .pc files and nothing else (PKG_CONFIG_LIBDIR replaces the default
# search path; PKG_CONFIG_PATH would only add to it).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TOVRA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "")

# ctest runs each test program through qemu-user; programs a test starts itself (the agent, the
# development server, the sample apps) go through the kernel's binfmt_misc registration of the same
# emulator, which scripts/cross.sh sets up.
# The programs run against the target's root in /, never /usr/<triplet>: the dynamic loader there
# is the cross compiler's (libc6-<arch>-cross), while the C library the loader then finds through
# /etc/ld.so.cache is the multiarch one (libc6:<arch>, which the -dev packages pull in), often of a
# newer Debian revision. The two share private structures; mixed, a program hangs in its first
# pthread_create or in the child of its first fork. The multiarch loader matches its C library.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${TOVRA_CROSS_QEMU};-L;/)
