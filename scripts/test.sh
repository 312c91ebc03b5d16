#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole suite twice: a normal build and an
# AddressSanitizer+UndefinedBehaviorSanitizer build. Both use loopback probe targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -C cmake/loopback.cmake -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}
run_suite build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan -DTOVRA_SANITIZE=ON
