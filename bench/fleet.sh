#!/usr/bin/env bash
# A fleet on one machine: N agents (200 by default), each in a network namespace of its own, joined
# by veth pairs to one namespace that holds tovra-devserver on a bridge. Addresses come from the
# benchmarking range 198.18.0.0/15 (RFC 2544); no namespace has a route out and nothing is bound to
# an interface of the host's namespaces, so no packet leaves the namespaces this script makes.
#
# Prints: the agents' total and per-agent private memory; the devserver's requests per second and
# the manifest latency p50/p99 while every agent is asked to update at once; the time for all N to
# hold a new release after that /api/update storm; and, after the server and the agents were down
# for DOWN seconds (a site's power cut) and come back together, the manifest requests the server
# receives in each of the next 30 seconds, without and with start-up spread and periodic jitter.
#
#   sudo bash bench/fleet.sh [N]          (root: it makes namespaces; DOWN=60 by default)
#
# Everything it made (namespaces, veths, processes, the scratch directory) goes on exit, Ctrl-C
# included. Bounded in time: each wait has its limit, and the whole run is killed after LIMIT s.
#
# The agents are a loopback build: their connectivity probe asks 127.0.0.1 inside each agent's
# namespace, where a devserver with -probe stands in for the probe's targets during start-up only.
# -domain points at the server namespace's 198.18.0.1, outside 127/8: that is allowed only inside
# these namespaces, which have no route anywhere else.
set -euo pipefail
cd "$(dirname "$0")/.."

N=${1:-200}
DOWN=${DOWN:-60}
LIMIT=${LIMIT:-1800}
BUILD=${BUILD:-build-bench}
[ "$(id -u)" = 0 ] || { echo "fleet.sh: needs root (network namespaces)" >&2; exit 1; }
[ "$N" -ge 1 ] && [ "$N" -le 60000 ] || { echo "fleet.sh: N must be 1..60000" >&2; exit 2; }

tag=tf$$
srv=$tag-srv
tmp=$(mktemp -d /tmp/tovra-fleet-XXXXXX)
pids=()

cleanup() {
  trap - EXIT INT TERM
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Removing a namespace removes its veth ends (and their peers) and the bridge with it.
  for ns in $(ip netns list | awk '{print $1}' | grep "^$tag-" || true); do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The time bound: the watchdog ends the script (and so the clean-up runs) after LIMIT seconds.
( sleep "$LIMIT"; echo "fleet.sh: time limit $LIMIT s reached" >&2; kill -TERM $$ ) &
pids+=($!)

# An existing build directory (BUILD=build) is used as it is configured; it must be a loopback build.
echo "building tovra and tovra-devserver in $BUILD ..." >&2
{ { [ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S . -B "$BUILD" -C cmake/loopback.cmake -DCMAKE_BUILD_TYPE=Release -DTOVRA_BUILD_TESTS=OFF; } &&
  cmake --build "$BUILD" --target tovra tovra-devserver -j2; } >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; exit 1; }
grep -q '^TOVRA_PROBE_RESOLVERS:STRING=127\.' "$BUILD/CMakeCache.txt" || { echo "fleet.sh: $BUILD is not a loopback build" >&2; exit 1; }
agent_bin=$PWD/$BUILD/tovra
dev_bin=$PWD/$BUILD/tools/devserver/tovra-devserver

addr() { local k=$(($1 + 2)); echo "198.18.$((k >> 8)).$((k & 255))"; }
in_ns() { local ns=$1; shift; nsenter --net="/run/netns/$ns" -- "$@"; }
# Background starts call nsenter directly, never through a function: a function in the background
# runs in a forked shell, whose pid $! would give instead of the program's. nsenter replaces itself
# with the program (ip netns exec forks and waits), so $! is the program, for kill and its memory.

# ---- topology --------------------------------------------------------------------------------------
ip netns add "$srv"
in_ns "$srv" ip link set lo up
in_ns "$srv" ip link add br0 type bridge
in_ns "$srv" ip addr add 198.18.0.1/15 dev br0
in_ns "$srv" ip link set br0 up
for i in $(seq 1 "$N"); do
  ns=$tag-a$i
  ip netns add "$ns"
  # Made inside the server namespace and one end moved: no interface ever exists in the host's.
  in_ns "$srv" ip link add v$i type veth peer name eth0 netns "$ns"
  in_ns "$srv" ip link set v$i master br0 up
  in_ns "$ns" ip link set lo up
  in_ns "$ns" ip addr add "$(addr "$i")/15" dev eth0
  in_ns "$ns" ip link set eth0 up
done
for ns in "$srv" "$tag-a1"; do
  if in_ns "$ns" ip route | grep -q '^default'; then echo "fleet.sh: $ns has a default route" >&2; exit 1; fi
done

# ---- the server ------------------------------------------------------------------------------------
mkdir -p "$tmp/apps"
release() {  # release VERSION: a new app file and the manifest naming it
  head -c $((256 * 1024)) /dev/urandom >"$tmp/apps/app-$1.bin"
  printf '{"apps":[{"appId":"fleet-app","status":true,"binaryUrl":"app-%s.bin"}]}\n' "$1" >"$tmp/apps/manifest.json.new"
  mv "$tmp/apps/manifest.json.new" "$tmp/apps/manifest.json"
}
release 1
server_pid=
start_server() {
  nsenter --net="/run/netns/$srv" -- "$dev_bin" -dir "$tmp/apps" -host 198.18.0.1 -port 8590 >>"$tmp/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    in_ns "$srv" curl -s -o /dev/null --max-time 1 "http://198.18.0.1:8590/files/app-1.bin" && return 0
    sleep 0.1
  done
  echo "fleet.sh: devserver did not start" >&2; cat "$tmp/server.log" >&2; exit 1
}
stop_server() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }

