#!/usr/bin/env bash
# scripts/setup's downloads from the npm registry, against registries on the loopback interface:
# one whose certificate chain ends in a root this machine does not trust (as behind a company
# proxy), one that refuses connections, and one that answers. A download says what it fetches; a
# failed one stops with the tool's own error and what to check, before anything is moved or
# checked, and a refused one within seconds, with npm's retries as set-up has them; a checksum
# mismatch is named only for a file that was downloaded; a checked file is fetched once. npm
# trusts what the system's store does (SSL_CERT_FILE stands for it here), as a proxy's root
# added with update-ca-certificates.
set -euo pipefail
: "${MURMELIX_TESTENV:?run inside scripts/testenv}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d)"
SERVER=""
trap '[ -z "$SERVER" ] || kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT
fail=0

# npm with nothing of this user's: its own cache and configuration, no look-up of newer versions.
export npm_config_cache="$WORK/npm-cache" npm_config_userconfig="$WORK/npmrc" npm_config_globalconfig="$WORK/global-npmrc"
unset NODE_EXTRA_CA_CERTS SSL_CERT_FILE npm_config_fetch_retries npm_config_fetch_retry_mintimeout \
  npm_config_fetch_retry_maxtimeout
export npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false
export MURMELIX_CACHE="$WORK/cache"
# shellcheck source=../../scripts/setup
source "$ROOT/scripts/setup"

# Starts tests/env/registry.py with the given arguments; PORT is then where it listens.
start_registry() {
  [ -z "$SERVER" ] || { kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; }
  # The file is there before the registry starts: the background job's own redirection may come
  # after the first look at it, and a failed read would end the test under set -e.
  : >"$WORK/port"
  python3 "$ROOT/tests/env/registry.py" "$@" >"$WORK/port" 2>"$WORK/registry.log" &
  SERVER=$!
  for _ in $(seq 400); do
    PORT="$(head -n1 "$WORK/port")"
    [ -z "$PORT" ] || return 0
    kill -0 "$SERVER" 2>/dev/null || { echo "the registry ended: $(cat "$WORK/registry.log")"; exit 1; }
    sleep 0.05
  done
  echo "the registry did not listen within 20 s"
  exit 1
}

# Runs fetch NAME VERSION SHA512 in a subshell, as a failure ends set-up; RC, OUT (both streams)
# and FETCHED are its results.
run_fetch() {
  set +e
  OUT="$( (fetch "$@" && echo "FETCHED=$FETCHED") 2>&1)"
  RC=$?
  set -e
  FETCHED="$(sed -n 's/^FETCHED=//p' <<<"$OUT")"
}
# Runs npm_ci on a project whose one dependency is murmelix-probe at BASE, with a cache of its
# own; RC, OUT and TOOK (seconds) are its results.
run_npm_ci() {
  local app="$WORK/app-$RANDOM"
  mkdir -p "$app"
  echo '{"name": "probe-app", "version": "1.0.0", "dependencies": {"murmelix-probe": "1.0.0"}}' >"$app/package.json"
  cat >"$app/package-lock.json" <<JSON
{"name": "probe-app", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": {
  "": {"name": "probe-app", "version": "1.0.0", "dependencies": {"murmelix-probe": "1.0.0"}},
  "node_modules/murmelix-probe": {"version": "1.0.0",
    "resolved": "$1/murmelix-probe/-/murmelix-probe-1.0.0.tgz", "integrity": "$SHA"}}}
JSON
  local start=$SECONDS
  set +e
  OUT="$( (npm_config_cache="$app.cache" npm_ci "$app") 2>&1)"
  RC=$?
  set -e
  TOOK=$((SECONDS - start))
  APP="$app"
}
# check CASE [!]TEXT...: each TEXT is in OUT (with !, is not); names CASE and shows OUT otherwise.
check() {
  local case="$1" wrong=()
  shift
  for want in "$@"; do
    if [[ "$want" == '!'* ]]; then
      if grep -qF -- "${want#!}" <<<"$OUT"; then wrong+=("has \"${want#!}\""); fi
    elif ! grep -qF -- "$want" <<<"$OUT"; then
      wrong+=("lacks \"$want\"")
    fi
  done
  [ "${#wrong[@]}" = 0 ] && return 0
  echo "$case: the output $(printf '%s, ' "${wrong[@]}" | sed 's/, $//'):"
  sed 's/^/    /' <<<"$OUT"
  fail=1
}
left_in_cache() { find "$MURMELIX_CACHE" -mindepth 2 2>/dev/null | sed "s|^$MURMELIX_CACHE/||"; }

# A package and its document, as the registry has them.
mkdir -p "$WORK/pkg/package" "$WORK/registry"
echo '{"name": "murmelix-probe", "version": "1.0.0"}' >"$WORK/pkg/package/package.json"
tar -czf "$WORK/registry/murmelix-probe-1.0.0.tgz" -C "$WORK/pkg" package
SHA="sha512-$(openssl dgst -sha512 -binary "$WORK/registry/murmelix-probe-1.0.0.tgz" | base64 -w0)"
cat >"$WORK/registry/murmelix-probe" <<JSON
{"name": "murmelix-probe", "dist-tags": {"latest": "1.0.0"}, "versions": {"1.0.0": {
  "name": "murmelix-probe", "version": "1.0.0",
  "dist": {"tarball": "@BASE@/murmelix-probe/-/murmelix-probe-1.0.0.tgz", "integrity": "$SHA"}}}}
