#!/usr/bin/env bash
# The device package, end to end: builds it from the configured build (cpack), checks its contents
# and control data, verifies the systemd unit, unpacks it into a temporary root and runs the agent
# from there against the development manifest server on loopback until it installs the sample apps.
# With TOVRA_PACKAGE_INSTALL_TEST=1 (set by CI) it also installs, upgrades, removes and purges the
# package on this machine with dpkg.
#   package_test.sh BUILD_DIR DEVSERVER SAMPLE_APPS_DIR
set -euo pipefail
build=$1 devserver=$2 samples=$3
work=$(mktemp -d /tmp/tovra-package.XXXXXX)
server_pid="" agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  # The guarded sample app outlives the agent by design.
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$work"/*) kill -KILL "${p#/proc/}" 2>/dev/null || true ;; esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
checks=0
ok() { checks=$((checks + 1)); echo "ok: $*"; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/tovra_*.deb)
version=$("$build/tovra" -v | sed -n '1s/.* v//p')
[ "$(dpkg-deb -f "$deb" Package)" = tovra ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version) is not the agent's $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "Depends lacks libcurl4: $(dpkg-deb -f "$deb" Depends)"
ok "control: tovra $version, $(dpkg-deb -f "$deb" Architecture), depends on the shared libraries"

# The distribution's view: lintian with its default profile, every error and warning a failure
# unless the package's own overrides explain it.
command -v lintian >/dev/null || fail "lintian is not installed (bash scripts/setup.sh installs it)"
# The tags are counted here: with --show-overrides, lintian's own --fail-on counts overridden ones too.
lintian --fail-on none --display-info --show-overrides "$deb" >"$work/lintian.raw" 2>&1 ||
  { cat "$work/lintian.raw" >&2; fail "lintian did not run"; }
grep -v '^running with root privileges' "$work/lintian.raw" >"$work/lintian.log" || true
count() { grep -c "^$1: " "$work/lintian.log" || true; }
echo "lintian: $(count E) errors, $(count W) warnings, $(count O) overridden, $(count I) info"
sed 's/^/  /' "$work/lintian.log"
[ "$(count E)" -eq 0 ] && [ "$(count W)" -eq 0 ] || fail "lintian reports errors or warnings (above)"
ok "lintian: no error, no warning"

# "mode path [-> target]" per entry.
dpkg-deb -c "$deb" | awk '{ line = $1 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' >"$work/contents"
expect_entry() {  # mode path [link target]
  local want="$1 ./$2${3:+ $3}"
  grep -q -x -F -e "$want" "$work/contents" || { cat "$work/contents" >&2; fail "no entry '$want'"; }
}
expect_entry -rwxr-xr-x usr/libexec/tovra/tovra
expect_entry lrwxrwxrwx usr/bin/tovra "-> ../libexec/tovra/tovra"
expect_entry -rw-r--r-- usr/lib/systemd/system/tovra.service
expect_entry -rw------- etc/tovra/tovra.env
expect_entry -rw-r--r-- etc/tovra/trust/README
expect_entry -rw-r--r-- usr/share/man/man1/tovra.1.gz
expect_entry -rw-r--r-- usr/share/doc/tovra/copyright
expect_entry -rw-r--r-- usr/share/doc/tovra/changelog.gz
expect_entry -rw-r--r-- usr/share/lintian/overrides/tovra
if grep -E 'devserver|sample|test' "$work/contents"; then fail "development files in the device package"; fi
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ' | grep -q 'conffiles.*postinst.*postrm.*prerm' || fail "control scripts"
dpkg-deb -I "$deb" conffiles | grep -q -x /etc/tovra/tovra.env || fail "the environment file is not a conffile"
dpkg-deb -I "$deb" conffiles | grep -q -x /etc/tovra/trust/README || fail "the trust directory's README is not a conffile"
ok "contents: agent, link, unit, root-only environment file as conffile, manual page, copyright, changelog, no development files"

root="$work/root"
dpkg-deb -x "$deb" "$root"
# The changelog's newest entry is the version being packaged (a new version needs its entry).
top=$(gzip -dc "$root/usr/share/doc/tovra/changelog.gz" | head -n 1)
case "$top" in "tovra ($version) "*) ;; *) false ;; esac || fail "the changelog's newest entry is '$top', the package is $version"
# The page the package carries, as man shows it.
MANWIDTH=100 man -l "$root/usr/share/man/man1/tovra.1.gz" 2>&1 | col -bx >"$work/man.txt"
for want in 'OPTIONS' 'EXIT STATUS' '-domain URL' '-log-level L' '143, 130'; do
  grep -q -F -- "$want" "$work/man.txt" || fail "the packaged manual page lacks '$want'"
