#!/usr/bin/env bash
# Binary patch benchmark. One command, from anywhere:
#
#     bash bench/patch.sh
#     SIZE=256M bash bench/patch.sh
#
# A pair of consecutive releases: the agent as built ($BUILD_DIR/tovra) and the agent rebuilt after a
# one-line change (a help text in src/main.cpp, reverted on exit). With SIZE set (a size as `head -c`
# takes it: 256M, 1G), the pair is a random file of that size and a copy of it with five small
# changes spread over it instead, the case of a large app that changed a little. On 127.0.0.1 only,
# it then
#   1. makes the patch as a release pipeline would (zstd -$LEVEL --long=N --patch-from=OLD NEW, with N
#      the least from 27 up whose window covers both files; LEVEL 19 unless set, 3 with SIZE: level 19
#      takes many minutes on a 256 MiB pair, and the level changes the patch's size, not what applying
#      it needs);
#   2. updates an installed OLD to NEW through the agent's update code (bench/install_bench), once
#      whole and once with the patch offered, printing the body bytes received, the wall time of each
#      (median of $RUNS, 3; 1 with SIZE) and the peak private memory during the patched update: RssAnon
#      of the updating process sampled every 5 ms, which leaves out the file-backed pages of the
#      mapped reference and of the mapped staging file.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE=${SIZE:-}
if [[ -n $SIZE ]]; then
  RUNS=${RUNS:-1} LEVEL=${LEVEL:-3}
else
  RUNS=${RUNS:-3} LEVEL=${LEVEL:-19}
fi
BUILD_DIR=${BUILD_DIR:-build-bench}

source bench/common.sh
server_pid=""
bench_start patch-bench server_pid
restore() {
  git checkout -q -- src/main.cpp
  cmake --build "$BUILD_DIR" --target tovra -j2 >/dev/null 2>&1 || true
}
mkdir -p "$tmp/srv" "$tmp/dev"

if [[ -n $SIZE ]]; then
  bench_build "$BUILD_DIR" install_bench
  bytes=$(numfmt --from=iec "$SIZE")
  # old, new, the installed copy, its staging file and its backup, and the patch.
  need=$((5 * bytes + (64 << 20)))
  avail=$(df --output=avail -B1 "$tmp" | tail -1)
  if ((avail < need)); then
    echo "$tmp has $avail bytes free; SIZE=$SIZE needs about $need" >&2
    exit 1
  fi
  echo "making a random $SIZE release and a copy with five small changes ..." >&2
  head -c "$bytes" /dev/urandom >"$tmp/srv/old"
  cp "$tmp/srv/old" "$tmp/srv/new"
  for i in 0 1 2 3 4; do
    printf 'release 2, change %d' "$i" |
      dd of="$tmp/srv/new" bs=1 seek=$((bytes / 5 * i + 4096)) conv=notrunc status=none
  done
  pair="a random file of $SIZE and the same with five small changes"
else
  bench_build "$BUILD_DIR" install_bench tovra
  cp "$BUILD_DIR/tovra" "$tmp/srv/old"
  trap 'restore; bench_cleanup' EXIT
  sed -i 's/"显示版本信息"/"显示版本信息并退出"/' src/main.cpp
  echo "rebuilding the agent with a one-line change ..." >&2
  cmake --build "$BUILD_DIR" --target tovra -j2 >"$tmp/build2.log" 2>&1 || { cat "$tmp/build2.log" >&2; exit 1; }
  cp "$BUILD_DIR/tovra" "$tmp/srv/new"
  git checkout -q -- src/main.cpp
  pair="the agent, $(stat -c %s "$tmp/srv/new") bytes, and the same with a one-line change"
fi
BIN=$BUILD_DIR/bench/install_bench

# The patch's window must reach back over the reference from the end of the new file, and the agent
# refuses a window above its build's bound.
max_window=$(sed -n 's/^TOVRA_PATCH_MAX_WINDOW:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
total=$(($(stat -c %s "$tmp/srv/old") + $(stat -c %s "$tmp/srv/new")))
long=27
while (((1 << long) < total)); do long=$((long + 1)); done
if (((1 << long) > max_window)); then
  echo "a window of 2^$long bytes would pass TOVRA_PATCH_MAX_WINDOW ($max_window): the pair is too large" >&2
  exit 1
fi
echo "making the patch (zstd -$LEVEL --long=$long) ..." >&2
zstd -q -f "-$LEVEL" "--long=$long" --patch-from="$tmp/srv/old" "$tmp/srv/new" -o "$tmp/srv/new.zst"
old_sha=$(sha256sum "$tmp/srv/old" | cut -d' ' -f1)
new_sha=$(sha256sum "$tmp/srv/new" | cut -d' ' -f1)
size_patch=$(stat -c %s "$tmp/srv/new.zst")

"$BIN" serve "$tmp/srv" >"$tmp/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $tmp/port ]] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -1 "$tmp/port")"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

full_t=() patch_t=() anon=() peak=() full_bytes="" patch_bytes="" source=""
for _ in $(seq "$RUNS"); do
  cp "$tmp/srv/old" "$tmp/dev/app"
  out=$("$BIN" patch "$base/new" "$tmp/dev/app" "$new_sha" "$base/none.zst" "$old_sha")
  full_t+=("$(field "$out" seconds)"); full_bytes=$(field "$out" bytes)
  cmp -s "$tmp/dev/app" "$tmp/srv/new" || { echo "full update installed other bytes" >&2; exit 1; }
  cp "$tmp/srv/old" "$tmp/dev/app"
  out=$("$BIN" patch "$base/new" "$tmp/dev/app" "$new_sha" "$base/new.zst" "$old_sha")
  patch_t+=("$(field "$out" seconds)"); patch_bytes=$(field "$out" bytes); source=$(field "$out" source)
  anon+=("$(($(field "$out" peak_anon_kib) - $(field "$out" anon_before_kib)))")
  peak+=("$(field "$out" peak_anon_kib)")
  cmp -s "$tmp/dev/app" "$tmp/srv/new" || { echo "patched update installed other bytes" >&2; exit 1; }
done

echo "releases: $pair"
printf '| update | bytes received | %% of the full file | wall time (s, median of %s) |\n' "$RUNS"
echo "|---|---|---|---|"
printf '| full file | %s | 100 | %s |\n' "$full_bytes" "$(median "${full_t[@]}")"
printf '| patch (%s) | %s | %s | %s |\n' "$source" "$patch_bytes" \
  "$(awk -v p="$patch_bytes" -v f="$full_bytes" 'BEGIN { printf "%.2f", 100 * p / f }')" "$(median "${patch_t[@]}")"
echo "patch file: $size_patch bytes (zstd -$LEVEL --long=$long); peak private memory (RssAnon) during the" \
  "patched update: $(median "${peak[@]}") KiB, of which $(median "${anon[@]}") KiB added by the update (medians)"
