#!/usr/bin/env bash
# Library scan throughput: first scan and re-scan of a generated library,
# beside the time to read the same files' tags with no database (the bound)
# and the time ffprobe would take once per file.
#
#   bench/scan_bench.sh [--files N] [--probe-sample N]
#
# Four seed files (mp3, flac, ogg, m4a; 30 s tones) are made with ffmpeg, then
# copied N times and retagged in place through TagLib. Uses
# TAMBERLO_BENCH_DATABASE_URL when set (a database it may fill with rows);
# otherwise starts a throwaway PostgreSQL for the run. Files are read from the
# page cache (they were just written).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"

files=2000 sample=200
while (($#)); do
  case $1 in
  --files) files=$2; shift 2 ;;
  --probe-sample) sample=$2; shift 2 ;;
  *) echo "usage: $0 [--files N] [--probe-sample N]" >&2; exit 2 ;;
  esac
done

pg_install_if_missing
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" bench_scan
bench=$build/bench/bench_scan

work=$(mktemp -d /tmp/tamberlo-scan-bench.XXXXXX)
pgdir=""
cleanup() {
  [[ -n "$pgdir" ]] && { pg_stop "$pgdir" || true; rm -rf "$pgdir"; }
  rm -rf "$work"
}
trap cleanup EXIT

bench_library "$bench" "$work" "$files" 30

url=${TAMBERLO_BENCH_DATABASE_URL:-}
if [[ -z "$url" ]]; then
  pgdir=$(mktemp -d /tmp/tamberlo-bench-pg.XXXXXX)
  pg_start_throwaway "$pgdir"
  url=$TAMBERLO_TEST_DATABASE_URL
fi
"$bench" run --url "$url" --dir "$work/library" --probe-sample "$sample"
