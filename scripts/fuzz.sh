#!/usr/bin/env bash
# The long form of the fuzzing: every target (or those named) gets SECONDS (600 by default) of CPU
# time, TOVRA_FUZZ_JOBS targets at a time (1 by default), starting from the committed seed corpus. Per target it prints the runs, runs
# per second, coverage, corpus size and crashes; the run fails when any target crashed, and the
# crashing inputs stay in build-fuzz/fuzz/long/<target>/ for a regression case.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Builds build-fuzz (clang-16, AddressSanitizer and UndefinedBehaviorSanitizer, loopback settings).
# The API target listens on an ephemeral port; run it in a private network namespace as all tests:
#   unshare -n bash -c 'ip link set lo up; TOVRA_FUZZ_JOBS=2 scripts/fuzz.sh 600'
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
dir=${TOVRA_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$dir" -C cmake/loopback.cmake -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release \
  -DTOVRA_SANITIZE=ON -DTOVRA_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_targets >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # The list in fuzz/CMakeLists.txt: set(TOVRA_FUZZ_TARGETS\n  json reply ...)
  targets=($(sed -n '/^set(TOVRA_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | tr '()' '  ' |
    sed 's/set *TOVRA_FUZZ_TARGETS//'))
fi
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "${TOVRA_FUZZ_JOBS:-1}" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  dict=""
  [ -f "fuzz/dict/$t.dict" ] && dict="fuzz/dict/$t.dict"
  TOVRA_FUZZ_KEEP_CORPUS=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    bash fuzz/run.sh "$dir/fuzz/fuzz_$t" "fuzz/corpus/$t" "$dir/fuzz/long/$t" "$seconds" "$dict" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
