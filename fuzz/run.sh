#!/usr/bin/env bash
# Runs one fuzz target for a bounded time: first every seed of the committed corpus (crashes found
# earlier live there as regression cases), then fresh inputs. New inputs go to WORKDIR/corpus, never
# into the repository. A crash leaves its input in WORKDIR and fails the run. The last line sums up:
#   fuzz NAME: EXECS runs in SECONDS s (EXECS_PER_SEC/s; CPU CPU s), coverage COV, corpus N inputs, crashes C
# usage: run.sh TARGET SEED_DIR WORKDIR SECONDS [DICT]
set -uo pipefail
target=$1 seeds=$2 work=$3 seconds=$4 dict=${5:-}
name=$(basename "$target"); name=${name#fuzz_}
# The short form starts afresh each time; the long form (TOVRA_FUZZ_KEEP_CORPUS=1) goes on from
# what earlier runs found, and its SECONDS are CPU seconds: a target that shares its core (a build
# beside it, a nice'd run) goes on in further rounds until it has had them, so the figure promised
# is the work done, not the time waited.
if [ "${TOVRA_FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work/log"
else
  rm -rf "$work"
fi
mkdir -p "$work/corpus"
args=(-print_final_stats=1 -timeout=20 -rss_limit_mb=1024 -artifact_prefix="$work/" -max_len=4096)
[ -n "$dict" ] && args+=(-dict="$dict")
cpu_of() { awk '{ printf "%.1f", $1 + $2 }' "$1"; }
start=$(date +%s.%N)
execs=0 cpu=0 rc=0
: >"$work/log"
while :; do
  left=$(awk -v s="$seconds" -v c="$cpu" 'BEGIN { printf "%d", s - c + 0.999 }')
  [ "$left" -ge 1 ] || break
  TIMEFORMAT='%3U %3S'
  { time "$target" -max_total_time="$left" "${args[@]}" "$work/corpus" "$seeds" >"$work/round" 2>&1; } \
    2>"$work/cpu"
  rc=$?
  cat "$work/round" >>"$work/log"
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/round" | tail -1)
  execs=$((execs + ${n:-0}))
  cpu=$(awk -v a="$cpu" -v b="$(cpu_of "$work/cpu")" 'BEGIN { printf "%.1f", a + b }')
  [ $rc -eq 0 ] && [ "${TOVRA_FUZZ_KEEP_CORPUS:-0}" = 1 ] || break
done
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
corpus=$(find "$work/corpus" "$seeds" -type f | wc -l)
crashes=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
rate=$(awk -v n="$execs" -v t="$elapsed" 'BEGIN { printf "%d", (t > 0 ? n / t : 0) }')
summary=$(printf 'fuzz %s: %s runs in %.0f s (%s/s; %.0f CPU s), coverage %s, corpus %s inputs, crashes %s' \
  "$name" "$execs" "$elapsed" "$rate" "$cpu" "${cov:-?}" "$corpus" "$crashes")
echo "$summary" | tee "$work/summary"
if [ $rc -ne 0 ] || [ "$crashes" -ne 0 ]; then
  tail -n 60 "$work/log"
  exit 1
fi
