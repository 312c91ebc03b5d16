#!/usr/bin/env bash
# Cross build for an ARM device, a loopback build with warnings as errors, and optionally its test
# suite under qemu-user:
#   bash scripts/cross.sh arm64|armhf [-DNAME=VALUE...] [--test [CTEST-ARGS...]]
# Installs what it needs (Debian 12, as root or through sudo): the target architecture in dpkg, the
# cross compiler, the target's -dev libraries and qemu-user-static, and registers qemu with the
# kernel's binfmt_misc so that a test can start ARM programs (the agent, the development server, the
# sample apps) directly. Idempotent. Builds in build-<arch>; prints the agent's stripped size.
# -D arguments go to CMake; arguments after --test go to ctest (-R/-E to pick tests).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
  *) echo "usage: $0 arm64|armhf [-DNAME=VALUE...] [--test [CTEST-ARGS...]]" >&2; exit 2 ;;
esac
shift
cmake_args=()
while [ $# -gt 0 ] && [[ "$1" == -D* ]]; do cmake_args+=("$1"); shift; done
run_tests=false
if [ "${1:-}" = --test ]; then run_tests=true; shift; fi
dir=build-$arch
jobs=$(nproc)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "cross: run as root to install packages and register qemu" >&2; exit 1; }
  as_root=(sudo)
fi

# ---- packages -------------------------------------------------------------------------------
bash scripts/setup.sh
pkgs=(g++-$triplet qemu-user-static nlohmann-json3-dev)
for p in libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libc-ares-dev libcpp-httplib-dev libgtest-dev libgmock-dev; do
  pkgs+=("$p:$arch")
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  source scripts/quiet_install.sh
  before=()
  dpkg --print-foreign-architectures | grep -qx "$arch" || before=(--before dpkg --add-architecture "$arch")
  quiet_install cross "$PWD/build-setup/packages-$arch.log" "the $arch cross compiler, libraries and qemu-user" \
    "${before[@]}" -- "${missing[@]}"
fi

# ---- binfmt_misc ----------------------------------------------------------------------------
# The F flag makes the kernel open the emulator when the entry is registered, so that it is found
# from inside other mount namespaces and chroots too. The magic and mask are those of Debian's
# /usr/lib/binfmt.d/ entries (qemu-user-binfmt), which qemu-user-static alone does not install.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e $binfmt/register ]; then
  "${as_root[@]}" mount -t binfmt_misc binfmt_misc $binfmt
fi
case "$arch" in
  arm64)
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
  armhf)
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
esac
if [ ! -e "$binfmt/$qemu" ]; then
  echo ":$qemu:M::$magic:$mask:/usr/bin/$qemu-static:F" | "${as_root[@]}" tee $binfmt/register >/dev/null
fi
grep -qx enabled "$binfmt/$qemu" || { echo "cross: binfmt_misc entry $qemu is disabled" >&2; exit 1; }
# Programs started by the tests take the target's dynamic loader from the multiarch root, the one
# that matches the target's C library there (see cmake/toolchain-cross.cmake), not from /usr/$triplet.
export QEMU_LD_PREFIX=/

# ---- build ----------------------------------------------------------------------------------
source scripts/quiet_build.sh
launcher=()
if command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ]; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
quiet_build "$dir" -C cmake/loopback.cmake -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOVRA_WERROR=ON -DTOVRA_BUILD_BENCH=OFF "${launcher[@]}" "${cmake_args[@]}" -- -j "$jobs"
if ! grep -q '^TOVRA_PROBE_RESOLVERS:STRING=127\.0\.0\.1:' "$dir/CMakeCache.txt"; then
  echo "$dir is not a loopback build (see TOVRA_PROBE_RESOLVERS in $dir/CMakeCache.txt); remove it and run again" >&2
  exit 1
fi
$triplet-strip -o "$dir/tovra.stripped" "$dir/tovra"
echo "agent for $arch: $(file -b "$dir/tovra" | cut -d, -f1-2); stripped size $(stat -c %s "$dir/tovra.stripped") bytes"

if $run_tests; then
  # The package test builds and checks the Debian package against this machine's dpkg; stage A runs it.
  echo "not run under emulation: package.DebianPackage (checks and installs the package with the build machine's dpkg)"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 -E '^package\.DebianPackage$' "$@")
fi
