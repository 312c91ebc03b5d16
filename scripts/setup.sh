#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left as they are.
set -euo pipefail
pkgs=(
  build-essential g++ clang-16 libclang-rt-16-dev cmake pkg-config git
  libcurl4-openssl-dev libcpp-httplib-dev libboost-dev nlohmann-json3-dev libc-ares-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates curl procps wrk file systemd
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # As root (a fresh image often has no sudo) apt-get runs as it is; otherwise through sudo.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: run as root to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
