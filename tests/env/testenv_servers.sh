#!/usr/bin/env bash
# scripts/testenv waits for its servers as long as a loaded machine makes them take: an X server
# that is ready only after 15 s still starts the environment. One that fails to start ends it at
# once, with the server's own words.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
XVFB="$(command -v Xvfb)"
fail=0

# Each case puts an Xvfb of its own first in PATH.
mkdir -p "$WORK/slow" "$WORK/broken"
printf '#!/bin/sh\nsleep 15\nexec %s "$@"\n' "$XVFB" >"$WORK/slow/Xvfb"
printf '#!/bin/sh\necho "cannot open the screen: out of memory" >&2\nexit 3\n' >"$WORK/broken/Xvfb"
chmod +x "$WORK/slow/Xvfb" "$WORK/broken/Xvfb"

if ! out="$(PATH="$WORK/slow:$PATH" "$ROOT/scripts/testenv" xprop -root 2>&1)"; then
  echo "an X server ready after 15 s did not start the environment:"
  sed 's/^/    /' <<<"$out"
  fail=1
fi

start=$SECONDS
rc=0
out="$(PATH="$WORK/broken:$PATH" "$ROOT/scripts/testenv" true 2>&1)" || rc=$?
if [ "$rc" = 0 ]; then
  echo "an X server that failed started the environment"
  fail=1
fi
[ $((SECONDS - start)) -lt 60 ] || { echo "the failed X server was waited for $((SECONDS - start)) s"; fail=1; }
for want in "Xvfb ended as it started (exit status 3)" "cannot open the screen: out of memory"; do
  grep -qF -- "$want" <<<"$out" || { echo "the message lacks \"$want\""; fail=1; }
done
[ "$fail" = 0 ] || { echo "scripts/testenv said (exit status $rc):"; sed 's/^/    /' <<<"$out"; exit 1; }
echo "scripts/testenv waited for the slow X server and named the one that failed"