done
ok "changelog at $version; the manual page shows its options and exit statuses"
file -b "$root/usr/libexec/tovra/tovra" | grep -q ', stripped' || fail "the packaged agent is not stripped"
unit="$root/usr/lib/systemd/system/tovra.service"
if command -v systemd-analyze >/dev/null; then
  # The unit names absolute paths; verify it against the unpacked tree.
  sed -e "s|/usr/libexec/tovra|$root/usr/libexec/tovra|g" -e "s|/etc/tovra/tovra.env|$root/etc/tovra/tovra.env|" \
    "$unit" >"$work/tovra.service"
  # Its Documentation= names man:tovra(1): the page is looked up in the unpacked tree.
  MANPATH="$root/usr/share/man" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/tovra.service" 2>&1 | tee "$work/verify.log"
  if grep -v -E 'network-online.target|Failed to (connect|create).*bus|multi-user.target' "$work/verify.log" | grep -q .; then
    fail "systemd-analyze verify reported problems"
  fi
  ok "systemd-analyze verify accepts the unit"
else
  echo "skip: systemd-analyze is not installed; the unit was not verified"
fi
grep -q '^KillMode=process$' "$unit" || fail "KillMode"
grep -q "^ExecStart=/usr/libexec/tovra/tovra \$TOVRA_OPTS$" "$unit" || fail "ExecStart"

# Run the unpacked agent (a loopback build) against the development server and its sample set.
mkdir -p "$work/apps"
cp "$samples"/sample-ticker "$samples"/sample-hello "$samples"/manifest.json "$work/apps/"
export TOVRA_SIGNING_KEY
TOVRA_SIGNING_KEY=$(openssl rand -hex 16)
port=18590
"$devserver" -dir "$work/apps" -port "$port" -probe >"$work/devserver.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^  tokens:' "$work/devserver.log" && break; sleep 0.1; done
ws="$work/root/var/lib/tovra"
mkdir -p "$ws"
"$root/usr/bin/tovra" -w "$ws" -d "$ws/cache" -m PKG-SN-1 -log-level info -domain "http://127.0.0.1:$port" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 120); do
  [ -x "$ws/sample-ticker" ] && [ -x "$ws/tools/sample-hello" ] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.5
done
[ -x "$ws/sample-ticker" ] && [ -x "$ws/tools/sample-hello" ] || { tail -20 "$work/agent.log" >&2; fail "the packaged agent did not install the sample apps"; }
cmp -s "$ws/sample-ticker" "$samples/sample-ticker" || fail "installed app differs from the served one"
healthy=0
for _ in $(seq 40); do
  curl -s --max-time 2 http://127.0.0.1:8596/health | grep -q '"success":true' && { healthy=1; break; }
  sleep 0.25
done
[ "$healthy" = 1 ] || fail "/health did not answer"
kill -TERM "$agent_pid"
status=0; wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || fail "the agent's stop ended with status $status"
ok "the unpacked agent installed the sample apps, answered /health and stopped with status 0"

if [ "${TOVRA_PACKAGE_INSTALL_TEST:-0}" = 1 ]; then
  if dpkg-query -W -f='${Status}' tovra 2>/dev/null | grep -q installed; then
    echo "skip: a tovra package is installed on this machine; install, upgrade and purge not tried"
  else
    # A second version of the same package, for the upgrade.
    dpkg-deb -R "$deb" "$work/next"
    sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
    dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
    [ -x /usr/libexec/tovra/tovra ] && [ -d /var/lib/tovra ] || fail "installed files"
    [ "$(stat -c %a /etc/tovra/tovra.env)" = 600 ] || fail "environment file mode $(stat -c %a /etc/tovra/tovra.env)"
    /usr/bin/tovra -v | grep -q "v$version" || fail "installed tovra -v"
    # The unit's enable link, as `systemctl enable tovra` makes it (systemd need not run for that).
    wants=/etc/systemd/system/multi-user.target.wants/tovra.service
    [ ! -e "$wants" ] || fail "the installation enabled the service"
    mkdir -p "${wants%/*}"
    ln -s /usr/lib/systemd/system/tovra.service "$wants"
    echo 'TOVRA_SIGNING_KEY=kept-across-upgrade' >>/etc/tovra/tovra.env
    dpkg -i --force-confold "$work/next.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "upgrade"; }
    [ "$(dpkg-query -W -f='${Version}' tovra)" = "$version+1" ] || fail "upgraded version"
    grep -q kept-across-upgrade /etc/tovra/tovra.env || fail "the upgrade lost the operator's environment file"
    [ -L "$wants" ] || fail "the upgrade disabled the service"
    dpkg -r tovra >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
    [ ! -e /usr/libexec/tovra/tovra ] && [ -f /etc/tovra/tovra.env ] || fail "removal: agent gone, configuration kept"
    [ ! -L "$wants" ] || fail "the removal left the service enabled"
    dpkg -P tovra >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P"; }
    [ ! -e /etc/tovra ] && [ ! -e /var/lib/tovra ] || fail "purge left /etc/tovra or /var/lib/tovra"
    left=$(find /var/lib/systemd -path '*deb-systemd-helper*' -name 'tovra.service*' 2>/dev/null || true)
    [ -z "$left" ] || fail "purge left deb-systemd-helper's state of the unit: $left"
    ok "dpkg installs (not enabled), upgrades (keeping the edited environment file and the enable), removes (disabled) and purges the package"
  fi
else
  echo "skip: install, upgrade and purge on this machine run only with TOVRA_PACKAGE_INSTALL_TEST=1 (CI)"
fi
echo "package test: $checks checks passed"
