#!/usr/bin/env bash
# Keep-alive load on GET /healthz, side by side with nginx answering a fixed
# 200 on another loopback port, in the same run. Prints requests/s of both and
# the ratio.
#   bench/healthz.sh [--against COMMIT [--pairs N]] [--access-log] [seconds] [connections]
# With --against, the server built from COMMIT answers on a third port and
# the two servers take turns under the same load: what counting each request
# (metrics, access log) costs, as the median of the pairs' ratios. With
# --access-log both log at info, the access records going to a file; without
# it they log errors only, so records below that are counted but not written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" wrk nginx-light
pg_install_if_missing

against="" pairs=5 level=error
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
  --against) against=$2; shift 2 ;;
  --pairs) pairs=$2; shift 2 ;;
  --access-log) level=info; shift ;;
  *) echo "usage: $0 [--against COMMIT [--pairs N]] [--access-log] [seconds] [connections]" >&2; exit 2 ;;
  esac
done
secs=${1:-10}
conns=${2:-64}
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo

work=$(mktemp -d /tmp/tamberlo-bench.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pids=()
baseline=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  [[ -n "$baseline" ]] && git -C "$root" worktree remove --force "$baseline" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

pg_start_throwaway "$work/pg" >/dev/null
tport=18471
nport=18472
oport=18473
# start_server BINARY PORT NAME: on its own database, logging at $level.
start_server() {
  local db="${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test\?/\/$3?}"
  "$(_pg_bindir)/psql" -X -q "${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test\?/\/postgres?}" \
    -c "CREATE DATABASE $3"
  VOLUTRA_DATABASE_URL=$db VOLUTRA_SERVER_ADDRESS=127.0.0.1:$2 \
    VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_LOG_LEVEL=$level \
    "$1" >"$work/$3.log" 2>&1 &
  pids+=($!)
}
start_server "$build/tamberlo" "$tport" current
if [[ -n "$against" ]]; then
  baseline=$(mktemp -d /tmp/tamberlo-healthz-baseline.XXXXXX)
  rmdir "$baseline"
  git -C "$root" worktree add --detach "$baseline" "$against" >/dev/null
  (root=$baseline && bench_build "$baseline/build" tamberlo)
  start_server "$baseline/build/tamberlo" "$oport" baseline
fi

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

ready() { curl -fs "http://127.0.0.1:$1/healthz" >/dev/null 2>&1; }
for _ in $(seq 100); do
  ready "$tport" && ready "$nport" && { [[ -z "$against" ]] || ready "$oport"; } && break
  sleep 0.1
done

rate() { wrk -t2 -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
if [[ -n "$against" ]]; then
  ratios=()
  for ((i = 1; i <= pairs; i++)); do
    old=$(rate "http://127.0.0.1:$oport/healthz")
    new=$(rate "http://127.0.0.1:$tport/healthz")
    echo "pair $i: $new req/s, $against $old req/s" >&2
    ratios+=("$(awk -v o="$old" -v n="$new" 'BEGIN {printf "%.3f", n / o}')")
  done
  printf '%s\n' "${ratios[@]}" | sort -n | awk -v c="$against" -v l="$level" '
    { r[NR] = $1 }
    END {
      m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "/healthz against %s (log level %s): median %.3fx (%.3f-%.3fx over %d pairs)\n", c, l, m, r[1], r[NR], NR
    }'
  if [[ $level == info ]]; then
    echo "access records written: $(grep -c '"request"\|msg=request' "$work/current.log" || true)"
  fi
  exit 0
fi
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
