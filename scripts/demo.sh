#!/usr/bin/env bash
# The demo: installs what is needed, builds a loopback build of the agent, the development manifest
# server and the sample apps, serves the sample set on 127.0.0.1 and runs the agent against it in
# a fresh demo workspace. Nothing leaves the machine: the agent's connectivity probe is answered by
# the manifest server's loopback stand-ins. Ctrl+C stops everything the demo started.
# Idempotent: run it again at any time.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

port=${DEMO_PORT:-8590}  # the agent's own API keeps 8596
build="$repo/build-demo"
demo="$build/demo"
apps="$demo/apps"
ws="$repo/demo-workspace"

bash scripts/setup.sh
source scripts/quiet_build.sh
quiet_build "$build" -C cmake/loopback.cmake -DCMAKE_BUILD_TYPE=Release -DTOVRA_BUILD_TESTS=OFF \
  -- --target tovra tovra-devserver sample_apps -j "$(nproc)"

# Processes started from the demo workspace: the guarded sample app outlives the agent by design.
demo_app_pids() {
  local exe p
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$ws"/*) echo "${p#/proc/}" ;; esac
  done
}

server_pid="" watcher_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  local pids
  pids=$(demo_app_pids)
  [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
  echo
  echo "demo: stopped everything it started; the workspace stays in $ws until the next run."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh start: no sample app of an earlier run, a clean workspace, the sample set as built.
pids=$(demo_app_pids)
[ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
rm -rf "$ws" "$demo"
mkdir -p "$apps" "$demo/cache"
cp "$build/sample_apps/sample-ticker" "$build/sample_apps/sample-hello" "$build/sample_apps/manifest.json" "$apps/"

# A signing key for this run only, shared by the server and the agent through the environment.
TOVRA_SIGNING_KEY=${TOVRA_SIGNING_KEY:-$(openssl rand -hex 16)}
export TOVRA_SIGNING_KEY

# The demo runs signed: a release key pair for this run, its public half the agent's only trusted
# key, and the manifest signed the way a release pipeline signs it. The signature pins each entry's
# checksum, so the checksums are written into the manifest before it is signed.
key_id=demo-release
mkdir -p "$demo/trust"
openssl genpkey -algorithm ed25519 -out "$demo/$key_id.key" 2>/dev/null
openssl pkey -in "$demo/$key_id.key" -pubout -out "$demo/trust/$key_id.pem"
python3 - "$apps/manifest.json" <<'PY'
import hashlib, json, os, sys
path = sys.argv[1]
m = json.load(open(path))
for entries in m.values():
    for e in entries:
        with open(os.path.join(os.path.dirname(path), e["binaryUrl"]), "rb") as f:
            e["checksumSha256"] = hashlib.sha256(f.read()).hexdigest()
json.dump(m, open(path, "w"), indent=2)
PY
"$build/tools/devserver/tovra-devserver" -sign "$apps/manifest.json" -sign-key "$demo/$key_id.key" \
  -sign-key-id "$key_id" >"$apps/manifest.signed.json"

"$build/tools/devserver/tovra-devserver" -dir "$apps" -manifest manifest.signed.json -port "$port" -probe \
  >"$demo/devserver.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^  tokens:' "$demo/devserver.log" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the manifest server did not start:" >&2
    cat "$demo/devserver.log" >&2
    exit 1
  fi
  sleep 0.1
done

cat <<EOF

=== tovra demo ===================================================================
 manifest server  http://127.0.0.1:$port/api/v1/download/url
                  serving $apps (manifest.signed.json)
 release key      $demo/$key_id.key signs; the agent trusts $demo/trust/$key_id.pem
                  its log: $demo/devserver.log
 agent workspace  $ws
                  apps land in sample-ticker and tools/sample-hello
 agent log file   $ws/logs/tovra.log
 guarded app log  $ws/sample-ticker.log (the agent starts it as soon as it is installed)
 try              curl -s http://127.0.0.1:8596/health
                  curl -s http://127.0.0.1:8596/api/update
                  edit $apps/manifest.json and sign it again:
                    $build/tools/devserver/tovra-devserver -sign $apps/manifest.json \\
                      -sign-key $demo/$key_id.key -sign-key-id $key_id >$apps/manifest.signed.json
                  then ask for /api/update again
 see a refusal    edit a "starExec" or checksum in $apps/manifest.signed.json by hand,
                  ask for /api/update: curl -s http://127.0.0.1:8596/status shows refused_signature
 stop             Ctrl+C stops the agent, the manifest server and the sample apps
===================================================================================

EOF

# Says so on the terminal once the sample apps are in place and the guarded one runs.
(
  for _ in $(seq 240); do
    if [ -x "$ws/sample-ticker" ] && [ -x "$ws/tools/sample-hello" ]; then
      echo ">>> demo: sample apps installed: $ws/sample-ticker, $ws/tools/sample-hello"
      break
    fi
    sleep 0.5
  done
  for _ in $(seq 60); do
    if [ -s "$ws/sample-ticker.log" ]; then
      echo ">>> demo: guarded app running: tail -f $ws/sample-ticker.log"
      break
    fi
    sleep 0.5
  done
) &
watcher_pid=$!

status=0
"$build/tovra" -w "$ws" -d "$demo/cache" -m DEMO-SN-0001 -log-level info -domain "http://127.0.0.1:$port" \
  -trust-dir "$demo/trust" || status=$?
exit "$status"
