#!/usr/bin/env bash
# The long form of the crash-consistency suite: CUTS (100 by default) random SIGKILLs of the real
# agent during installs, replacements and retry-record saves, a fifth as many during
# self-updates and half as many during trials of a guarded app's new release, each followed by a
# restart that must converge. The suite's own run makes a few.
#
#     bash scripts/crash_consistency.sh [CUTS]
#
# Builds a loopback test build in build-crash/ (or $BUILD_DIR) and runs on 127.0.0.1 in a private
# network namespace (the agent's ports are fixed).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
cuts=${1:-100}
build=${BUILD_DIR:-build-crash}
source scripts/quiet_build.sh
quiet_build "$build" -C cmake/loopback.cmake -DCMAKE_BUILD_TYPE=Release \
  -- --target tovra e2e_crash_consistency_test -j "$(nproc)"
start=$SECONDS
TOVRA_CRASH_CUTS=$cuts unshare -n bash -c 'ip link set lo up && exec "$0"' "$build/tests/e2e_crash_consistency_test"
echo "crash consistency: $cuts cuts in $((SECONDS - start)) s"
