#!/usr/bin/env bash
# scripts/testenv, started where it cannot make namespaces of its own, shows the error it got and
# what it usually means: here a chroot whose / is not a mount point, where unshare cannot make the
# mounts private.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
LOG="$(mktemp)"
# Everything mounted below lives in a mount namespace that ends with its command, so only the
# empty folder is left to remove.
trap 'rmdir "$WORK"; rm -f "$LOG"' EXIT

# The chroot is a plain folder on a file system of the namespace's own, with this system's
# folders and the repository mounted into it.
set +e
unshare --mount --propagation private bash -c '
  set -euo pipefail
  WORK="$1" ROOT="$2"
  mount -t tmpfs tmpfs "$WORK"
  NEW="$WORK/root"
  mkdir -p "$NEW"/{usr,etc,dev,proc,tmp} "$NEW$ROOT"
  for link in bin lib lib64 sbin; do [ ! -e "/$link" ] || ln -s "usr/$link" "$NEW/$link"; done
  for dir in /usr /etc /dev "$ROOT"; do mount --rbind "$dir" "$NEW$dir"; done
  mount -t proc proc "$NEW/proc"
  echo "[chroot made]"
  exec chroot "$NEW" "$ROOT/scripts/testenv" true' _ "$WORK" "$ROOT" >"$LOG" 2>&1
rc=$?
set -e
out="$(cat "$LOG")"

grep -qxF "[chroot made]" <<<"$out" || { echo "could not make the chroot:"; sed 's/^/    /' <<<"$out"; exit 1; }
fail=0
[ "$rc" != 0 ] || { echo "scripts/testenv started in the chroot"; fail=1; }
for want in "unshare: cannot change root filesystem propagation: Invalid argument" \
  "/ is not a mount point here" "mount --bind DIR DIR"; do
  grep -qF -- "$want" <<<"$out" || { echo "the message lacks \"$want\""; fail=1; }
done
# Root is told nothing about running as root.
if [ "$(id -u)" = 0 ] && grep -qF "run as root" <<<"$out"; then echo "root is told to run as root"; fail=1; fi
[ "$fail" = 0 ] || { echo "scripts/testenv said (exit status $rc):"; sed 's/^/    /' <<<"$out"; exit 1; }
echo "scripts/testenv in a chroot names unshare's error and that / is not a mount point"
