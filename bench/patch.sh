#!/usr/bin/env bash
# Binary patch benchmark. One command, from anywhere:
#
#     bash bench/patch.sh
#
# A pair of consecutive releases: the agent as built ($BUILD_DIR/tovra) and the agent rebuilt after a
# one-line change (a help text in src/main.cpp, reverted on exit). On 127.0.0.1 only, it then
#   1. makes the patch as a release pipeline would (zstd -19 --long=27 --patch-from=OLD NEW);
#   2. updates an installed OLD to NEW through the agent's update code (bench/install_bench), once
#      whole and once with the patch offered, printing the body bytes received, the wall time of each
#      (median of $RUNS, 3) and the peak private memory (RssAnon) during the patched update.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-build-bench}

source bench/common.sh
server_pid=""
bench_start patch-bench server_pid
restore() {
  git checkout -q -- src/main.cpp
  cmake --build "$BUILD_DIR" --target tovra -j2 >/dev/null 2>&1 || true
}
bench_build "$BUILD_DIR" install_bench tovra
BIN=$BUILD_DIR/bench/install_bench

mkdir -p "$tmp/srv" "$tmp/dev"
cp "$BUILD_DIR/tovra" "$tmp/srv/old"
trap 'restore; bench_cleanup' EXIT
sed -i 's/"显示版本信息"/"显示版本信息并退出"/' src/main.cpp
echo "rebuilding the agent with a one-line change ..." >&2
cmake --build "$BUILD_DIR" --target tovra -j2 >"$tmp/build2.log" 2>&1 || { cat "$tmp/build2.log" >&2; exit 1; }
cp "$BUILD_DIR/tovra" "$tmp/srv/new"
git checkout -q -- src/main.cpp

zstd -q -f -19 --long=27 --patch-from="$tmp/srv/old" "$tmp/srv/new" -o "$tmp/srv/new.zst"
old_sha=$(sha256sum "$tmp/srv/old" | cut -d' ' -f1)
new_sha=$(sha256sum "$tmp/srv/new" | cut -d' ' -f1)
size_new=$(stat -c %s "$tmp/srv/new")
size_patch=$(stat -c %s "$tmp/srv/new.zst")

"$BIN" serve "$tmp/srv" >"$tmp/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $tmp/port ]] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -1 "$tmp/port")"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

full_t=() patch_t=() anon=() full_bytes="" patch_bytes="" source=""
for _ in $(seq "$RUNS"); do
  cp "$tmp/srv/old" "$tmp/dev/app"
  out=$("$BIN" patch "$base/new" "$tmp/dev/app" "$new_sha" "$base/none.zst" "$old_sha")
  full_t+=("$(field "$out" seconds)"); full_bytes=$(field "$out" bytes)
  cmp -s "$tmp/dev/app" "$tmp/srv/new" || { echo "full update installed other bytes" >&2; exit 1; }
  cp "$tmp/srv/old" "$tmp/dev/app"
  out=$("$BIN" patch "$base/new" "$tmp/dev/app" "$new_sha" "$base/new.zst" "$old_sha")
  patch_t+=("$(field "$out" seconds)"); patch_bytes=$(field "$out" bytes); source=$(field "$out" source)
  anon+=("$(( $(field "$out" peak_anon_kib) - $(field "$out" anon_before_kib) ))")
  cmp -s "$tmp/dev/app" "$tmp/srv/new" || { echo "patched update installed other bytes" >&2; exit 1; }
done

echo "releases: the agent, ${size_new} bytes, and the same with a one-line change"
printf '| update | bytes received | %% of the full file | wall time (s, median of %s) |\n' "$RUNS"
echo "|---|---|---|---|"
printf '| full file | %s | 100 | %s |\n' "$full_bytes" "$(median "${full_t[@]}")"
printf '| patch (%s) | %s | %s | %s |\n' "$source" "$patch_bytes" \
  "$(awk -v p="$patch_bytes" -v f="$full_bytes" 'BEGIN { printf "%.2f", 100 * p / f }')" "$(median "${patch_t[@]}")"
echo "patch file: $size_patch bytes; peak private memory (RssAnon) added during the patched update: $(median "${anon[@]}") KiB (median)"
