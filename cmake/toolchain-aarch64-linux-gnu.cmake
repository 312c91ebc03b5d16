# arm64 cross build with Debian's g++-aarch64-linux-gnu: scripts/cross.sh arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOVRA_CROSS_TRIPLET aarch64-linux-gnu)
set(TOVRA_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