# ---- the agents ------------------------------------------------------------------------------------
declare -A agent_pid
round=0
start_agents() {  # start_agents EXTRA-OPTIONS...: every agent at once, each past its probe
  local i ns probes=()
  round=$((round + 1))  # a log of its own per start: an earlier start's lines must not count
  for i in $(seq 1 "$N"); do
    ns=$tag-a$i
    mkdir -p "$tmp/ws$i/probe"
    nsenter --net="/run/netns/$ns" -- "$dev_bin" -dir "$tmp/ws$i/probe" -port 0 -probe >/dev/null 2>&1 &
    probes+=($!)
    pids+=($!)
  done
  sleep 1
  for i in $(seq 1 "$N"); do
    ns=$tag-a$i
    nsenter --net="/run/netns/$ns" -- "$agent_bin" -w "$tmp/ws$i" -m "SN$i" -log-level info -domain http://198.18.0.1:8590 "$@" \
      >"$tmp/agent$i.$round.log" 2>&1 &
    agent_pid[$i]=$!
    pids+=($!)
  done
  local deadline=$((SECONDS + 120))
  for i in $(seq 1 "$N"); do
    until grep -q 'HTTP服务器已启动' "$tmp/agent$i.$round.log" 2>/dev/null; do
      [ $SECONDS -lt $deadline ] || { echo "fleet.sh: agent $i did not start" >&2; tail -5 "$tmp/agent$i.$round.log" >&2; exit 1; }
      sleep 0.2
    done
  done
  for p in "${probes[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
stop_agents() {
  local i
  for i in $(seq 1 "$N"); do kill "${agent_pid[$i]}" 2>/dev/null || true; done
  for i in $(seq 1 "$N"); do wait "${agent_pid[$i]}" 2>/dev/null || true; done
}
holds() {  # holds VERSION: how many agents have that release installed
  local sum i c=0
  sum=$(sha256sum <"$tmp/apps/app-$1.bin" | cut -d' ' -f1)
  for i in $(seq 1 "$N"); do
    [ "$(sha256sum <"$tmp/ws$i/fleet-app" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] && c=$((c + 1))
  done
  echo $c
}
manifest_seconds() {  # manifest_seconds FROM-LINE: manifest requests per second of server.log after a line
  # Lines read "2026/12/16 11:24:58 INFO manifest request ...".
  tail -n +"$1" "$tmp/server.log" | awk '$4 == "manifest" && $5 == "request" {print $1 " " $2}' | uniq -c
}

start_server
start_agents
deadline=$((SECONDS + 120))
until [ "$(holds 1)" = "$N" ]; do
  [ $SECONDS -lt $deadline ] || { echo "fleet.sh: not every agent installed release 1" >&2; exit 1; }
  sleep 0.5
done

echo "== fleet of $N agents =="
total=0
for i in $(seq 1 "$N"); do
  kb=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/${agent_pid[$i]}/smaps_rollup")
  total=$((total + kb))
done
printf 'agents private memory: total %d KiB, per agent %d KiB\n' "$total" $((total / N))

# ---- the update storm ------------------------------------------------------------------------------
release 2
from=$(($(wc -l <"$tmp/server.log") + 1))
# Manifest latency as one more client sees it while the fleet asks at once.
( for _ in $(seq 200); do
    in_ns "$srv" curl -s -o /dev/null -w '%{time_total}\n' --max-time 10 "http://198.18.0.1:8590/api/v1/download/url?deviceID=probe"
  done >"$tmp/latency" ) &
lat_pid=$!
pids+=("$lat_pid")
t0=$(date +%s.%N)
for i in $(seq 1 "$N"); do
  nsenter --net="/run/netns/$srv" -- curl -s -o "$tmp/update$i" --max-time 120 "http://$(addr "$i"):8596/api/update" &
  pids+=($!)
done
deadline=$((SECONDS + 180))
until [ "$(holds 2)" = "$N" ]; do
  [ $SECONDS -lt $deadline ] || { echo "fleet.sh: only $(holds 2) of $N agents hold release 2" >&2; break; }
  sleep 0.2
done
t1=$(date +%s.%N)
wait "$lat_pid" 2>/dev/null || true
awk -v n="$N" -v a="$t0" -v b="$t1" 'BEGIN {printf "all %d agents hold the new release %.2f s after /api/update to each at once\n", n, b - a}'
peak=$(manifest_seconds "$from" | awk '$1 > m {m = $1} END {print m + 0}')
reqs=$(manifest_seconds "$from" | awk '{s += $1} END {print s + 0}')
printf 'devserver: %d manifest requests, peak %s per second\n' "$reqs" "${peak:-0}"
sort -n "$tmp/latency" | awk '{a[NR] = $1} END {if (NR) printf "manifest latency (200 requests beside the storm): p50 %.1f ms, p99 %.1f ms\n", a[int(NR * 0.5) + (NR * 0.5 > int(NR * 0.5))] * 1000, a[int(NR * 0.99) + (NR * 0.99 > int(NR * 0.99))] * 1000}'

# ---- a power cut: server and agents down, then back together -----------------------------------------
outage() {  # outage LABEL AGENT-OPTIONS...
  local label=$1
  shift
  stop_agents
  stop_server
  sleep "$DOWN"
  local from=$(($(wc -l <"$tmp/server.log") + 1))
  start_server
  local t0=$(date +%s)
  start_agents "$@"
  local left=$((30 - ($(date +%s) - t0)))
  if [ "$left" -gt 0 ]; then sleep "$left"; fi
  echo "after $DOWN s down ($label): manifest requests in each of the next 30 s:"
  # Every second of the window, also those without requests.
  local counts
  counts=$(manifest_seconds "$from")
  local s line out=""
  for s in $(seq 0 29); do
    line=$(date -d "@$((t0 + s))" '+%Y/%m/%d %H:%M:%S')
    out+="$(echo "$counts" | awk -v t="$line" '$2 " " $3 == t {print $1; f = 1} END {if (!f) print 0}') "
  done
  echo "  $out"
}
outage "no spread, no periodic synchronisation"
outage "-start-jitter 20s -sync-every 10s" -start-jitter 20s -sync-every 10s
