#!/usr/bin/env bash
# A new release of a guarded app that exits at once, on the real agent: the time from its
# publication (the file replaced on the manifest server and an update asked for) to the previous
# release running again, over $ROUNDS (3) publications. The goal is the trial period (10 s in the
# loopback build) plus 2 s at most; the revert comes as soon as the release ends, well before that.
# One command, in a private network namespace (the agent's ports are fixed):
#
#     unshare -n bash -c 'ip link set lo up; bash bench/guard_trial.sh'
#
# Uses the loopback build in $BUILD_DIR (build), which must have tovra and tovra-devserver built.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
devserver="" agent=""
bench_start trial devserver agent
if pgrep -x gtapp >/dev/null; then
  echo "gtapp already runs" >&2
  exit 1
fi
end_apps() {  # the instances of this run's app: those whose script lies in its workspace
  local p
  for p in $(pgrep -x gtapp); do
    case "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" in *"$tmp"/ws/*) kill -KILL "$p" 2>/dev/null || true ;; esac
  done
}
trap 'end_apps; bench_cleanup' EXIT

now_ms() { date +%s%3N; }
publish() {  # publish FILE-CONTENT: replaces the served file in one rename
  printf '%s' "$1" >"$tmp/apps/.gtapp.tmp"
  chmod 755 "$tmp/apps/.gtapp.tmp"
  mv "$tmp/apps/.gtapp.tmp" "$tmp/apps/gtapp"
}
# The release that runs notes "<pid> <release>" in the agent's workspace (its working directory).
release() { printf '#!/bin/sh\necho "$$ %s" > marker\n%s\n' "$1" "$2"; }
running() {  # running RELEASE: true when one instance runs and it is RELEASE
  local pids
  pids=$(pgrep -x gtapp || true)
  [ -n "$pids" ] && [ "$(echo "$pids" | wc -l)" -eq 1 ] && [ "$(cat "$tmp/ws/marker" 2>/dev/null)" = "$pids $1" ]
}

mkdir -p "$tmp/apps"
publish "$(release good-0 'while :; do sleep 1; done')"
cat >"$tmp/apps/manifest.json" <<'EOF2'
{"apps":[{"appId":"gtapp","binaryUrl":"gtapp","status":true,"hasGuard":true,"starExec":"x"}]}
EOF2
bench_port_free 8596
bench_agent_on_devserver "$build" SN-TRIAL
for _ in $(seq 200); do running good-0 && break; sleep 0.05; done
running good-0 || { echo "the first release does not run" >&2; exit 1; }

for round in $(seq "$rounds"); do
  # Each round a good release (kept after its trial), then a bad one (rolled back to that good one).
  if [ "$round" -gt 1 ]; then
    publish "$(release "good-$round" 'while :; do sleep 1; done')"
    curl -s -o /dev/null --max-time 30 http://127.0.0.1:8596/api/update
    kept=$(grep -c '守护应用新版本已保留' "$tmp/agent.log" || true)
    for _ in $(seq 400); do [ "$(grep -c '守护应用新版本已保留' "$tmp/agent.log" || true)" -gt "$((kept))" ] && break; sleep 0.05; done
    for _ in $(seq 200); do running "good-$round" && break; sleep 0.05; done
  fi
  good=good-$round
  [ "$round" -gt 1 ] || good=good-0
  running "$good" || { echo "round $round: $good does not run" >&2; exit 1; }
  reverts=$(grep -c '已回滚到上一版本' "$tmp/agent.log" || true)
  t0=$(now_ms)
  publish "$(release "bad-$round" 'exit 1')"
  curl -s -o /dev/null --max-time 30 http://127.0.0.1:8596/api/update
  while :; do
    [ "$(grep -c '已回滚到上一版本' "$tmp/agent.log" || true)" -gt "$reverts" ] && running "$good" && break
    [ $(($(now_ms) - t0)) -gt 60000 ] && { echo "round $round: not rolled back" >&2; exit 1; }
    sleep 0.01
  done
  echo "round $round: publication of a release that exits at once to the previous release running again: $(($(now_ms) - t0)) ms"
done
grep -o 'TOVRA_APP_TRIAL[^ ]*' "$build/CMakeCache.txt" | head -1 | sed 's/^/trial period setting: /'
