# armhf (32-bit ARMv7, hard float) cross build with Debian's g++-arm-linux-gnueabihf: scripts/cross.sh armhf
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOVRA_CROSS_TRIPLET arm-linux-gnueabihf)
set(TOVRA_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
