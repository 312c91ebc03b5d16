#!/usr/bin/env bash
# Builds the Debian package of the agent: bash scripts/package.sh [--loopback] [BUILD_DIR]
# Without --loopback the agent carries the production build settings (see README); --loopback makes
# the test package whose connectivity probe stays on this machine. Prints the package's path last.
# Idempotent: rebuilds what changed and writes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=()
if [ "${1:-}" = --loopback ]; then cache=(-C cmake/loopback.cmake); shift; fi
dir=${1:-build-package}
bash scripts/setup.sh
log="$dir/package-build.log"
mkdir -p "$dir"
# The package's agent reads its release keys from the trust directory the package ships.
if ! { cmake -S . -B "$dir" "${cache[@]}" -DCMAKE_BUILD_TYPE=Release -DTOVRA_BUILD_TESTS=OFF \
         -DTOVRA_TRUST_DIR=/etc/tovra/trust &&
       cmake --build "$dir" --target tovra package_files -j "$(nproc)" &&
       (cd "$dir" && cpack -G DEB -B "$PWD/package"); } >"$log" 2>&1; then
  cat "$log" >&2
  echo "package: the build failed (log above, also in $log)" >&2
  exit 1
fi
ls -1 "$dir"/package/tovra_*.deb | tail -n 1
