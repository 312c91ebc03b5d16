# Shared by the benchmark scripts (sourced, never run): a scratch directory removed on exit together
# with the processes the script started, the benchmark build, and the agent's port check.

# bench_start NAME PID_VAR...: makes $tmp (/tmp/tovra-NAME-XXXXXX); on exit, the processes whose pids
# the named variables hold then are killed and waited for, and $tmp is removed.
bench_start() {
  tmp=$(mktemp -d "/tmp/tovra-$1-XXXXXX")
  shift
  bench_pid_vars="$*"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  local v p
  for v in $bench_pid_vars; do
    p=${!v:-}
    [ -n "$p" ] || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}

# bench_build DIR TARGET...: a loopback Release build of the targets with the benchmarks and without
# the tests; its output is shown only when it fails.
bench_build() {
  local dir=$1
  shift
  echo "building $* in $dir ..." >&2
  if ! { cmake -S . -B "$dir" -C cmake/loopback.cmake -DCMAKE_BUILD_TYPE=Release \
           -DTOVRA_BUILD_BENCH=ON -DTOVRA_BUILD_TESTS=OFF &&
         cmake --build "$dir" --target "$@" -j2; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    exit 1
  fi
}

# bench_port_free PORT: fails when something already answers HTTP there (another agent, a test run).
bench_port_free() {
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/health"; then
    echo "something already answers on port $1" >&2
    exit 1
  fi
}

# bench_agent_on_devserver BUILD SERIAL: the development server on port 8590 serving $tmp/apps (also
# standing in for the connectivity probe's targets) and the agent of BUILD on it, with the workspace
# $tmp/ws and its log in $tmp/agent.log; sets $devserver and $agent (name them in bench_start) and
# returns once the first synchronisation has succeeded, or after 30 s.
bench_agent_on_devserver() {
  bench_port_free 8590
  "$1/tools/devserver/tovra-devserver" -dir "$tmp/apps" -port 8590 -probe >"$tmp/devserver.log" 2>&1 &
  devserver=$!
  sleep 1
  "$1/tovra" -w "$tmp/ws" -m "$2" -log-level info -domain http://127.0.0.1:8590 >"$tmp/agent.log" 2>&1 &
  agent=$!
  for _ in $(seq 300); do grep -q '同步服务初始化成功' "$tmp/agent.log" 2>/dev/null && break; sleep 0.1; done
}
