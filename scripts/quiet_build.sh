# Sourced by the demo and test commands: configure and build one build directory with the compiler's
# output kept in DIR/build.log. The terminal sees the build's progress; the whole log only when the
# configure or build step fails.
#
#   quiet_build DIR [CONFIGURE-ARGS...] [-- BUILD-ARGS...]

# Copies its input to the log and prints the build's percentage every ten points on one line.
_build_progress() {
  awk -v out="$1" '
    { print > out; fflush(out) }
    /^\[ *[0-9]+%\]/ {
      p = substr($0, 2, index($0, "%") - 2) + 0
      if (p >= next_p) { printf " %d%%", p; fflush(); next_p = p - p % 10 + 10 }
    }'
}

quiet_build() {
  local -
  set -o pipefail
  local dir=$1; shift
  local configure=() build=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  build=("$@")
  mkdir -p "$dir"
  local log="$dir/build.log" start=$SECONDS
  printf 'building %s:' "$dir"
  if { cmake -S . -B "$dir" "${configure[@]}" && cmake --build "$dir" "${build[@]}"; } 2>&1 |
    _build_progress "$log"; then
    printf ' done (%d s, log: %s)\n' $((SECONDS - start)) "$log"
  else
    printf ' FAILED; the whole log (%s):\n' "$log"
    cat "$log"
    return 1
  fi
}
