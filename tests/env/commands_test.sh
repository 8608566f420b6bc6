#!/usr/bin/env bash
# scripts/setup installs every command that scripts/test and scripts/bench run:
# 1. each command the scripts and tests call (tests/env/called_commands.py) is in
#    scripts/needed-commands, so both scripts check it before they build;
# 2. each command of that list comes, on this machine, from a package that a Debian 12 root with
#    only what scripts/setup installs has: one of its PACKAGES, what they depend on, or the base
#    system (priority required). Node.js may instead be the one setup installs in /usr/local.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LIST="$ROOT/scripts/needed-commands"
fail=0

# 1. Called, so listed.
listed="$(awk '$1 !~ /^#/ && NF { print $1 }' "$LIST" | sort -u)"
while IFS=$'\t' read -r command where; do
  grep -qxF -- "$command" <<<"$listed" ||
    { echo "$where calls $command, which scripts/needed-commands does not list"; fail=1; }
done < <(python3 "$ROOT/tests/env/called_commands.py" "$ROOT")

# 2. Listed, so installed by setup. Its package list is read from the script itself.
mapfile -t packages < <(bash -c 'eval "$(sed -n "/^PACKAGES=(/,/^)/p" "$1")"; printf "%s\n" "${PACKAGES[@]}"' _ "$ROOT/scripts/setup")
[ "${#packages[@]}" -gt 10 ] || { echo "could not read PACKAGES from scripts/setup"; exit 1; }
# What a fresh root gets with them: their dependencies, pre-dependencies included; nodejs and npm,
# which setup installs when node is missing.
closure="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${packages[@]}" nodejs npm | grep -v '^ ' | sed 's/:any$//' | sort -u)"
owner() { # the package of a file, through /bin and /usr/bin alike
  local f="$1" alt
  dpkg-query -S "$f" 2>/dev/null && return
  case "$f" in /usr/bin/*) alt="/bin/${f#/usr/bin/}" ;; /bin/*) alt="/usr${f}" ;; *) return 1 ;; esac
  dpkg-query -S "$alt" 2>/dev/null
}
while read -r command package _; do
  case "$command" in '' | '#'*) continue ;; esac
  # Where a fresh root has it: the system's own folders, not this user's extra ones.
  path="$(PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v "$command")" || { echo "$command (package $package) is not on PATH: run scripts/setup"; fail=1; continue; }
  real="$(readlink -f "$path")"
  if [ "$command" = node ] && [ "$real" = /usr/local/bin/node ]; then continue; fi
  pkg="$( (owner "$real" || owner "$path" || true) | head -n1 | cut -d: -f1)"
  [ -n "$pkg" ] || { echo "$command ($real) belongs to no Debian package"; fail=1; continue; }
  if grep -qxF -- "$pkg" <<<"$closure"; then continue; fi
  [ "$(dpkg-query -W -f='${Priority}' "$pkg" 2>/dev/null)" = required ] && continue
  echo "$command comes from $pkg, which scripts/setup's PACKAGES neither name nor pull in"
  fail=1
done <"$LIST"
exit $fail
