#!/usr/bin/env bash
# Inside the test environment the only network interface is the loopback one, and it is up:
# nothing a test starts can reach another machine. Read from the kernel's own list, never by
# trying an outside address.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
links="$(ip -o link show)"
echo "$links"
names="$(awk -F': ' '{ print $2 }' <<<"$links" | sed 's/@.*//')"
[ "$names" = "lo" ] || { echo "expected only lo, found: $(echo $names)" >&2; exit 1; }
grep -q '<[^>]*\bUP\b[^>]*>' <<<"$links" || { echo "lo is not up" >&2; exit 1; }
# The kernel's per-namespace device table says the same.
devices="$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)"
[ "$devices" = "lo" ] || { echo "/proc/net/dev lists: $(echo $devices)" >&2; exit 1; }
