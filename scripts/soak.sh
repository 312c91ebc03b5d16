#!/usr/bin/env bash
# Soak: the agent runs for MINUTES (30 by default) against the development manifest server, whose
# manifest changes every minute (a data file with new content, a tool switched on and off), while
# the guard check keeps a sample app running (killed every two minutes) and update requests arrive
# every 5 s. Every 10 s it samples the agent's resident memory, threads and open descriptors, and
# prints the series at the end.
#
#     bash scripts/soak.sh [MINUTES]
#
# It fails when, measured from the end of the first two minutes (start-up and first installs) to
# the end, resident memory grew by more than 2 MiB, threads by more than 2 or descriptors by more
# than 4, or when the agent died. Everything runs on 127.0.0.1 in a private network namespace of
# its own (the agent's ports are fixed), from a loopback build in build-soak/ (or $BUILD_DIR).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
minutes=${1:-30}

if [ -z "${TOVRA_SOAK_NETNS:-}" ]; then
  source scripts/quiet_build.sh
  quiet_build "${BUILD_DIR:-build-soak}" -C cmake/loopback.cmake -DCMAKE_BUILD_TYPE=Release -DTOVRA_BUILD_TESTS=OFF \
    -- --target tovra tovra-devserver sample_apps -j "$(nproc)"
  exec unshare -n env TOVRA_SOAK_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$minutes"
fi

build="$repo/${BUILD_DIR:-build-soak}"
tmp=$(mktemp -d /tmp/tovra-soak-XXXXXX)
apps="$tmp/apps" ws="$tmp/ws" port=8590
server_pid="" agent_pid=""
cleanup() {
  trap - EXIT INT TERM
  for p in $agent_pid $server_pid; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$ws"/*) kill -KILL "${p#/proc/}" 2>/dev/null || true ;; esac
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$apps"
cp "$build/sample_apps/sample-ticker" "$build/sample_apps/sample-hello" "$apps/"
# Minute N's manifest: the guarded ticker, a data file whose content changes, and the hello tool
# present in even minutes only.
publish() {
  local n=$1 hello=false
  head -c 65536 /dev/urandom >"$apps/data.$n"
  [ $((n % 2)) -eq 0 ] && hello=true
  cat >"$apps/manifest.json.new" <<EOF
{"apps": [
  {"appId": "sample-ticker", "binaryUrl": "sample-ticker", "status": true, "hasGuard": true,
   "starExec": "-log :WorksSpace/sample-ticker.log -device :sn -every :every", "variableExec": {":every": "5"}},
  {"appId": "data", "binaryUrl": "data.$n", "status": true}],
 "tools": [{"appId": "sample-hello", "binaryUrl": "sample-hello", "status": $hello}]}
EOF
  mv "$apps/manifest.json.new" "$apps/manifest.json"
  rm -f "$apps/data.$((n - 2))"
}
publish 0

export TOVRA_SIGNING_KEY=${TOVRA_SIGNING_KEY:-$(openssl rand -hex 16)}
"$build/tools/devserver/tovra-devserver" -dir "$apps" -port "$port" -probe >"$tmp/devserver.log" 2>&1 &
server_pid=$!
sleep 1
"$build/tovra" -w "$ws" -d "$tmp/cache" -m SOAK-SN-0001 -log-level debug -domain "http://127.0.0.1:$port" \
  >"$tmp/agent.log" 2>&1 &
agent_pid=$!

sample() {  # seconds rss_kib threads fds
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
  fds=$(ls "/proc/$agent_pid/fd" | wc -l)
  echo "$1 $rss $threads $fds"
}

end=$((SECONDS + minutes * 60)) start=$SECONDS requests=0
: >"$tmp/series"
while [ $SECONDS -lt $end ]; do
  sleep 5
  kill -0 "$agent_pid" 2>/dev/null || { echo "soak: the agent died"; tail -20 "$tmp/agent.log"; exit 1; }
  t=$((SECONDS - start))
  curl -s -o /dev/null --max-time 60 "http://127.0.0.1:8596/api/update" &
  requests=$((requests + 1))
  [ $((t % 10)) -lt 5 ] && sample "$t" >>"$tmp/series"
  if [ $((t % 60)) -lt 5 ] && [ $t -ge 60 ]; then publish $((t / 60)); fi
  if [ $((t % 120)) -lt 5 ] && [ $t -ge 120 ]; then
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/exe" 2>/dev/null)" = "$ws/sample-ticker" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
    done
  fi
done
wait_for_requests=$(jobs -p | grep -v -e "^$agent_pid\$" -e "^$server_pid\$" || true)
[ -n "$wait_for_requests" ] && wait $wait_for_requests 2>/dev/null || true

echo "seconds rss_kib threads fds"
cat "$tmp/series"
starts=$(grep -c "守护进程启动成功" "$tmp/agent.log" || true)
echo "update requests: $requests, manifest changes: $((minutes)), guard starts logged: $starts"
awk -v warm=120 '
  $1 >= warm && !base { base = 1; r0 = $2; t0 = $3; f0 = $4 }
  { r = $2; t = $3; f = $4 }
  END {
    if (!base) { print "soak: too short to judge (needs more than two minutes)"; exit 0 }
    printf "growth after warm-up: rss %+d KiB, threads %+d, fds %+d\n", r - r0, t - t0, f - f0
    if (r - r0 > 2048 || t - t0 > 2 || f - f0 > 4) { print "soak: FAILED: growth beyond the bound"; exit 1 }
    print "soak: passed"
  }' "$tmp/series"
