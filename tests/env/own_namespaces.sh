#!/usr/bin/env bash
# Another test environment on this machine does not get in between: its X server has the number
# of ours (each picks it in its own network namespace), yet a clipboard manager there still runs
# beside ours on a display of the same name, and each has its own folder of compiled keymaps.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
MANAGER=""
trap '[ -z "$MANAGER" ] || kill "$MANAGER" 2>/dev/null; rm -rf "$WORK"' EXIT

# Starts parcellite with a home of its own; succeeds once it runs as the display's manager (it
# makes its pipes), fails when it ended instead (it took another one for this display's manager).
start_manager() {
  local home="$1"
  env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/share" \
    XDG_CACHE_HOME="$home/cache" parcellite -n >"$home.log" 2>&1 &
  MANAGER=$!
  for _ in $(seq 400); do
    [ -p "$home/share/parcellite/fifo_c" ] && return 0
    kill -0 "$MANAGER" 2>/dev/null || { echo "parcellite on $DISPLAY ended:"; cat "$home.log"; return 1; }
    sleep 0.05
  done
  echo "parcellite on $DISPLAY made no pipes within 20 s"
  return 1
}
export -f start_manager

mkdir -p "$WORK/ours" "$WORK/theirs"
start_manager "$WORK/ours"
OURS="$DISPLAY" "$ROOT/scripts/testenv" bash -c '
  set -euo pipefail
  [ "$DISPLAY" = "$OURS" ] || { echo "the other environment has display $DISPLAY, ours is $OURS"; exit 1; }
  touch /var/lib/xkb/theirs
  start_manager "$1"' _ "$WORK/theirs"
[ ! -e /var/lib/xkb/theirs ] || { echo "the other environment wrote into our /var/lib/xkb"; exit 1; }
kill -0 "$MANAGER" || { echo "our parcellite ended"; exit 1; }
echo "both clipboard managers run on $DISPLAY"
