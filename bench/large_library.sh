#!/usr/bin/env bash
# A collector's library end to end, through the running server: the first
# scan of FILES real audio files, the re-scan of the unchanged library, the
# server's resident memory while it scans (aim: under 150 MB), and how long
# a new album copied into the watched folder takes to answer in
# getAlbumList2?type=newest (aim: under 5 s).
#
#   bench/large_library.sh [--files N] [--rounds R]
#
# The library (default 100,000 files) is made of four 1 s seed tones (mp3,
# flac, ogg, m4a) copied into artist/album folders and retagged in place; a
# tenth of the albums are compilations of several artists. Scans are started
# with startScan and timed by the server's own "library scan complete"
# record. Starts a throwaway PostgreSQL and the server for the run; needs a
# few GB of disk under /tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}"
pg_install_if_missing

files=100000 rounds=3
while (($#)); do
  case $1 in
  --files) files=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  *) echo "usage: $0 [--files N] [--rounds R]" >&2; exit 2 ;;
  esac
done

build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" bench_scan tamberlo

work=$(mktemp -d /tmp/tamberlo-large-bench.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making $files files..." >&2
bench_library "$build/bench/bench_scan" "$work" "$files" 1 --compilation-every 10
bench_make_albums "$work" "$rounds" 10
sync
echo "library: $(du -sh "$work/library" | cut -f1) in $(find "$work/library" -type d | wc -l) folders" >&2

port=18477
password=large-bench-password
log=$work/tamberlo.log
bench_start_server "$build/tamberlo" "$work" "$port" "$password" "$work/library"
server=$server_pid

salt=benchsalt
token=$(printf '%s%s' "$password" "$salt" | md5sum | cut -c1-32)
rest() { curl -fs "http://127.0.0.1:$port/rest/$1?f=json&v=1.16.1&c=bench&u=admin&t=$token&s=$salt${2:-}"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }

# Starts a scan, waits for its "library scan complete" record (the Nth), and
# prints that record's duration in ms.
scan() {
  local nth=$1
  rest startScan >/dev/null
  until (($(grep -c '"library scan complete"' "$log" || true) >= nth)); do sleep 0.2; done
  grep '"library scan complete"' "$log" | sed -n "${nth}p" |
    sed -E 's/.*"duration_ms":([0-9]+).*/\1/'
}

idle_kb=$(rss_kb)
first_ms=$(scan 1)
# The high-water mark catches a peak between two samples.
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$server/status")
record=$(grep '"library scan complete"' "$log" | sed -n 1p)
added=$(sed -E 's/.*"added":([0-9]+).*/\1/' <<<"$record")
errored=$(sed -E 's/.*"errored":([0-9]+).*/\1/' <<<"$record")
((added == files && errored == 0)) || { echo "first scan: $record" >&2; exit 1; }

rescans=()
for n in 2 3 4; do rescans+=($(scan "$n")); done
rescan_ms=$(printf '%s\n' "${rescans[@]}" | sort -n | sed -n 2p)

albums=$("$(_pg_bindir)/psql" -X -A -t "$TAMBERLO_TEST_DATABASE_URL" \
  -c "SELECT count(*) || ' albums (' || count(*) FILTER (WHERE compilation) || ' compilations), ' || (SELECT count(*) FROM artists) || ' artists' FROM albums")

now_ms() { echo $(($(date +%s%N) / 1000000)); }
newest="&type=newest&size=1"
times=()
for ((r = 1; r <= rounds; r++)); do
  start=$(now_ms)
  cp -r "$work/albums/Latency $r" "$work/library/"
  until rest getAlbumList2 "$newest" | grep -q "\"name\":\"Latency $r\".*\"songCount\":10\|\"songCount\":10.*\"name\":\"Latency $r\""; do
    if (($(now_ms) - start > 60000)); then
      echo "round $r: album not in the catalogue after 60 s" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.05
  done
  times+=($(($(now_ms) - start)))
done
watch_ms=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")

printf 'library: %d files, %s\n' "$files" "$albums"
awk -v f="$first_ms" -v r="$rescan_ms" -v n="$files" 'BEGIN {
  printf "first scan: %.1f s (%d files/s)\n", f / 1000, n * 1000 / f
  printf "re-scan, nothing changed: %d ms (median of 3; %.0fx faster than the first scan)\n", r, f / r
}'
printf 'server resident memory: %d MB idle before the scan, %d MB at most during it (aim < 150 MB)\n' \
  $((idle_kb / 1024)) $((peak_kb / 1024))
printf 'new album of 10 files copied into the watched library -> in getAlbumList2?type=newest: median %d ms of %d rounds (%s; aim < 5000 ms)\n' \
  "$watch_ms" "$rounds" "$(IFS=,; echo "${times[*]}")"
