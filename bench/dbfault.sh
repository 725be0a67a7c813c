#!/usr/bin/env bash
# Database fault drill: PostgreSQL is stopped while tamberlo serves and a scan
# runs, then started again. Prints what each endpoint answered during the
# outage (and how long it took), what the scan reported, and how long after
# the restart every endpoint answered normally again.
#
#   bench/dbfault.sh [files=400]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}"
pg_install_if_missing

files=${1:-400}
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo bench_scan

work=$(mktemp -d /tmp/tamberlo-dbfault.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  pg_stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_library "$build/bench/bench_scan" "$work" "$files" 5
"$build/bench/bench_scan" generate --seeds "$work" --out "$work/library2" --files "$files" 2>/dev/null
pg_start_throwaway "$work/pg" >/dev/null 2>&1
pgport=$(cat "$work/pg/port")

port=18491
password=fault-drill-password
VOLUTRA_DATABASE_URL=$TAMBERLO_TEST_DATABASE_URL VOLUTRA_SERVER_ADDRESS=127.0.0.1:$port \
  VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_LIBRARY_SCAN_PATHS="$work/library:$work/library2" \
  VOLUTRA_AUTH_ADMIN_USERNAME=admin VOLUTRA_AUTH_ADMIN_PASSWORD=$password \
  "$build/tamberlo" >"$work/out.log" 2>"$work/err.log" &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do curl -fs "$base/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
token=$(sed -n 's/^api_token: //p' "$work/err.log")
auth="apiKey=$token&f=json"
session=$(curl -fs -X POST "$base/api/auth/login" -d "{\"username\":\"admin\",\"password\":\"$password\"}" |
  grep -o '"token":"[^"]*"' | cut -d'"' -f4)

endpoints=(
  "/rest/ping?$auth"
  "/rest/getArtists?$auth"
  "/rest/search3?$auth&query=seed"
  "/api/artists"
  "/api/search?q=seed"
)
probe() { # prints "status seconds first-bytes-of-body"
  curl -s -m 30 -o "$work/body" -w '%{http_code} %{time_total}' -H "Authorization: Bearer $session" "$base$1" || true
  echo " $(head -c 120 "$work/body" | tr '\n' ' ')"
}
healthy() {
  local e body
  for e in "${endpoints[@]}"; do
    body=$(curl -s -m 5 -H "Authorization: Bearer $session" "$base$e") || return 1
    [[ "$body" == *'"status":"failed"'* || "$body" == *'"error"'* || -z "$body" ]] && return 1
  done
  return 0
}

# A scan that is still running when the database goes away.
curl -s -m 120 -X POST -H "X-API-Token: $token" "$base/api/admin/scan" >"$work/scan.json" &
scan=$!
sleep 0.3

echo "== database stopped"
pg_stop "$work/pg"
for e in "${endpoints[@]}"; do echo "${e%%\?*}: $(probe "$e")"; done
wait "$scan" || true
echo "scan answer: $(cat "$work/scan.json")"
kill -0 "$pid" && echo "tamberlo still running"

echo "== database started again"
_pg_start "$work/pg" "$pgport" "-c fsync=off" >/dev/null
start=$(date +%s%N)
elapsed() { awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
until healthy; do
  sleep 0.1
  if awk -v e="$(elapsed)" 'BEGIN { exit !(e > 30) }'; then echo "not healthy after 30 s"; exit 1; fi
done
echo "every endpoint normal $(elapsed) s after the restart"
