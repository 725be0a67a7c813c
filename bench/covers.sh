#!/usr/bin/env bash
# getCoverArt over HTTP for covers embedded in MP3s (1500x1500 photo-like
# JPEGs), against the release server on a throwaway PostgreSQL:
#   - the first answer of size=300 (extract, scale, cache, send), median and
#     90th percentile over distinct covers (aim: <= 60 ms);
#   - 64 concurrent first requests for 64 different covers: wall time and
#     the server's peak resident memory (aim: < 200 MB);
#   - cached answers under wrk against nginx serving the same cached file,
#     in the same run, alternating (aim: >= 0.9x nginx).
#
#   bench/covers.sh [--albums N] [--seconds S]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"

albums=64 seconds=5
while (($#)); do
  case $1 in
  --albums) albums=$2; shift 2 ;;
  --seconds) seconds=$2; shift 2 ;;
  *) echo "usage: $0 [--albums N] [--seconds S]" >&2; exit 2 ;;
  esac
done
((albums >= 64)) || { echo "--albums must be at least 64" >&2; exit 2; }

deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" nginx-light wrk

build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo

work=$(mktemp -d /tmp/tamberlo-covers-bench.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making $albums albums with embedded covers..." >&2
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=5" "$work/tone.wav"
# Noise compresses as badly as a scanned photo does; each album's hue differs,
# so no two covers are the same.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1500x1500,noise=alls=30:allf=t" \
  -frames:v 1 -q:v 2 "$work/base.png"
for ((i = 1; i <= albums; i++)); do
  dir="$work/music/Bench Band/Cover $i"
  mkdir -p "$dir"
  ffmpeg -nostdin -v error -y -i "$work/base.png" -vf "hue=h=$((i * 360 / albums))" -q:v 2 \
    "$work/cover.jpg"
  ffmpeg -nostdin -v error -y -i "$work/tone.wav" -i "$work/cover.jpg" -map 0:a -map 1 \
    -c:v copy -disposition:v attached_pic -id3v2_version 3 -metadata title="Song $i" \
    -metadata artist="Bench Band" -metadata album="Cover $i" "$dir/01.mp3"
done
echo "cover: $(stat -c %s "$work/cover.jpg") bytes, 1500x1500 JPEG" >&2

port=18479
password=covers-bench-password
export VOLUTRA_CACHE_DIR=$work/cache
bench_start_server "$build/tamberlo" "$work" "$port" "$password" "$work/music"
server=$server_pid
salt=benchsalt
token=$(printf '%s%s' "$password" "$salt" | md5sum | cut -c1-32)
auth="v=1.16.1&c=bench&u=admin&t=$token&s=$salt"
rest() { curl -fs "http://127.0.0.1:$port/rest/$1?$auth${2:-}"; }
rest startScan >/dev/null
until grep -q '"library scan complete"' "$work/tamberlo.log"; do sleep 0.2; done
rest getAlbumList2 "&type=alphabeticalByName&size=500&f=xml" >"$work/albums.xml"
mapfile -t ids < <(grep -o '<album id="[^"]*"' "$work/albums.xml" | cut -d'"' -f2)
((${#ids[@]} == albums)) || {
  echo "expected $albums albums, found ${#ids[@]}: $(head -c 600 "$work/albums.xml")" >&2
  exit 1
}
cover_url() { echo "http://127.0.0.1:$port/rest/getCoverArt?$auth&id=$1&size=$2"; }

# ---- first answers, one at a time ------------------------------------------

# The covers after the first 32 stay untouched for the concurrent round.
first=()
for ((i = 0; i < 32; i++)); do
  first+=("$(curl -fs -o /dev/null -w '%{time_total}\n' "$(cover_url "${ids[$i]}" 300)")")
done
first_stats=$(printf '%s\n' "${first[@]}" | sort -n |
  awk '{ v[NR] = $1 * 1000 } END { printf "%.1f %.1f", v[int((NR + 1) / 2)], v[int(NR * 0.9)] }')

# ---- 64 concurrent first requests ---------------------------------------------

idle_kb=$(bench_rss_kb "$server")
bench_peak_rss_start "$server" "$work/peak"
start=$(date +%s.%N)
cpids=()
for ((i = 0; i < 64; i++)); do
  id=${ids[$(((32 + i) % albums))]}
  size=$((i < albums - 32 ? 300 : 200)) # never asked for before
  curl -fs -o "$work/concurrent.$i" "$(cover_url "$id" "$size")" &
  cpids+=($!)
done
wait "${cpids[@]}"
end=$(date +%s.%N)
peak_kb=$(bench_peak_rss_stop)
for ((i = 0; i < 64; i++)); do
  [[ $(head -c 3 "$work/concurrent.$i" | od -An -tx1 | tr -d ' ') == ffd8ff ]] ||
    { echo "concurrent request $i did not bring a JPEG" >&2; exit 1; }
done
concurrent_ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", (b - a) * 1000 }')

# ---- cached answers against nginx -------------------------------------------

url=$(cover_url "${ids[0]}" 300)
etag=$(curl -fs -D - -o "$work/cached.jpg" "$url" | awk -F'"' 'tolower($1) ~ /^etag/ {print $2}')
cached=$work/cache/$etag.jpg
cmp -s "$cached" "$work/cached.jpg" || { echo "cached file $cached not found" >&2; exit 1; }
bench_start_nginx "$work"
nport=$nginx_port
cp "$cached" "$work/www/cover.jpg"
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$nport/cover.jpg" && break
  sleep 0.05
done

# Requests per second of wrk with 16 connections on two threads.
rate() { wrk -t2 -c16 -d"${seconds}s" "$1" | awk '/^Requests\/sec/ {printf "%.0f", $2}'; }
ours=() theirs=() pings=()
for _ in 1 2; do
  ours+=("$(rate "$url")")
  theirs+=("$(rate "http://127.0.0.1:$nport/cover.jpg")")
  # The cheapest request that logs in: what any Subsonic answer costs first.
  pings+=("$(rate "http://127.0.0.1:$port/rest/ping?$auth")")
done

read -r median p90 <<<"$first_stats"
echo "first answer, size=300 of a 1500x1500 embedded JPEG: median $median ms, 90th percentile $p90 ms (aim <= 60 ms)"
echo "64 concurrent first requests, 64 different covers: $concurrent_ms ms in all;" \
  "resident memory $((idle_kb / 1024)) MB before, $((peak_kb / 1024)) MB at most (aim < 200 MB)"
awk -v a="${ours[*]}" -v b="${theirs[*]}" -v p="${pings[*]}" -v s="$(stat -c %s "$cached")" 'BEGIN {
  split(a, o, " "); split(b, n, " "); split(p, q, " ")
  ours = (o[1] + o[2]) / 2; nginx = (n[1] + n[2]) / 2; ping = (q[1] + q[2]) / 2
  printf "cached answer (%d bytes), wrk 16 connections: tamberlo %.0f req/s (%s), nginx %.0f req/s (%s): %.2fx nginx (aim >= 0.9x)\n",
    s, ours, a, nginx, b, ours / nginx
  printf "  for scale: ping with the same login %.0f req/s (%s): %.2fx nginx; the cached cover is %.2fx ping\n",
    ping, p, ping / nginx, ours / ping
}'
