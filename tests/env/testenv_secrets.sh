#!/usr/bin/env bash
# The test environment's session bus starts no secret service, whatever this machine has
# installed: with gnome-keyring's and KWallet's services registered system-wide and one in the
# caller's own data folder, none can be started or answers in a test environment (a browser that
# asked for one got gnome-keyring's password prompt over the page under test), while the
# machine's other services (the accessibility bus) still can.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
SECRETS="org.freedesktop.secrets org.gnome.keyring org.kde.kwalletd5"

# A secret service as a package registers one: it only notes that it was started.
printf '#!/bin/sh\necho "$0 $*" >>"%s/started"\n' "$WORK" >"$WORK/keyring"
chmod +x "$WORK/keyring"
service() { printf '[D-BUS Service]\nName=%s\nExec=%s/keyring %s\n' "$1" "$WORK" "$1"; }
cp -a /usr/share/dbus-1 "$WORK/dbus-1"
for name in $SECRETS; do service "$name" >"$WORK/dbus-1/services/$name.service"; done
mkdir -p "$WORK/data/dbus-1/services"
service "${SECRETS%% *}" >"$WORK/data/dbus-1/services/${SECRETS%% *}.service"

# The probe, run in a test environment started on that machine.
cat >"$WORK/probe" <<'PROBE'
set -uo pipefail
said=""
names="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.ListActivatableNames)" || said+="the bus did not list what it can start; "
for name in "$@"; do
  ! grep -q "\"$name\"" <<<"$names" || said+="$name can be started; "
  ! dbus-send --session --print-reply --dest="$name" /org/freedesktop/secrets \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || said+="$name answered; "
done
grep -q '"org.a11y.Bus"' <<<"$names" || said+="the accessibility bus cannot be started; "
printf '%s' "$said"
PROBE

said="$(unshare --mount --propagation private -- bash -c '
  mount --bind "$1/dbus-1" /usr/share/dbus-1 &&
    XDG_DATA_HOME="$1/data" "$2/scripts/testenv" bash "$1/probe" "${@:3}"' \
  _ "$WORK" "$ROOT" $SECRETS)" || { echo "the test environment failed: $said"; exit 1; }
[ ! -s "$WORK/started" ] || said+="a secret service was started: $(tr '\n' ' ' <"$WORK/started")"
[ -z "$said" ] || { echo "$said"; exit 1; }
echo "no secret service of the machine's or the caller's could be started in the test environment"
