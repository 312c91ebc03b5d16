# Sourced by the set-up and the cross build: installs Debian packages with the package manager's
# output in a log, printing one line (what, and where the log is) and the log's end only when the
# installation fails. As root (a fresh image often has no sudo) apt-get runs as it is; otherwise
# through sudo.
#
#   quiet_install WHO LOG LINE [--before COMMAND...] -- PACKAGES...
#
# WHO prefixes the messages, LINE says what is installed; a COMMAND given with --before runs first
# (as root), its output in the same log.
quiet_install() {
  local who=$1 log=$2 line=$3; shift 3
  local before=() as_root=()
  if [ "${1:-}" = --before ]; then
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do before+=("$1"); shift; done
  fi
  [ "${1:-}" = -- ] && shift
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "$who: run as root to install: $*" >&2; return 1; }
    as_root=(sudo)
  fi
  mkdir -p "${log%/*}"
  echo "$who: installing $line; log: $log"
  if ! { echo "installing: $*" &&
         { [ ${#before[@]} -eq 0 ] || "${as_root[@]}" "${before[@]}"; } &&
         "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update &&
         "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
       } >"$log" 2>&1 </dev/null; then
    echo "$who: the installation failed; the end of $log:" >&2
    tail -n 25 "$log" >&2
    return 1
  fi
}
