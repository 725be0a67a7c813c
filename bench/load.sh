#!/usr/bin/env bash
# Mixed load over loopback: six wrk clients in parallel, one per endpoint
# (getArtists, getAlbum, search3, stream with ranges, /api/albums/{id},
# /api/search), 64 connections in all, on a generated library. Prints
# throughput and p99 latency per endpoint, transport errors, 5xx answers,
# Subsonic failures, and resident memory after the warm-up and at the end.
#
#   bench/load.sh [seconds=60] [files=2000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" wrk
pg_install_if_missing

secs=${1:-60}
files=${2:-2000}
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo bench_scan

work=$(mktemp -d /tmp/tamberlo-load.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  pg_stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_library "$build/bench/bench_scan" "$work" "$files" 30
pg_start_throwaway "$work/pg" >/dev/null 2>&1

port=18481
password=load-test-password
VOLUTRA_DATABASE_URL=$TAMBERLO_TEST_DATABASE_URL VOLUTRA_SERVER_ADDRESS=127.0.0.1:$port \
  VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_LOG_LEVEL=warn VOLUTRA_LIBRARY_SCAN_PATHS=$work/library \
  VOLUTRA_AUTH_ADMIN_USERNAME=admin VOLUTRA_AUTH_ADMIN_PASSWORD=$password \
  "$build/tamberlo" >"$work/out.log" 2>"$work/err.log" &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do curl -fs "$base/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
token=$(sed -n 's/^api_token: //p' "$work/err.log")
echo "scan: $(curl -fs -X POST -H "X-API-Token: $token" "$base/api/admin/scan")"

auth="apiKey=$token&f=json"
first_id() { grep -o "\"id\":\"[0-9a-f-]*\"" | head -n 1 | cut -d'"' -f4; }
album=$(curl -fs "$base/rest/getAlbumList2?$auth&type=newest&size=1" | first_id)
song=$(curl -fs "$base/rest/getAlbum?$auth&id=$album" | grep -o '"song":\[{"id":"[0-9a-f-]*"' | cut -d'"' -f6)
session=$(curl -fs -X POST "$base/api/auth/login" -d "{\"username\":\"admin\",\"password\":\"$password\"}" |
  grep -o '"token":"[^"]*"' | cut -d'"' -f4)

cat >"$work/check.lua" <<'LUA'
-- Counts server errors and Subsonic failures among the answers.
local failures, errors5xx = 0, 0
function response(status, headers, body)
  if status >= 500 then errors5xx = errors5xx + 1 end
  if body and string.find(body, '"status":"failed"', 1, true) then failures = failures + 1 end
end
function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d p99_ms=%.2f rps=%.1f errors=%d 5xx=%d failed=%d\n",
    summary.requests, latency:percentile(99) / 1000, summary.requests / (summary.duration / 1e6),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    errors5xx, failures))
end
LUA
# The counters live per wrk thread; one thread per client keeps them whole.
run() {
  local name=$1 conns=$2 url=$3
  shift 3
  wrk -t1 -c"$conns" -d"${secs}s" --timeout 10s -s "$work/check.lua" "$@" "$url" |
    sed -n "s/^RESULT/$name/p" >"$work/result.$name" &
}
run getArtists 11 "$base/rest/getArtists?$auth"
run getAlbum 11 "$base/rest/getAlbum?$auth&id=$album"
run search3 10 "$base/rest/search3?$auth&query=seed"
run stream 11 "$base/rest/stream?apiKey=$token&id=$song" -H "Range: bytes=1000-66535"
run apiAlbum 11 "$base/api/albums/$album" -H "Authorization: Bearer $session"
run apiSearch 10 "$base/api/search?q=seed" -H "Authorization: Bearer $session"
sleep 10
rss_warm=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
sleep 1
rss_end=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
cat "$work"/result.*
awk -v a="$rss_warm" -v b="$rss_end" 'BEGIN {
  printf "resident memory: %.1f MB after warm-up, %.1f MB at the end (%+.1f%%)\n", a/1024, b/1024, (b-a)*100/a }'
