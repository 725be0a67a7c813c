#!/usr/bin/env bash
# Transcoding through tamberlo beside ffmpeg run directly, in the same run:
#
#   - 8 concurrent transcodes of 5-minute tracks to MP3 at 128 kbit/s, as
#     streams read by curl, beside the same 8 ffmpeg commands writing files:
#     audio seconds produced per wall second (the aim: 0.9x the direct run);
#   - tamberlo's own resident memory during the 8 streams (children apart);
#   - the time to the first byte of a transcode, median of 5, of a whole
#     one (written to the cache as it is made) and of a seek (a pipe);
#   - a kept transcode served again, under wrk, against nginx serving the
#     same file, alternating (aim: >= 0.9x nginx).
#
#   bench/transcode.sh [--streams N] [--minutes M] [--seconds S]
#
# The tracks are one pink-noise FLAC linked into N album folders. Starts a
# throwaway PostgreSQL and the server built in build-bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"

streams=8 minutes=5 wrk_seconds=5
while (($#)); do
  case $1 in
  --streams) streams=$2; shift 2 ;;
  --minutes) minutes=$2; shift 2 ;;
  --seconds) wrk_seconds=$2; shift 2 ;;
  *) echo "usage: $0 [--streams N] [--minutes M] [--seconds S]" >&2; exit 2 ;;
  esac
done

deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" nginx-light wrk
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo

work=$(mktemp -d /tmp/tamberlo-transcode-bench.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds=$((minutes * 60))
echo "making a $minutes-minute track, linked into $streams albums..." >&2
ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=duration=$seconds:color=pink:amplitude=0.3" \
  -ac 2 -ar 44100 -metadata title=Noise -metadata artist="Bench Band" "$work/noise.flac"
for ((i = 1; i <= streams; i++)); do
  mkdir -p "$work/music/Bench Band/Noise $i"
  ln "$work/noise.flac" "$work/music/Bench Band/Noise $i/01.flac"
done

port=18481
password=transcode-bench-password
export VOLUTRA_TRANSCODING_MAX_CONCURRENT=$streams
export VOLUTRA_CACHE_DIR=$work/cache
bench_start_server "$build/tamberlo" "$work" "$port" "$password" "$work/music"
server=$server_pid
salt=benchsalt
token=$(printf '%s%s' "$password" "$salt" | md5sum | cut -c1-32)
auth="v=1.16.1&c=bench&u=admin&t=$token&s=$salt"
curl -fs "http://127.0.0.1:$port/rest/startScan?$auth" >/dev/null
until grep -q '"library scan complete"' "$work/tamberlo.log"; do sleep 0.2; done
mapfile -t ids < <(curl -fs "http://127.0.0.1:$port/rest/search3?$auth&query=&songCount=$streams&artistCount=0&albumCount=0&f=xml" |
  grep -o '<song id="[^"]*"' | cut -d'"' -f2)
((${#ids[@]} == streams)) || { echo "expected $streams songs, found ${#ids[@]}" >&2; exit 1; }
stream_url() { echo "http://127.0.0.1:$port/rest/stream?$auth&id=$1&format=mp3&maxBitRate=${2:-128}${3:+&timeOffset=$3}"; }

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

# The direct run: the same ffmpeg command tamberlo runs, to files.
start=$(date +%s.%N)
fpids=()
for ((i = 0; i < streams; i++)); do
  ffmpeg -nostdin -hide_banner -loglevel error -i "file:$work/noise.flac" -map 0:a:0 \
    -map_metadata 0 -vn -c:a libmp3lame -b:a 128k -f mp3 "$work/direct.$i.mp3" &
  fpids+=($!)
done
wait "${fpids[@]}"
direct=$(elapsed "$start")

idle_kb=$(bench_rss_kb "$server")
bench_peak_rss_start "$server" "$work/peak"
start=$(date +%s.%N)
cpids=()
for ((i = 0; i < streams; i++)); do
  curl -fs -o "$work/streamed.$i.mp3" "$(stream_url "${ids[$i]}")" &
  cpids+=($!)
done
wait "${cpids[@]}"
through=$(elapsed "$start")
peak_kb=$(bench_peak_rss_stop)
for ((i = 0; i < streams; i++)); do
  got=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/streamed.$i.mp3")
  awk -v g="$got" -v s="$seconds" 'BEGIN { exit !(g > s - 1) }' ||
    { echo "stream $i lasted $got s of $seconds" >&2; exit 1; }
done

# Each try leaves after a second, so the transcode is never kept and the
# next try starts ffmpeg again.
ttfb() {
  local times=()
  for ((i = 0; i < 5; i++)); do
    times+=("$(curl -s -o /dev/null --max-time 1 -w '%{time_starttransfer}\n' "$1" || true)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 * 1000 } END { printf "%.0f", v[int((NR + 1) / 2)] }'
}
ttfb_whole=$(ttfb "$(stream_url "${ids[0]}" 96)")
ttfb_seek=$(ttfb "$(stream_url "${ids[0]}" 128 30)")

# ---- a kept transcode against nginx -----------------------------------------
kept_url=$(stream_url "${ids[0]}")
etag=$(curl -fs -D - -o "$work/kept.mp3" "$kept_url" | awk -F'"' 'tolower($1) ~ /^etag/ {print $2}')
[[ -n $etag ]] || { echo "the repeat was not served from the cache" >&2; exit 1; }
cmp -s "$work/cache/transcodes/$etag.mp3" "$work/kept.mp3" || { echo "kept file not found" >&2; exit 1; }
bench_start_nginx "$work"
cp "$work/kept.mp3" "$work/www/kept.mp3"
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/kept.mp3" && break
  sleep 0.05
done
rate() { wrk -t2 -c4 -d"${wrk_seconds}s" "$1" | awk '/^Requests\/sec/ {printf "%.1f", $2}'; }
ours=() theirs=()
for _ in 1 2; do
  ours+=("$(rate "$kept_url")")
  theirs+=("$(rate "http://127.0.0.1:$nginx_port/kept.mp3")")
done

audio=$((streams * seconds))
awk -v n="$streams" -v a="$audio" -v d="$direct" -v t="$through" -v idle="$idle_kb" \
  -v peak="$peak_kb" -v fw="$ttfb_whole" -v fs="$ttfb_seek" -v o="${ours[*]}" -v g="${theirs[*]}" \
  -v size="$(stat -c %s "$work/kept.mp3")" 'BEGIN {
  printf "%d transcodes of %d s to MP3 128k: direct %.1f s (%.0f audio s/s), through tamberlo %.1f s (%.0f audio s/s): %.2fx\n",
    n, a / n, d, a / d, t, a / t, d / t
  printf "tamberlo resident memory: %.1f MB before, %.1f MB at most during the streams\n", idle / 1024, peak / 1024
  printf "time to the first byte of a transcode (median of 5): whole %d ms, seek %d ms\n", fw, fs
  split(o, x, " "); split(g, y, " ")
  ours = (x[1] + x[2]) / 2; nginx = (y[1] + y[2]) / 2
  printf "kept transcode (%d bytes) again, wrk 4 connections: tamberlo %.1f req/s (%s), nginx %.1f req/s (%s): %.2fx nginx\n",
    size, ours, o, nginx, g, ours / nginx
}'
