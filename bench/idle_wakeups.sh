#!/usr/bin/env bash
# Wake-ups of the idle agent: how often its threads leave the kernel over $SECONDS_IDLE (20) s once
# its first synchronisation is over, per thread. Between scheduled jobs (the guard check, every 10 s
# in a loopback build) every thread should sleep. One command, in a private network namespace:
#
#     unshare -n bash -c 'ip link set lo up; bash bench/idle_wakeups.sh'
#
# Uses the loopback build in $BUILD_DIR (build), which must have tovra, tovra-devserver and the
# sample apps built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
idle=${SECONDS_IDLE:-20}
tmp=$(mktemp -d /tmp/tovra-idle-XXXXXX)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/apps"
cp "$build/sample_apps/sample-hello" "$tmp/apps/"
echo '{"apps":[{"appId":"sample-hello","binaryUrl":"sample-hello","status":true}]}' >"$tmp/apps/manifest.json"
"$build/tools/devserver/tovra-devserver" -dir "$tmp/apps" -port 8590 -probe >"$tmp/devserver.log" 2>&1 &
pids="$!"
sleep 1
"$build/tovra" -w "$tmp/ws" -m SN-IDLE -log-level info -domain http://127.0.0.1:8590 >"$tmp/agent.log" 2>&1 &
agent=$!
pids="$agent $pids"
for _ in $(seq 300); do grep -q '同步服务初始化成功' "$tmp/agent.log" 2>/dev/null && break; sleep 0.1; done

switches() {  # thread id and its context switches, one line per thread
  for t in /proc/"$agent"/task/*; do
    awk -v id="${t##*/}" '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
                          END {print id, v + n}' "$t/status"
  done
}
switches >"$tmp/before"
sleep "$idle"
switches >"$tmp/after"
echo "thread  wake-ups over $idle s idle"
join "$tmp/before" "$tmp/after" | awk '{printf "%-7s %d\n", $1, $3 - $2; total += $3 - $2} END {print "total  ", total}'
