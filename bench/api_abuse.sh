#!/usr/bin/env bash
# Abuse run of the local API: what hostile clients cost the agent. One command, from anywhere:
#
#     bash bench/api_abuse.sh
#
# Builds the agent and the development manifest server (a loopback test build) in build-bench/ (or
# $BUILD_DIR; NO_BUILD=1 uses what is there), then, in a private network namespace of its own (so
# the agent's port 8596 and the probe's ports never meet another run), starts tovra-devserver with
# an empty manifest and the probe's stand-ins, and the agent against it, and runs bench/api_abuse.py:
#   1. one connection for $MEMORY_SECONDS (15) s each with an endless chunk extension, an endless
#      trailer line and a chunk-size line of endless 0s, reading the agent's resident memory;
#   2. /health timed every 250 ms while 200 connections send a head with Content-Length: 1000 and no
#      body, while $SILENT (10000) silent connections are held, and while $RATE (1000) new silent
#      connections a second are opened for $RATE_SECONDS (7) s.
# Takes about two minutes. Everything lives in one mktemp directory that is removed on exit,
# together with both processes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TOVRA_ABUSE_NETNS:-}" ]; then
  own=(-n)
  [ "$(id -u)" = 0 ] || own=(-r -n)
  exec unshare "${own[@]}" -- env TOVRA_ABUSE_NETNS=1 bash -c 'ip link set lo up && exec bash bench/api_abuse.sh'
fi

MEMORY_SECONDS=${MEMORY_SECONDS:-15}
SILENT=${SILENT:-10000}
RATE=${RATE:-1000}
RATE_SECONDS=${RATE_SECONDS:-7}
BUILD_DIR=${BUILD_DIR:-build-bench}
PORT=8596

source bench/common.sh
server_pid="" agent_pid=""
bench_start api-abuse agent_pid server_pid
if [ -z "${NO_BUILD:-}" ]; then
  bench_build "$BUILD_DIR" tovra tovra-devserver
fi
bench_port_free "$PORT"
ulimit -n "$(ulimit -Hn)"

TOVRA_SIGNING_KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
export TOVRA_SIGNING_KEY
mkdir -p "$tmp/apps"
echo '{"apps": [], "tools": []}' >"$tmp/apps/manifest.json"
"$BUILD_DIR/tools/devserver/tovra-devserver" -dir "$tmp/apps" -port 0 -probe >"$tmp/devserver.log" 2>&1 &
server_pid=$!
mport=""
for _ in $(seq 100); do
  mport=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/devserver.log" | head -n1)
  [ -n "$mport" ] && grep -q '^  tokens:' "$tmp/devserver.log" && break
  sleep 0.1
done
[ -n "$mport" ] || { echo "the manifest server did not start:" >&2; cat "$tmp/devserver.log" >&2; exit 1; }

ws="$tmp/ws"
"$BUILD_DIR/tovra" -w "$ws" -d "$ws/cache" -m SN-ABUSE-0001 -log-level warn \
  -domain "http://127.0.0.1:$mport" >"$tmp/agent.log" 2>"$tmp/agent.err" &
agent_pid=$!
for _ in $(seq 300); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/health" && break; sleep 0.1; done
curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/health" ||
  { echo "the agent did not start:" >&2; cat "$tmp/agent.err" "$tmp/agent.log" >&2; exit 1; }
sleep 1

rss() { awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$agent_pid/status"; }
idle=$(rss)
declare -A mem flood
for shape in extension trailer zeros; do
  echo "memory: endless $shape, ${MEMORY_SECONDS} s ..." >&2
  mem[$shape]=$(python3 bench/api_abuse.py memory "$PORT" "$agent_pid" "$shape" "$MEMORY_SECONDS")
done
echo "flood: 200 bodies that never come ..." >&2
flood[bodies]=$(python3 bench/api_abuse.py flood "$PORT" bodies 200)
echo "flood: $SILENT silent connections held ..." >&2
flood[silent]=$(python3 bench/api_abuse.py flood "$PORT" silent "$SILENT")
echo "flood: $RATE new silent connections a second for $RATE_SECONDS s ..." >&2
flood[rate]=$(python3 bench/api_abuse.py flood "$PORT" rate "$RATE" "$RATE_SECONDS")
sleep 1
after=$(rss)
alive=no
kill -0 "$agent_pid" 2>/dev/null && alive=yes

cat <<REPORT

== local API abuse run ($(nproc) cores; agent: loopback test build in a private network namespace) ==
agent memory        idle ${idle} MiB, after the run ${after} MiB; still running: ${alive}
endless chunk ext.  ${mem[extension]}
endless trailer     ${mem[trailer]}
endless 0s          ${mem[zeros]}
200 bodyless heads  ${flood[bodies]}
${SILENT} silent held  ${flood[silent]}
${RATE} new/s silent  ${flood[rate]}
REPORT
