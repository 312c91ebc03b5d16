#!/bin/bash
# The agent's dynamic section names no HTTP server library: its local API has its own server, and a
# device should not have to carry cpp-httplib (the development server and the tests still use it).
# Reads the NEEDED entries with readelf, or objdump where readelf is missing; exits 77 (skipped)
# when neither is installed.
# Usage: linked_libraries_test.sh AGENT_BINARY
set -euo pipefail

binary=$1
if command -v readelf >/dev/null; then
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
elif command -v objdump >/dev/null; then
  needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
else
  echo "skip: neither readelf nor objdump is installed; the agent's libraries were not read"
  exit 77
fi

echo "NEEDED by $binary:"
echo "$needed" | sed 's/^/  /'
# An empty list means the tool's output was not understood: the check would pass on anything.
if [[ -z "$needed" ]]; then
  echo "FAIL: no NEEDED entry read from $binary"
  exit 1
fi
if grep -i 'httplib' <<<"$needed"; then
  echo "FAIL: the agent links cpp-httplib"
  exit 1
fi
echo "ok: no cpp-httplib"
