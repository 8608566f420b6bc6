#!/usr/bin/env bash
# The test environment decides what opens an address, whatever this machine has installed: with a
# browser registered system-wide (its desktop entry and the MIME cache, a default in /etc/xdg, a
# desktop's own defaults, $BROWSER), nothing opens https:// in a test environment, and the
# program's opener refuses the address; a handler a test puts in its HOME opens it.
# Usage: testenv_opener.sh SHELL_OPENER_TEST
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OPENER_TEST="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# A browser as a machine registers it: it only notes what it was asked to open.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s/opened"\n' "$WORK" >"$WORK/browser"
chmod +x "$WORK/browser"
mkdir "$WORK/applications"
cat >"$WORK/applications/planted-browser.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Planted browser
Exec=$WORK/browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;
ENTRY
printf '[MIME Cache]\nx-scheme-handler/http=planted-browser.desktop;\nx-scheme-handler/https=planted-browser.desktop;\n' \
  >"$WORK/applications/mimeinfo.cache"
cp -a /etc/xdg "$WORK/xdg"
printf '[Default Applications]\nx-scheme-handler/https=planted-browser.desktop\n' >"$WORK/xdg/mimeapps.list"
cp "$WORK/xdg/mimeapps.list" "$WORK/xdg/xfce-mimeapps.list"

# The probe, run in a test environment started on that machine.
cat >"$WORK/probe" <<'PROBE'
set -uo pipefail
said=""
if gio open https://example.com/x 2>/dev/null; then said+="gio opened https://example.com/x; "; fi
"$1" --gtest_filter='*Refused*' >"$2/opener-test.log" 2>&1 || said+="shell_opener_test failed; "
# A handler of the test's own.
mkdir -p "$HOME/.local/share/applications" "$HOME/.config"
printf '[Desktop Entry]\nType=Application\nName=Own\nExec=%s/browser %%u\n' "$2" \
  >"$HOME/.local/share/applications/own-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=own-browser.desktop\n' >"$HOME/.config/mimeapps.list"
rm -f "$2/opened"
gio open 'https://example.com/own?a=1&b=two' || said+="the test's own handler did not open it; "
timeout 120 sh -c "until [ -s '$2/opened' ]; do sleep 0.05; done" || said+="the own handler was not started in 120 s; "
printf '%s' "$said"
PROBE

said="$(unshare --mount --propagation private -- bash -c '
  mount --bind "$1/applications" /usr/share/applications && mount --bind "$1/xdg" /etc/xdg &&
    XDG_CURRENT_DESKTOP=XFCE BROWSER="$1/browser" "$2/scripts/testenv" bash "$1/probe" "$3" "$1"' \
  _ "$WORK" "$ROOT" "$OPENER_TEST")" || { echo "the test environment failed: $said"; exit 1; }
fail=0
[ -z "$said" ] || { echo "$said"; fail=1; }
[ ! -s "$WORK/opener-test.log" ] || ! grep -q FAILED "$WORK/opener-test.log" || sed 's/^/    /' "$WORK/opener-test.log"
opened="$(cat "$WORK/opened" 2>/dev/null || true)"
[ "$opened" = 'https://example.com/own?a=1&b=two' ] ||
  { echo "the handlers were asked to open: ${opened:-nothing}"; fail=1; }
[ "$fail" = 0 ] && echo "nothing of the machine's opened an address in the test environment; the test's own handler did"
exit "$fail"