JSON
OTHER_SHA="sha512-$(echo other | openssl dgst -sha512 -binary | base64 -w0)"

# Failed downloads: npm's error, the advice, and nothing after it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Proxy Root" \
  -keyout "$WORK/root.key" -out "$WORK/root.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$WORK/leaf.key" -out "$WORK/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$WORK/leaf.ext"
openssl x509 -req -in "$WORK/leaf.csr" -CA "$WORK/root.pem" -CAkey "$WORK/root.key" -CAcreateserial \
  -days 2 -extfile "$WORK/leaf.ext" -out "$WORK/leaf.pem" 2>/dev/null
cat "$WORK/leaf.pem" "$WORK/root.pem" >"$WORK/chain.pem"
start_registry https "$WORK/registry" "$WORK/chain.pem" "$WORK/leaf.key"
HTTPS_PORT="$PORT"
NOT_DOWNLOADED=('check the network' 'certificate' 'update-ca-certificates' '!mv:' '!checksum' '!openssl'
  '!fopen' '!FETCHED=')
for case in "untrusted certificate|https://127.0.0.1:$PORT/|curl: (60)" \
  "connection refused|http://127.0.0.1:1/|curl: (7)"; do
  IFS='|' read -r name registry error <<<"$case"
  npm_config_registry="$registry" run_fetch murmelix-probe 1.0.0 "$SHA"
  [ "$RC" != 0 ] || { echo "$name: fetch succeeded"; fail=1; }
  check "$name" "[setup] downloading murmelix-probe 1.0.0 from ${registry}murmelix-probe/-/murmelix-probe-1.0.0.tgz" \
    "[setup] downloading murmelix-probe 1.0.0 failed" "$error" "${NOT_DOWNLOADED[@]}"
  [ -z "$(left_in_cache)" ] || { echo "$name: left in the cache: $(left_in_cache)"; fail=1; }
done

# npm ci: refused and untrusted, then trusted once the system's store has the proxy's root.
run_npm_ci "http://127.0.0.1:1"
[ "$RC" != 0 ] || { echo "npm ci, connection refused: it succeeded"; fail=1; }
check "npm ci, connection refused" "[setup] npm ci in $APP: its packages from" ECONNREFUSED \
  "[setup] npm ci in $APP failed" 'check the network'
[ "$TOOK" -lt 45 ] ||
  { echo "npm ci, connection refused: it took ${TOOK} s to give up (npm's own retries wait 70)"; fail=1; }
run_npm_ci "https://127.0.0.1:$HTTPS_PORT"
[ "$RC" != 0 ] || { echo "npm ci, untrusted certificate: it succeeded"; fail=1; }
check "npm ci, untrusted certificate" SELF_SIGNED_CERT_IN_CHAIN "[setup] npm ci in $APP failed" \
  'update-ca-certificates'
SSL_CERT_FILE="$WORK/root.pem" run_npm_ci "https://127.0.0.1:$HTTPS_PORT"
if [ "$RC" != 0 ] || [ ! -f "$APP/node_modules/murmelix-probe/package.json" ]; then
  echo "npm ci, a root the system trusts: it did not install the package:"
  sed 's/^/    /' <<<"$OUT"
  fail=1
fi

# A download that does not match: named, and not kept.
start_registry http "$WORK/registry"
export npm_config_registry="http://127.0.0.1:$PORT/"
run_fetch murmelix-probe 1.0.0 "$OTHER_SHA"
[ "$RC" != 0 ] || { echo "a mismatching download: fetch succeeded"; fail=1; }
check "a mismatching download" "murmelix-probe@1.0.0: checksum mismatch (got $SHA)" '!failed:' '!FETCHED='
[ -z "$(left_in_cache)" ] || { echo "a mismatching download: left in the cache: $(left_in_cache)"; fail=1; }

# A matching one: kept and named, then taken from the cache with the registry gone.
for round in downloaded cached; do
  run_fetch murmelix-probe 1.0.0 "$SHA"
  [ "$RC" = 0 ] || { echo "$round: fetch failed:"; sed 's/^/    /' <<<"$OUT"; fail=1; }
  [ "$FETCHED" = "$MURMELIX_CACHE/npm/murmelix-probe-1.0.0.tgz" ] && [ -f "$FETCHED" ] ||
    { echo "$round: fetch named \"$FETCHED\""; fail=1; }
  [ -z "$SERVER" ] || { kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=""; }
done
[ "$(left_in_cache)" = npm/murmelix-probe-1.0.0.tgz ] || { echo "the cache holds: $(left_in_cache)"; fail=1; }
[ "$fail" = 0 ] && echo "set-up's downloads stop with npm's error, and check only what they downloaded"
exit $fail
