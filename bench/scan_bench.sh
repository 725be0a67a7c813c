#!/usr/bin/env bash
# Library scan throughput: first scan and re-scan of a generated library,
# beside the time to read the same files' tags with no database (the bound)
# and the time ffprobe would take once per file.
#
#   bench/scan_bench.sh [--files N] [--probe-sample N] [--against COMMIT [--pairs N]]
#
# With --against, the first scan is also timed for the scanner of COMMIT
# (built in a git worktree under /tmp): the two run in turn on the same
# files, N pairs (default 8), each on a new database, and the median of the
# pairs' speed ratios is printed.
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

files=2000 sample=200 against="" pairs=8
while (($#)); do
  case $1 in
  --files) files=$2; shift 2 ;;
  --probe-sample) sample=$2; shift 2 ;;
  --against) against=$2; shift 2 ;;
  --pairs) pairs=$2; shift 2 ;;
  *) echo "usage: $0 [--files N] [--probe-sample N] [--against COMMIT [--pairs N]]" >&2; exit 2 ;;
  esac
done

pg_install_if_missing
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" bench_scan
bench=$build/bench/bench_scan

work=$(mktemp -d /tmp/tamberlo-scan-bench.XXXXXX)
pgdir="" baseline=""
cleanup() {
  [[ -n "$pgdir" ]] && { pg_stop "$pgdir" || true; rm -rf "$pgdir"; }
  [[ -n "$baseline" ]] && git -C "$root" worktree remove --force "$baseline" >/dev/null 2>&1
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
[[ -z "$against" ]] && exit 0

# The paired comparison needs databases of its own: a throwaway server.
if [[ -z "$pgdir" ]]; then
  pgdir=$(mktemp -d /tmp/tamberlo-bench-pg.XXXXXX)
  pg_start_throwaway "$pgdir" >/dev/null
fi
baseline=$(mktemp -d /tmp/tamberlo-scan-baseline.XXXXXX)
rmdir "$baseline"
git -C "$root" worktree add --detach "$baseline" "$against" >/dev/null
(root=$baseline && bench_build "$baseline/build" bench_scan)
psql=$(_pg_bindir)/psql
admin=${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test\?/\/postgres?}
first_scan() { # BENCH DATABASE: seconds of the first scan on a new database
  "$psql" -X -q "$admin" -c "CREATE DATABASE $2"
  "$1" run --url "${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test\?/\/$2?}" --dir "$work/library" \
    --probe-sample 1 2>/dev/null | awk '/^first scan/ {print $(NF-1)}'
  "$psql" -X -q "$admin" -c "DROP DATABASE $2"
}
ratios=()
for ((i = 1; i <= pairs; i++)); do
  old=$(first_scan "$baseline/build/bench/bench_scan" "old$i")
  new=$(first_scan "$bench" "new$i")
  ratios+=("$(awk -v o="$old" -v n="$new" 'BEGIN {printf "%.3f", o / n}')")
  echo "pair $i: first scan $new s, $against $old s" >&2
done
printf '%s\n' "${ratios[@]}" | sort -n | awk -v c="$against" -v n="$files" '
  { r[NR] = $1 }
  END {
    m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "first scan of %d files, speed against %s: median %.2fx (%.2f-%.2fx over %d pairs)\n", n, c, m, r[1], r[NR], NR
  }'
