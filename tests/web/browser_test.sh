#!/usr/bin/env bash
# The web player in a real browser: starts the server on a small library made
# with ffmpeg, in a database of its own in the test cluster, and runs the
# end-to-end script with the system chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${TAMBERLO_BINARY:?}" "${TAMBERLO_TEST_DATABASE_URL:?}"
chromium=${CHROMIUM:-/usr/bin/chromium}
[[ -x $chromium && -f $root/web/dist/index.html && -d $root/web/node_modules ]] || {
  echo "skipped: needs $chromium and the built web player (scripts/test makes both)" >&2
  exit 77
}

work=$(mktemp -d /tmp/tamberlo-browser.XXXXXX)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  psql -q "$TAMBERLO_TEST_DATABASE_URL" -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

db=tamberlo_browser_$$
psql -q "$TAMBERLO_TEST_DATABASE_URL" -c "CREATE DATABASE $db" >/dev/null
url=${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test\?//$db?}

tone() { # artist album title track seconds file
  mkdir -p "$(dirname "$6")"
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=$((300 + $4 * 50)):duration=$5" \
    -metadata artist="$1" -metadata album="$2" -metadata title="$3" -metadata track="$4" \
    -metadata genre=Test -metadata date=2024 "$6"
}
tone "Ada Lovelace" "Engines" "Analytical" 1 40 "$work/music/Ada/Engines/01.mp3"
tone "Ada Lovelace" "Engines" "Difference" 2 40 "$work/music/Ada/Engines/02.mp3"
tone "Ada Lovelace" "Engines" "Notes" 3 40 "$work/music/Ada/Engines/03.mp3"
tone "Brian Eno" "Airports" "First Gate" 1 40 "$work/music/Eno/Airports/01.mp3"
# An accented name, which the A to Z files under its letter (O).
tone "Ólöf Arnalds" "Innundir skinni" "Vinur minn" 1 40 "$work/music/Olof/Innundir/01.mp3"
ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=teal:s=300x300 -frames:v 1 \
  "$work/music/Ada/Engines/cover.jpg"

port=$((20000 + RANDOM % 20000))
password=browser-test-password-1
VOLUTRA_DATABASE_URL=$url VOLUTRA_SERVER_ADDRESS=127.0.0.1:$port \
  VOLUTRA_AUTH_ADMIN_USERNAME=admin VOLUTRA_AUTH_ADMIN_PASSWORD=$password \
  VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_CACHE_DIR=$work/cache \
  VOLUTRA_LIBRARY_SCAN_PATHS=$work/music VOLUTRA_LIBRARY_SCAN_ON_STARTUP=true \
  VOLUTRA_LIBRARY_WATCH=false VOLUTRA_WEB_DIR=$root/web/dist \
  "$TAMBERLO_BINARY" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 300); do
  grep -q '"library scan complete"' "$work/server.log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '"library scan complete"' "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }

cd "$root/web"
TAMBERLO_URL=http://127.0.0.1:$port TAMBERLO_USER=admin TAMBERLO_PASSWORD=$password \
  CHROMIUM=$chromium TAMBERLO_SCREENSHOTS=${TAMBERLO_SCREENSHOTS:-$root/web/test/screenshots} \
  node test/e2e.mjs || { echo "--- server log" >&2; tail -50 "$work/server.log" >&2; exit 1; }
