#!/usr/bin/env bash
# Installation benchmark. One command, from anywhere:
#
#     bash bench/install_bench.sh
#
# Builds bench/install_bench (in build-bench/, or $BUILD_DIR), then, on 127.0.0.1 only:
#   1. installs a $SIZE_MIB MiB (256) file from a loopback server, as a first install and as a
#      replacement, timing each and reading the installer's peak memory (VmHWM), against
#      `curl -s -o FILE URL` followed by `sha256sum FILE` on the same server and file;
#   2. hashes a $HASH_MIB MiB (1024) file with Sha256Hash against `openssl dgst -sha256`, both
#      reading from a warm page cache.
# Times are wall-clock times of whole commands (process start included), median of $RUNS (3) runs.
# Everything lives in one mktemp directory that is removed on exit, together with the server.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE_MIB=${SIZE_MIB:-256}
HASH_MIB=${HASH_MIB:-1024}
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-build-bench}

source bench/common.sh
server_pid=""
bench_start install-bench server_pid
bench_build "$BUILD_DIR" install_bench
BIN=$BUILD_DIR/bench/install_bench

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
peak_of() {  # peak resident memory of a command, in KiB, when GNU time is there
  if [ -x /usr/bin/time ]; then /usr/bin/time -f %M -o "$tmp/mem" "$@" && cat "$tmp/mem"; else "$@" && echo "?"; fi
}

# ---- 1. installation from a loopback server ------------------------------------------------------
mkdir "$tmp/srv" "$tmp/dst"
echo "writing a $SIZE_MIB MiB test file ..." >&2
head -c $((SIZE_MIB << 20)) /dev/urandom >"$tmp/srv/app.bin"
sum=$(sha256sum "$tmp/srv/app.bin" | cut -c1-64)
head -c $((1 << 20)) /dev/urandom >"$tmp/srv/small.bin"  # for the peak memory of a tiny install
smallSum=$(sha256sum "$tmp/srv/small.bin" | cut -c1-64)

"$BIN" serve "$tmp/srv" >"$tmp/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(head -n1 "$tmp/port")
url="http://127.0.0.1:$port/app.bin"
# Longer than the 15 bytes the kernel keeps of a command name: the terminate step of a replacement
# can match no process on this machine.
target="$tmp/dst/tovra-bench-installed-app"
copy="$tmp/dst/curl.bin"
smallPeak=$(field peak_kib "$("$BIN" update "http://127.0.0.1:$port/small.bin" "$tmp/dst/small-installed-app" "$smallSum")")

first=() firstPeak=() replace=() replacePeak=() base=() basePeak=() baseSync=()
for run in $(seq "$RUNS"); do
  echo "installation run $run/$RUNS ..." >&2
  rm -f "$target"
  t0=$(now); out=$("$BIN" update "$url" "$target" "$sum"); t1=$(now)
  first+=("$(elapsed "$t0" "$t1")"); firstPeak+=("$(field peak_kib "$out")")

  t0=$(now); out=$("$BIN" update "$url" "$target" "$sum"); t1=$(now)
  replace+=("$(elapsed "$t0" "$t1")"); replacePeak+=("$(field peak_kib "$out")")
  [ "$(sha256sum "$target" | cut -c1-64)" = "$sum" ] || { echo "installed file differs" >&2; exit 1; }

  rm -f "$copy"
  t0=$(now)
  peak=$(peak_of curl -s --noproxy '*' -o "$copy" "$url")
  got=$(sha256sum "$copy" | cut -c1-64)
  t1=$(now)
  [ "$got" = "$sum" ] || { echo "curl copy differs" >&2; exit 1; }
  base+=("$(elapsed "$t0" "$t1")"); basePeak+=("$peak")

  # The installer flushes to the device before it reports success; the same with curl, for scale.
  rm -f "$copy"
  t0=$(now); curl -s --noproxy '*' -o "$copy" "$url"; sync "$copy"; sha256sum "$copy" >/dev/null; t1=$(now)
  baseSync+=("$(elapsed "$t0" "$t1")")
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
rm -f "$tmp/srv/app.bin" "$target" "$copy"

mFirst=$(median "${first[@]}"); mReplace=$(median "${replace[@]}"); mBase=$(median "${base[@]}")
mBaseSync=$(median "${baseSync[@]}")

# ---- 2. hashing a file on disk ---------------------------------------------------------------------
echo "writing a $HASH_MIB MiB test file ..." >&2
big="$tmp/big.bin"
head -c $((HASH_MIB << 20)) /dev/urandom >"$big"
cat "$big" >/dev/null  # both contenders read from the page cache
ours=() theirs=() hashPeak=()
for run in $(seq "$RUNS"); do
  echo "hash run $run/$RUNS ..." >&2
  t0=$(now); out=$("$BIN" hash "$big"); t1=$(now)
  ours+=("$(elapsed "$t0" "$t1")"); hashPeak+=("$(field peak_kib "$out")")
  t0=$(now); ref=$(openssl dgst -sha256 -r "$big" | cut -c1-64); t1=$(now)
  theirs+=("$(elapsed "$t0" "$t1")")
  [ "$(field sha256 "$out")" = "$ref" ] || { echo "digests differ" >&2; exit 1; }
done
mOurs=$(median "${ours[@]}"); mTheirs=$(median "${theirs[@]}")

# ---- figures ---------------------------------------------------------------------------------------
printf '\nInstallation of a %d MiB file from 127.0.0.1 (median of %d runs)\n' "$SIZE_MIB" "$RUNS"
printf '  %-48s %8s s   peak %s\n' "first install (stream+hash+fsync)" "$mFirst" "$(mib "$(median "${firstPeak[@]}")")"
printf '  %-48s %8s s   peak %s\n' "replacement (stream+hash+fsync+swap)" "$mReplace" "$(mib "$(median "${replacePeak[@]}")")"
printf '  %-48s %8s     peak %s\n' "first install of a 1 MiB file, for scale" "" "$(mib "$smallPeak")"
printf '  %-48s %8s s   peak %s (curl)\n' "curl -s -o FILE URL; sha256sum FILE" "$mBase" "$(mib "$(median "${basePeak[@]}")")"
printf '  %-48s %8s s\n' "curl -s -o FILE URL; sync FILE; sha256sum FILE" "$mBaseSync"
printf '  %-48s %8s\n' "ratio first install / curl+sha256sum" "$(ratio "$mFirst" "$mBase")"
printf '  %-48s %8s\n' "ratio replacement / curl+sha256sum" "$(ratio "$mReplace" "$mBase")"
printf '  %-48s %8s\n' "ratio first install / curl+sync+sha256sum" "$(ratio "$mFirst" "$mBaseSync")"
printf '\nSHA-256 of a %d MiB file, page cache warm (median of %d runs)\n' "$HASH_MIB" "$RUNS"
printf '  %-48s %8s s   peak %s\n' "Sha256Hash" "$mOurs" "$(mib "$(median "${hashPeak[@]}")")"
printf '  %-48s %8s s\n' "openssl dgst -sha256" "$mTheirs"
printf '  %-48s %8s\n' "ratio Sha256Hash / openssl" "$(ratio "$mOurs" "$mTheirs")"
