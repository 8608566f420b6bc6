#!/usr/bin/env bash
# What a command leaves behind in a test environment stays in it. Another environment started
# from this one has a /dev/shm (where JACK keeps the database every PortAudio start locks), System
# V shared memory and a home of its own, and leaves none of them behind in ours; each test ctest
# runs (through scripts/with-fresh-home) has a /dev/shm of its own as well.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
SEGMENT=""
trap 'rm -rf "$WORK" /dev/shm/murmelix-ours-$$; [ -z "$SEGMENT" ] || ipcrm -m "$SEGMENT"' EXIT
fail=0
# Segment ids are counted in each namespace anew, so each side's segment is known by its size.
has_segment() { ipcs -m | awk -v size="$1" '$5 == size { found = 1 } END { exit !found }'; }
export -f has_segment

touch "/dev/shm/murmelix-ours-$$"
SEGMENT="$(ipcmk -M 40961 | awk '{ print $NF }')"
mkdir "$WORK/caller-home"
HOME="$WORK/caller-home" OURS="$$" "$ROOT/scripts/testenv" bash -c '
  set -euo pipefail
  [ ! -e "/dev/shm/murmelix-ours-$OURS" ] || echo "the other environment sees our /dev/shm"
  ! has_segment 40961 || echo "the other environment sees our shared memory"
  touch /dev/shm/murmelix-theirs
  ipcmk -M 40962 >/dev/null
  [ -z "$(ls -A "$HOME")" ] || echo "its home $HOME is not empty"
  [ "$(stat -c %a "$HOME")" = 700 ] || echo "its home $HOME is open to others"
  echo "$HOME" >"$1/their-home"
  mkdir -p "$HOME/.murmelix"' _ "$WORK" >"$WORK/said" 2>&1 || { echo "the other environment failed"; fail=1; }
[ ! -s "$WORK/said" ] || { sed 's/^/    /' "$WORK/said"; fail=1; }

[ ! -e /dev/shm/murmelix-theirs ] || { echo "the other environment wrote into our /dev/shm"; fail=1; }
! has_segment 40962 || { echo "its shared memory is in ours"; fail=1; }
[ -z "$(ls -A "$WORK/caller-home")" ] || { echo "it wrote into the caller's home:"; ls -A "$WORK/caller-home"; fail=1; }
home="$(cat "$WORK/their-home")"
[ "$home" != "$WORK/caller-home" ] || { echo "it ran in the caller's home"; fail=1; }
[ ! -e "$home" ] || { echo "its home $home was left behind"; fail=1; }

# One test's /dev/shm is not the next one's.
"$ROOT/scripts/with-fresh-home" bash -c "
  [ ! -e /dev/shm/murmelix-ours-$$ ] || echo 'a test sees the environment'\''s /dev/shm'
  touch /dev/shm/murmelix-test" >"$WORK/said" 2>&1 || { echo "the test's command failed"; fail=1; }
[ ! -s "$WORK/said" ] || { sed 's/^/    /' "$WORK/said"; fail=1; }
[ ! -e /dev/shm/murmelix-test ] || { rm -f /dev/shm/murmelix-test; echo "a test wrote into the environment's /dev/shm"; fail=1; }

[ "$fail" = 0 ] && echo "the other environment and the test kept their /dev/shm, shared memory and home to themselves"
exit "$fail"
