#!/usr/bin/env bash
# Load run of the local API. One command, from anywhere (the agent's port 8596 must be free, so not
# while the binary tests run):
#
#     bash bench/api_load.sh
#
# Builds the agent (a loopback test build: its connectivity probe asks local stand-ins) and
# bench/api_bench in build-bench/ (or $BUILD_DIR), then, on 127.0.0.1 only:
#   1. starts api_bench (probe stand-ins, a manifest server that waits $DELAY_MS (2000) ms per
#      manifest request, and the files of $APPS (4) apps of $APP_KIB (1024) KiB) and the agent;
#   2. runs wrk against GET /health for $SECONDS_WRK (10) s with $CONNS (50) connections and reads
#      the agent's resident memory (VmRSS) and thread count before, half-way and after;
#   3. removes the app files the first synchronisation installed, sends $UPDATES (20)
#      GET /api/update requests at once, timing /health while they run, and counts the answers;
#   4. opens $SLOW_CLIENTS (600) connections that trickle a request head one byte every 8 s and
#      times GET /health every half second for $SLOW_SECONDS (20) s meanwhile;
#   5. reads the resident memory again 2 s after the last burst, against the idle figure of step 2;
#   6. checks that the agent still runs, that every app file it installed matches its checksum,
#      then stops it with SIGTERM and reports its exit status.
# Everything lives in one mktemp directory that is removed on exit, together with both processes.
set -euo pipefail
cd "$(dirname "$0")/.."

DELAY_MS=${DELAY_MS:-2000}
APPS=${APPS:-4}
APP_KIB=${APP_KIB:-1024}
SECONDS_WRK=${SECONDS_WRK:-10}
CONNS=${CONNS:-50}
UPDATES=${UPDATES:-20}
SLOW_CLIENTS=${SLOW_CLIENTS:-600}
SLOW_SECONDS=${SLOW_SECONDS:-20}
BUILD_DIR=${BUILD_DIR:-build-bench}
PORT=8596
KEY=0123456789abcdef0123456789abcdef  # the device token's signing key, shared with nobody

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

source bench/common.sh
peers_pid="" agent_pid=""
bench_start api-load agent_pid peers_pid
bench_build "$BUILD_DIR" tovra api_bench
bench_port_free "$PORT"

"$BUILD_DIR/bench/api_bench" serve "$DELAY_MS" "$APPS" "$APP_KIB" >"$tmp/peers" &
peers_pid=$!
for _ in $(seq 200); do [ "$(wc -l <"$tmp/peers")" -gt "$APPS" ] && break; sleep 0.05; done
mport=$(head -n1 "$tmp/peers")
[ -n "$mport" ] || { echo "api_bench did not start" >&2; exit 1; }

ws="$tmp/ws"
TOVRA_SIGNING_KEY=$KEY "$BUILD_DIR/tovra" -w "$ws" -d "$ws/cache" -m SN-BENCH-0001 -log-level info \
  -domain "http://127.0.0.1:$mport" >"$tmp/agent.log" 2>"$tmp/agent.err" &
agent_pid=$!
for _ in $(seq 300); do grep -q 'HTTP服务器已启动' "$tmp/agent.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'HTTP服务器已启动' "$tmp/agent.log" || { echo "the agent did not start:" >&2; cat "$tmp/agent.err" "$tmp/agent.log" >&2; exit 1; }

status_of() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent_pid/status"; }
kib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

rss0=$(status_of VmRSS) thr0=$(status_of Threads)

echo "wrk: GET /health, $CONNS connections, $SECONDS_WRK s ..." >&2
( sleep $((SECONDS_WRK / 2)); echo "$(status_of VmRSS) $(status_of Threads)" >"$tmp/mid" ) &
sampler=$!
wrk -t2 -c"$CONNS" -d"${SECONDS_WRK}s" --latency "http://127.0.0.1:$PORT/health" >"$tmp/wrk.txt"
wait "$sampler" || true
read -r rssMid thrMid <"$tmp/mid"
rps=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.txt")
total=$(awk '/requests in/ { print $1 }' "$tmp/wrk.txt")
p99=$(awk '$1 == "99%" { print $2 }' "$tmp/wrk.txt")
non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$tmp/wrk.txt")
sockerr=$(sed -n 's/.*Socket errors: \(.*\)/\1/p' "$tmp/wrk.txt")
rss1=$(status_of VmRSS) thr1=$(status_of Threads)
sleep 1
thr1b=$(status_of Threads)

