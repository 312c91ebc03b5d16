#!/usr/bin/env bash
# Guarded apps that end, on the real agent:
#   1. downtime of a guarded app killed with SIGKILL, from the kill to its new instance running
#      (a first kill after a start, then a second one a second later, which doubles the back-off);
#   2. CPU time and wake-ups of the agent over $SECONDS_LOOP (60) s while another guarded app,
#      which exits at once, is restarted again and again (back-off, then crash loop).
# One command, in a private network namespace (the agent's ports are fixed):
#
#     unshare -n bash -c 'ip link set lo up; bash bench/guard_restart.sh'
#
# Uses the loopback build in $BUILD_DIR (build), which must have tovra and tovra-devserver built.
# Wake-ups are the context switches of the agent's threads, sampled every 0.1 s so that the
# short-lived threads that wait for each child are counted up to their last sample.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build=${BUILD_DIR:-build}
loop=${SECONDS_LOOP:-60}
devserver="" agent=""
bench_start guard devserver agent
# Guarded apps outlive the agent by design: this run's are ended with the scratch directory, and
# one left from another run would be taken for this run's instance.
if pgrep -x gbsleep >/dev/null || pgrep -x gbcrash >/dev/null; then
  echo "gbsleep or gbcrash already runs" >&2
  exit 1
fi
end_apps() {  # the instances of this run's apps: those whose file lies in its workspace
  local p
  for p in $(pgrep -x gbsleep) $(pgrep -x gbcrash); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in "$tmp"/ws/*) kill -KILL "$p" 2>/dev/null || true ;; esac
  done
}
trap 'end_apps; bench_cleanup' EXIT

now_ms() { date +%s%3N; }
pid_named() { pgrep -n -x "$1" || true; }  # the newest pid whose name is exactly $1, or nothing

mkdir -p "$tmp/apps"
cp /bin/sleep "$tmp/apps/gbsleep"
printf '#!/bin/sh\nexit 1\n' >"$tmp/apps/gbcrash"
chmod 755 "$tmp/apps/gbsleep" "$tmp/apps/gbcrash"
cat >"$tmp/apps/manifest.json" <<'EOF'
{"apps":[{"appId":"gbsleep","binaryUrl":"gbsleep","status":true,"hasGuard":true,"starExec":"3600"}],
 "tools":[{"appId":"gbcrash","binaryUrl":"gbcrash","status":true,"hasGuard":true,"starExec":"x"}]}
EOF
bench_agent_on_devserver "$build" SN-GUARD

# ---- 2, started first: the crash loop begins with the registration --------------------------------
switches() {  # thread id and its context switches, one line per live thread
  for t in /proc/"$agent"/task/*; do
    awk -v id="${t##*/}" '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
                          END {print id, v + n}' "$t/status" 2>/dev/null || true
  done
}
cpu_ticks() { awk '{print $14 + $15}' /proc/"$agent"/stat; }
switches >"$tmp/base"
ticks0=$(cpu_ticks)
(
  end=$(($(now_ms) + loop * 1000))
  while [ "$(now_ms)" -lt "$end" ]; do
    switches
    sleep 0.1
  done
) >"$tmp/samples" &
sampler=$!

# ---- 1 -------------------------------------------------------------------------------------------
for _ in $(seq 100); do [ -n "$(pid_named gbsleep)" ] && break; sleep 0.05; done
for round in 1 2; do
  old=$(pid_named gbsleep)
  [ -n "$old" ] || { echo "gbsleep is not running" >&2; exit 1; }
  t0=$(now_ms)
  kill -KILL "$old"
  while :; do
    new=$(pid_named gbsleep)
    [ -n "$new" ] && [ "$new" != "$old" ] && break
    [ $(($(now_ms) - t0)) -gt 130000 ] && { echo "not restarted" >&2; exit 1; }
    sleep 0.01
  done
  echo "kill $round: downtime $(($(now_ms) - t0)) ms (pid $old -> $new)"
  sleep 1
done

wait "$sampler"
ticks1=$(cpu_ticks)
hz=$(getconf CLK_TCK)
# The last sample of each thread, less what it had at the start (0 for threads born meanwhile).
wakeups=$(awk 'NR == FNR {base[$1] = $2; next} {last[$1] = $2}
               END {for (t in last) total += last[t] - base[t]; print total}' "$tmp/base" "$tmp/samples")
ends=$(grep -c '守护应用已退出' "$tmp/agent.log" || true)
crash_ends=$(grep '守护应用已退出' "$tmp/agent.log" | grep -c 'tools/gbcrash' || true)
echo "over $loop s: agent CPU $(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') s," \
  "wake-ups $wakeups, ends logged $ends (crash-looping app: $crash_ends)"
grep -c '守护应用进入崩溃循环' "$tmp/agent.log" | sed 's/^/crash-loop entries logged: /'
