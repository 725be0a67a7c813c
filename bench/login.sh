#!/usr/bin/env bash
# Native logins per second (POST /api/auth/login with the right password, each
# one a new session) against bcrypt's own rate with as many threads, in the
# same run: a login should cost one bcrypt check and little else.
# Usage: bench/login.sh [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" wrk
pg_install_if_missing

secs=${1:-10}
conns=${2:-4}
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo bench_bcrypt

work=$(mktemp -d /tmp/tamberlo-bench.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

pg_start_throwaway "$work/pg" >/dev/null
port=18475
password=correct-horse-battery
VOLUTRA_DATABASE_URL=$TAMBERLO_TEST_DATABASE_URL VOLUTRA_SERVER_ADDRESS=127.0.0.1:$port \
  VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_LOG_LEVEL=error \
  VOLUTRA_AUTH_ADMIN_USERNAME=admin VOLUTRA_AUTH_ADMIN_PASSWORD=$password \
  "$build/tamberlo" >"$work/tamberlo.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"username":"admin","password":"$password"}'
wrk.headers["Content-Type"] = "application/json"
LUA
logins() {
  local out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" -s "$work/login.lua" "http://127.0.0.1:$port/api/auth/login")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "logins failed: $out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
threads=$(nproc)
l1=$(logins)
b1=$("$build/bench/bench_bcrypt" "$threads" "$secs")
l2=$(logins)
b2=$("$build/bench/bench_bcrypt" "$threads" "$secs")
awk -v l1="$l1" -v l2="$l2" -v b1="$b1" -v b2="$b2" -v t="$threads" 'BEGIN {
  l = (l1 + l2) / 2; b = (b1 + b2) / 2;
  printf "logins (POST /api/auth/login): %.1f/s (runs %.1f, %.1f)\n", l, l1, l2;
  printf "bcrypt checks, %d threads:      %.1f/s (runs %.1f, %.1f)\n", t, b, b1, b2;
  printf "ratio logins/bcrypt: %.2f\n", l / b;
}'
