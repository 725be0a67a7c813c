#!/usr/bin/env bash
# Whole-file downloads of one large file over loopback, from bench_download
# (http::Server answering through http::serveContent, bodies by sendfile)
# and from nginx with sendfile on, in the same run and from the same page
# cache. 1 and 16 concurrent curl clients; each measurement runs twice per
# server, alternating. Prints the throughput of both, the ratio, and the
# peak resident memory of our server during the 16-client downloads.
#
#   bench/download.sh [--size-mb N] [--rounds R]
#
# --rounds is how many times each client fetches the file (default 4 for one
# client, half of it for sixteen).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/bench/lib.sh"

size_mb=200 rounds=4
while (($#)); do
  case $1 in
  --size-mb) size_mb=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  *) echo "usage: $0 [--size-mb N] [--rounds R]" >&2; exit 2 ;;
  esac
done

deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" curl nginx-light

# Only the HTTP layer is needed: leave the other packages out.
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench-http}
bench_build "$build" bench_download

work=$(mktemp -d /tmp/tamberlo-download.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
file=$work/www/file.bin
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$file"
size=$(stat -c %s "$file")
cat "$file" >/dev/null # into the page cache, for both servers alike

"$build/bench/bench_download" "$file" 127.0.0.1:0 >"$work/port" 2>"$work/ours.log" &
ours_pid=$!
pids+=("$ours_pid")
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
tport=$(cat "$work/port")

bench_start_nginx "$work"
nport=$nginx_port

for _ in $(seq 100); do
  curl -fs -r 0-0 -o /dev/null "http://127.0.0.1:$tport/file.bin" &&
    curl -fs -r 0-0 -o /dev/null "http://127.0.0.1:$nport/file.bin" && break
  sleep 0.05
done

# Runs CLIENTS curl processes fetching URL ROUNDS times each; prints MB/s
# (10^6 bytes) over the wall time. Every transfer must bring the whole file.
download() {
  local url=$1 clients=$2 rounds=$3 c
  local out=$work/sizes
  rm -f "$out".*
  local start end
  start=$(date +%s.%N)
  local cpids=()
  for ((c = 0; c < clients; c++)); do
    (for ((r = 0; r < rounds; r++)); do
      curl -s -o /dev/null -w '%{size_download}\n' "$url"
    done) >"$out.$c" &
    cpids+=($!)
  done
  wait "${cpids[@]}"
  end=$(date +%s.%N)
  local bad
  bad=$(cat "$out".* | awk -v s="$size" '$1 != s' | wc -l)
  if ((bad > 0)); then
    echo "download: $bad incomplete transfers from $url" >&2
    exit 1
  fi
  awk -v n="$((clients * rounds))" -v s="$size" -v a="$start" -v b="$end" \
    'BEGIN { printf "%.0f\n", n * s / (b - a) / 1e6 }'
}

# Peak VmRSS (kB) of a process while the marker file exists.
sample_rss() {
  local pid=$1 marker=$2 peak=0 rss
  while [[ -e "$marker" ]]; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((rss > peak)) && peak=$rss
    sleep 0.02
  done
  echo "$peak"
}

idle_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$ours_pid/status")
results=()
for clients in 1 16; do
  r=$rounds
  ((clients > 1)) && r=$(((rounds + 1) / 2))
  t1=$(download "http://127.0.0.1:$tport/file.bin" "$clients" "$r")
  n1=$(download "http://127.0.0.1:$nport/file.bin" "$clients" "$r")
  if ((clients == 16)); then
    touch "$work/sampling"
    sample_rss "$ours_pid" "$work/sampling" >"$work/peak" &
    sampler=$!
  fi
  t2=$(download "http://127.0.0.1:$tport/file.bin" "$clients" "$r")
  if ((clients == 16)); then
    rm -f "$work/sampling"
    wait "$sampler"
  fi
  n2=$(download "http://127.0.0.1:$nport/file.bin" "$clients" "$r")
  results+=("$clients $t1 $t2 $n1 $n2")
done

echo "file: $size_mb MiB from the page cache, loopback, curl clients writing to /dev/null"
for line in "${results[@]}"; do
  read -r clients t1 t2 n1 n2 <<<"$line"
  awk -v c="$clients" -v t1="$t1" -v t2="$t2" -v n1="$n1" -v n2="$n2" 'BEGIN {
    t = (t1 + t2) / 2; n = (n1 + n2) / 2;
    printf "%2d client(s): tamberlo %5.0f MB/s (runs %.0f, %.0f)   nginx %5.0f MB/s (runs %.0f, %.0f)   ratio %.2f\n",
      c, t, t1, t2, n, n1, n2, t / n;
  }'
done
awk -v idle="$idle_rss" -v peak="$(cat "$work/peak")" 'BEGIN {
  printf "tamberlo resident memory: %.1f MB idle, %.1f MB peak during 16 concurrent downloads\n",
    idle / 1024, peak / 1024;
}'
