#!/usr/bin/env bash
# Keep-alive load on GET /healthz, side by side with nginx answering a fixed
# 200 on another loopback port, in the same run. Prints requests/s of both and
# the ratio. Usage: bench/healthz.sh [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" wrk nginx-light
pg_install_if_missing

secs=${1:-10}
conns=${2:-64}
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo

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
tport=18471
nport=18472
VOLUTRA_DATABASE_URL=$TAMBERLO_TEST_DATABASE_URL VOLUTRA_SERVER_ADDRESS=127.0.0.1:$tport \
  VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_LOG_LEVEL=error \
  "$build/tamberlo" >"$work/tamberlo.log" 2>&1 &
pids+=($!)

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location / { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)

for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$tport/healthz" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$nport/" >/dev/null 2>&1 && break
  sleep 0.1
done

rate() { wrk -t2 -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
t1=$(rate "http://127.0.0.1:$tport/healthz")
n1=$(rate "http://127.0.0.1:$nport/healthz")
t2=$(rate "http://127.0.0.1:$tport/healthz")
n2=$(rate "http://127.0.0.1:$nport/healthz")
awk -v t1="$t1" -v t2="$t2" -v n1="$n1" -v n2="$n2" 'BEGIN {
  t = (t1 + t2) / 2; n = (n1 + n2) / 2;
  printf "tamberlo /healthz: %.0f req/s (runs %.0f, %.0f)\n", t, t1, t2;
  printf "nginx fixed 200:   %.0f req/s (runs %.0f, %.0f)\n", n, n1, n2;
  printf "ratio tamberlo/nginx: %.2f\n", t / n;
}'
