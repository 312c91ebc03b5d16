#!/usr/bin/env bash
# Memory and log volume of the agent under a large manifest. One command, from anywhere, inside a
# private network namespace (the agent's ports are fixed):
#
#     unshare -n bash -c 'ip link set lo up; bash bench/large_manifest.sh'
#
# Builds the agent (a loopback test build) and bench/manifest_bench in build-bench/ (or $BUILD_DIR),
# then, on 127.0.0.1 only:
#   1. starts manifest_bench with $ENTRIES (100000) entries that all fail alike without a download,
#      and the agent at the default log level; waits for the first synchronisation to end;
#   2. sends $UPDATES (10) GET /api/update at once and waits for every answer;
#   3. reads the agent's peak (VmHWM) and resident (VmRSS) memory from /proc after the first
#      synchronisation, after the updates and $SETTLE (5) s later, the manifest requests the server
#      counted, and the log bytes the updates wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

ENTRIES=${ENTRIES:-100000}
UPDATES=${UPDATES:-10}
SETTLE=${SETTLE:-5}
BUILD_DIR=${BUILD_DIR:-build-bench}
PORT=8596

command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

source bench/common.sh
peers_pid="" agent_pid=""
bench_start large-manifest agent_pid peers_pid
bench_build "$BUILD_DIR" tovra manifest_bench
bench_port_free "$PORT"

"$BUILD_DIR/bench/manifest_bench" serve "$ENTRIES" >"$tmp/peers" &
peers_pid=$!
for _ in $(seq 600); do [ -s "$tmp/peers" ] && break; sleep 0.05; done
read -r mport msize <"$tmp/peers" || { echo "manifest_bench did not start" >&2; exit 1; }

ws="$tmp/ws"
"$BUILD_DIR/tovra" -w "$ws" -d "$ws/cache" -m SN-BENCH-0001 -domain "http://127.0.0.1:$mport" \
  >"$tmp/agent.log" 2>"$tmp/agent.err" &
agent_pid=$!
# At the default level only errors reach standard output: the first synchronisation has ended when
# its run's summary of the identical failures is there, and the API is up when /health answers.
for _ in $(seq 1200); do
  grep -q '相同的应用更新失败已省略' "$tmp/agent.log" 2>/dev/null &&
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/health" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/health" ||
  { echo "the agent did not start:" >&2; cat "$tmp/agent.err" "$tmp/agent.log" >&2; exit 1; }

status_of() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent_pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

hwm0=$(status_of VmHWM) rss0=$(status_of VmRSS)
log0=$(stat -c %s "$tmp/agent.log")
fetch0=$(curl -s "http://127.0.0.1:$mport/count")

echo "$UPDATES concurrent GET /api/update with a manifest of $ENTRIES entries ($msize bytes) ..." >&2
t0=$EPOCHREALTIME
clients=()
for i in $(seq "$UPDATES"); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 600 "http://127.0.0.1:$PORT/api/update" >"$tmp/u$i.code" &
  clients+=($!)
done
for c in "${clients[@]}"; do wait "$c" || true; done
t1=$EPOCHREALTIME
hwm1=$(status_of VmHWM) rss1=$(status_of VmRSS)
sleep "$SETTLE"
rss2=$(status_of VmRSS)
fetch1=$(curl -s "http://127.0.0.1:$mport/count")
log1=$(stat -c %s "$tmp/agent.log")
codes=$(cat "$tmp"/u*.code | sort | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')
runs=$((fetch1 - fetch0))

kill -TERM "$agent_pid"
set +e
wait "$agent_pid"
agent_exit=$?
set -e
agent_pid=""

cat <<REPORT

== large manifest run ($(nproc) cores; agent: loopback test build, default log level) ==
manifest          ${ENTRIES} entries, reply of ${msize} bytes ($(mib $((msize / 1024))))
after first sync  VmHWM ${hwm0} kB ($(mib "$hwm0")), VmRSS ${rss0} kB ($(mib "$rss0"))
${UPDATES} x /api/update  answered in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f s", b - a }') (${codes}); manifest fetches: ${runs}
after the updates VmHWM ${hwm1} kB ($(mib "$hwm1")) = $(awk -v h="$hwm1" -v m="$msize" 'BEGIN { printf "%.1f", h * 1024 / m }') x the reply; VmRSS ${rss1} kB ($(mib "$rss1"))
${SETTLE} s later       VmRSS ${rss2} kB ($(mib "$rss2"))
log written       $((log1 - log0)) bytes by the updates ($(awk -v b="$((log1 - log0))" -v r="$runs" 'BEGIN { printf "%d", (r > 0 ? b / r : b) }') per run)
agent             exit status after SIGTERM: ${agent_exit}
REPORT
