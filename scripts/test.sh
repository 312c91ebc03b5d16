#!/usr/bin/env bash
# CI and the README's test command: installs what is needed, then runs each stage in turn. Stage L
# checks layout and lint (below); every other stage builds one loopback configuration with warnings
# as errors and runs the whole suite in it:
#   A  g++, Release, the benchmarks built too (not run)
#   B  clang-16 with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
#   T  clang-16 with ThreadSanitizer: the unit tests and the end-to-end tests named in stage_T
#   arm64  cross build for arm64 with the portable libc paths: the unit tests and the end-to-end
#          tests named in ARM64_E2E under qemu-user
# Where the machine allows network namespaces, each end-to-end test program takes one of its own and
# they run two at a time like the unit tests (see tests/CMakeLists.txt).
# Build output goes to build*/build.log and is shown only when the build fails. Each stage prints
# its time. STAGES="B" bash scripts/test.sh runs only the stages named.
# A new stage is a function stage_<name> and its name in the default STAGES.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/quiet_build.sh
jobs=$(nproc)
# CI machines are disposable: there the package test also installs, upgrades and purges the package.
if [ "${CI:-}" = true ]; then export TOVRA_PACKAGE_INSTALL_TEST=1; fi

# loopback_build DIR COMPILER [CMAKE-ARGS...]
loopback_build() {
  local dir=$1 cxx=$2; shift 2
  local cache="$dir/CMakeCache.txt" cached
  # A directory configured with another compiler starts afresh: CMake itself would drop the whole
  # cache on the switch, the settings of -C with it, and configure the production probe targets.
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache" 2>/dev/null || true)
  if [ -n "$cached" ] && [ "$cached" != "$cxx" ] && [ "$cached" != "$(command -v "$cxx")" ]; then
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
  quiet_build "$dir" -C cmake/loopback.cmake -DCMAKE_CXX_COMPILER="$cxx" -DTOVRA_WERROR=ON "$@" \
    -- -j "$jobs"
  # -C never overrides a value already cached: a directory first configured without it keeps the
  # production probe targets, which the suite must never run against.
  if ! grep -q '^TOVRA_PROBE_RESOLVERS:STRING=127\.0\.0\.1:' "$cache"; then
    echo "$dir is not a loopback build (see TOVRA_PROBE_RESOLVERS in $cache); remove it and run again" >&2
    return 1
  fi
}
suite() {
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

# L  the layout and the lint: every C++ file as .clang-format lays it out (any difference fails the
#    stage), and clang-tidy (.clang-tidy) over src/ and tools/. Both counts are printed. Any lint
#    finding fails the stage too; a deliberate exception is a NOLINT with its reason on the line.
TIDY_GATES=true
stage_L() {
  local files violations findings
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' | grep -E '^(src|tools|tests|bench|fuzz)/')
  violations=$(clang-format-16 --dry-run "${files[@]}" 2>&1 | grep -c 'Wclang-format-violations' || true)
  echo "format: $violations places differ from .clang-format in ${#files[@]} files"
  # Only the compile commands are needed (generated headers included), not a build.
  mkdir -p build-lint
  cmake -S . -B build-lint -C cmake/loopback.cmake -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTOVRA_BUILD_TESTS=OFF >build-lint/configure.log 2>&1 ||
    { cat build-lint/configure.log; return 1; }
  run-clang-tidy-16 -p build-lint -j "$jobs" -quiet "$PWD/(src|tools)/.*\.cpp\$" >build-lint/tidy.log 2>&1 || true
  # A header's finding shows once per file that includes it.
  findings=$(grep -E ': (warning|error): .*\[[a-z0-9.,-]+\]$' build-lint/tidy.log | sort -u || true)
  echo "clang-tidy: $(printf '%s' "$findings" | grep -c . || true) findings in src/ and tools/ (build-lint/tidy.log)"
  [ -z "$findings" ] || printf '%s\n' "$findings" | sed 's/.*\[//; s/\]$//' | sort | uniq -c | sort -rn
  [ "$violations" -eq 0 ] || return 1
  if [ "$TIDY_GATES" = true ] && [ -n "$findings" ]; then
    printf '%s\n' "$findings"
    return 1
  fi
}

stage_A() {
  loopback_build build g++ -DCMAKE_BUILD_TYPE=Release -DTOVRA_BUILD_BENCH=ON
  suite build
}
stage_B() {
  loopback_build build-clang-asan clang++-16 -DCMAKE_BUILD_TYPE=Release -DTOVRA_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 suite build-clang-asan
  cat build-clang-asan/fuzz/smoke/*/summary  # the fuzz targets' short runs (ctest tests fuzz.*)
}
# arm64: the cross build with the portable libc paths (TOVRA_PORTABLE_LIBC, what an Android build
# runs; A and B keep glibc's), every unit test under qemu-user, and of the end-to-end tests those
# that exercise what differs on ARM: the command line and the agent's start, downloads with TLS and
# SHA-256 and the swap (AgentSync), guarded apps started through the portable launch path
# (Lifecycle), signals through the signal thread, the self-update (skips under qemu-user, see
# there) and the development server built for the target. The package test is not run (see
# scripts/cross.sh). Tests that skip under emulation print their reason after each run.
ARM64_E2E='(^|/)(CommandLine|AgentSync|Lifecycle|AgentSignals|AgentSelfUpdate|DevServerE2E)\.'
skipped_reasons() {
  awk '/^\[ RUN      \] /{t = $4} /: Skipped$/{getline why; print "skipped: " t ": " why}' \
    "$1"/Testing/Temporary/LastTest.log
}
stage_arm64() {
  # Without the compiler cache that scripts/cross.sh takes when present: CI builds from nothing, as
  # the other stages do.
  CCACHE_DISABLE=1 bash scripts/cross.sh arm64 -DTOVRA_PORTABLE_LIBC=ON --test -LE e2e
  skipped_reasons build-arm64
  (cd build-arm64 && ctest --output-on-failure -j "$jobs" --timeout 600 -L e2e -R "$ARM64_E2E")
  skipped_reasons build-arm64
}

# ThreadSanitizer slows the agent about tenfold: the unit tests run whole, the end-to-end tests that
# drive its threads hardest (update and status requests against the sync service and the guard check, stops
# with transfers in flight, signals, the self-update's tasks, the crash and disk-full runs) run too.
# The rest add run time without exercising other threads.
tsan_e2e='AgentSync|AgentApi|AgentStatus|AgentSignals|SlowManifestServer|AgentExit|AgentSelfUpdate|CrashConsistency|DiskFull'
stage_T() {
  loopback_build build-tsan clang++-16 -DCMAKE_BUILD_TYPE=Release -DTOVRA_SANITIZE_THREAD=ON
  # The prebuilt libraries (glibc, libstdc++, cpp-httplib, libcurl, OpenSSL) are not instrumented:
  # their own locks and atomics are invisible, so what their code does through intercepted calls
  # (free in glibc's time-zone code under its tzset lock, memcmp in cpp-httplib's request matching)
  # would show as races that are none. Our code stays fully checked.
  (cd build-tsan &&
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" &&
    ctest --output-on-failure -j "$jobs" -L unit &&
    ctest --output-on-failure -j "$jobs" -L e2e -R "(^|/)($tsan_e2e)\.")
}

total=$SECONDS stage="" start=0
trap 'rc=$?; [ $rc -ne 0 ] && [ -n "$stage" ] && echo "== stage $stage FAILED: $((SECONDS - start)) s"' EXIT
for stage in ${STAGES:-L A B T arm64}; do
  echo "== stage $stage"
  start=$SECONDS
  "stage_$stage"
  echo "== stage $stage: $((SECONDS - start)) s"
done
stage=""
echo "== all stages passed: $((SECONDS - total)) s"
