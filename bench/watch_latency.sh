#!/usr/bin/env bash
# How long a new album copied into a watched music folder takes to reach the
# catalogue: from the start of the copy to getAlbumList2?type=newest naming it
# with all its songs. The watcher waits for changes to settle (3 s) before it
# scans, so that wait is most of the figure; the aim is under 5 s.
#
#   bench/watch_latency.sh [--rounds R] [--files N]
#
# Each round copies a new album of N tagged 2 s tones (cp -r of a folder made
# beforehand with ffmpeg) into the running server's only music folder. Starts
# a throwaway PostgreSQL and the server for the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}"
pg_install_if_missing

rounds=5 files=10
while (($#)); do
  case $1 in
  --rounds) rounds=$2; shift 2 ;;
  --files) files=$2; shift 2 ;;
  *) echo "usage: $0 [--rounds R] [--files N]" >&2; exit 2 ;;
  esac
done

build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo

work=$(mktemp -d /tmp/tamberlo-watch-bench.XXXXXX)
chmod 755 "$work" # the database runs as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

# The albums, made before the server starts so that making them is not timed.
bench_make_albums "$work" "$rounds" "$files"
mkdir -p "$work/music"
sync

port=18476
password=watch-bench-password
bench_start_server "$build/tamberlo" "$work" "$port" "$password" "$work/music"

salt=benchsalt
token=$(printf '%s%s' "$password" "$salt" | md5sum | cut -c1-32)
newest="http://127.0.0.1:$port/rest/getAlbumList2?type=newest&size=1&f=json&v=1.16.1&c=bench&u=admin&t=$token&s=$salt"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
times=()
for ((r = 1; r <= rounds; r++)); do
  start=$(now_ms)
  cp -r "$work/albums/Latency $r" "$work/music/"
  until curl -fs "$newest" | grep -q "\"name\":\"Latency $r\".*\"songCount\":$files\|\"songCount\":$files.*\"name\":\"Latency $r\""; do
    if (($(now_ms) - start > 60000)); then
      echo "round $r: album not in the catalogue after 60 s" >&2
      tail -n 20 "$work/tamberlo.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  times+=($(($(now_ms) - start)))
  echo "round $r: $files files, copy start to catalogue: ${times[-1]} ms" >&2
done
printf '%s\n' "${times[@]}" | sort -n | awk -v files="$files" '
  { t[NR] = $1 }
  END {
    m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
    printf "new album of %d files copied -> in getAlbumList2?type=newest: median %d ms (min %d, max %d, %d rounds; aim < 5000 ms)\n", files, m, t[1], t[NR], NR;
  }'
scans=$(grep -c '"library scan complete"' "$work/tamberlo.log" || true)
echo "scans run: $scans for $rounds albums"