# The first synchronisation has installed the apps by now; without them, the concurrent runs race
# to install the same files.
removed=0
while read -r app _; do [ -f "$ws/$app" ] && rm -f "$ws/$app" && removed=$((removed + 1)); done < <(tail -n +2 "$tmp/peers")

echo "$UPDATES concurrent GET /api/update against a manifest server that waits $DELAY_MS ms ..." >&2
t0=$EPOCHREALTIME
clients=()
for i in $(seq "$UPDATES"); do
  curl -s -o "$tmp/u$i.body" -w '%{http_code}\n' --max-time 300 "http://127.0.0.1:$PORT/api/update" >"$tmp/u$i.code" &
  clients+=($!)
done
sleep 0.5
health_during=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 "http://127.0.0.1:$PORT/health")
for c in "${clients[@]}"; do wait "$c" || true; done
t1=$EPOCHREALTIME
rss2=$(status_of VmRSS)
codes=$(cat "$tmp"/u*.code | sort | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')
answered=$(cat "$tmp"/u*.code | grep -c -v '^000$' || true)
sample_body=$(head -c 200 "$tmp/u1.body")

echo "$SLOW_CLIENTS clients trickling request heads, /health timed for $SLOW_SECONDS s ..." >&2
slow_heads=$("$BUILD_DIR/bench/api_bench" slowheads "$PORT" "$SLOW_CLIENTS" "$SLOW_SECONDS")

# Back to idle: the bursts are over, nothing runs; the agent should be within 1 MiB of where it began.
sleep 2
rss3=$(status_of VmRSS)
back=$(awk -v a="$rss3" -v b="$rss0" 'BEGIN { d = a - b; printf "%+.1f MiB against idle, %s", d / 1024, (d <= 1024 ? "within 1 MiB" : "NOT within 1 MiB") }')

alive=no
kill -0 "$agent_pid" 2>/dev/null && alive=yes
installed=0 corrupt=0
while read -r app sum; do
  [ -f "$ws/$app" ] || continue
  installed=$((installed + 1))
  [ "$(sha256sum "$ws/$app" | cut -c1-64)" = "$sum" ] || corrupt=$((corrupt + 1))
done < <(tail -n +2 "$tmp/peers")

kill -TERM "$agent_pid"
set +e
wait "$agent_pid"
agent_exit=$?
set -e
agent_pid=""

cat <<REPORT

== local API load run ($(nproc) cores; agent: loopback test build, -log-level info) ==
wrk GET /health   ${CONNS} connections, ${SECONDS_WRK} s: ${rps} requests/s (${total} requests, p99 ${p99})
                  non-2xx answers: ${non2xx:-0}; socket errors: ${sockerr:-none}
agent memory      VmRSS before ${rss0} kB ($(kib "$rss0")), during wrk ${rssMid} kB, after wrk ${rss1} kB ($(kib "$rss1")), after updates ${rss2} kB ($(kib "$rss2"))
agent memory      idle again after all bursts ${rss3} kB ($(kib "$rss3")): ${back}
agent threads     before ${thr0}, during wrk ${thrMid}, after wrk ${thr1}, 1 s later ${thr1b}
${UPDATES} x /api/update  answered ${answered}/${UPDATES} in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f s", b - a }') (${codes})
                  first answer: ${sample_body}
/health meanwhile status and seconds: ${health_during}
slow heads        ${SLOW_CLIENTS} clients trickling a head, /health for ${SLOW_SECONDS} s: ${slow_heads}
app files         ${removed} installed by the first synchronisation removed before the updates;
                  installed after them ${installed}/${APPS}, corrupted ${corrupt}
agent             running after the load: ${alive}; exit status after SIGTERM: ${agent_exit}
REPORT
