#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left as they are. The package manager's output goes to
# build-setup/packages.log; the terminal gets one line saying what is installed and, only when the
# installation fails, the log's last lines.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
pkgs=(
  build-essential g++ clang-16 libclang-rt-16-dev cmake pkg-config git
  libcurl4-openssl-dev libcpp-httplib-dev libboost-dev nlohmann-json3-dev libc-ares-dev libssl-dev zlib1g-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates curl procps wrk file systemd zstd
  lintian man-db clang-format-16 clang-tidy-16
  python3 python3-cryptography
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  source "$repo/scripts/quiet_install.sh"
  # One line however many there are: a fresh machine lacks some thirty, which the log lists in full.
  what="${missing[*]:0:6}"
  [ ${#missing[@]} -gt 6 ] && what="$what and $((${#missing[@]} - 6)) more"
  quiet_install setup "$repo/build-setup/packages.log" "Debian packages ($what)" -- "${missing[@]}"
fi
