#!/usr/bin/env bash
# Single-row indexed lookups: Tracks::byID through the tamberlo pool against
# pgbench running the same statement, on the same database, with the same
# number of clients, one after the other in the same run.
#
#   bench/db_lookup.sh [--clients N] [--seconds S] [--rows R]
#
# Uses TAMBERLO_BENCH_DATABASE_URL when set (a database it may fill with
# tracks); otherwise starts a throwaway PostgreSQL for the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"

clients=4 seconds=10 rows=10000
while (($#)); do
  case $1 in
  --clients) clients=$2; shift 2 ;;
  --seconds) seconds=$2; shift 2 ;;
  --rows) rows=$2; shift 2 ;;
  *) echo "usage: $0 [--clients N] [--seconds S] [--rows R]" >&2; exit 2 ;;
  esac
done

pg_install_if_missing
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
# Only the store is needed: leave the other packages (and their benchmarks) out.
bench_build "$build" bench_db_lookup
bench=$build/bench/bench_db_lookup

url=${TAMBERLO_BENCH_DATABASE_URL:-}
if [[ -z "$url" ]]; then
  pgdir=$(mktemp -d /tmp/tamberlo-bench-pg.XXXXXX)
  cleanup() { pg_stop "$pgdir" || true; rm -rf "$pgdir"; }
  trap cleanup EXIT
  pg_start_throwaway "$pgdir"
  psql -X -q "$TAMBERLO_TEST_DATABASE_URL" -c "CREATE DATABASE tamberlo_bench"
  url=${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test/\/tamberlo_bench}
fi

"$bench" --url "$url" --rows "$rows" --setup-only

script=$(mktemp /tmp/tamberlo-bench.XXXXXX.sql)
trap 'rm -f "$script"; declare -F cleanup >/dev/null && cleanup' EXIT
# The statement of Tracks::byID; the id is built from the same number the
# C++ side encodes into its uuid.
cat >"$script" <<'SQL'
\set n random(1, :rows)
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks WHERE id = lpad(to_hex(:n::bigint), 32, '0')::uuid;
SQL

echo "track by id, $rows tracks, $clients clients, ${seconds}s each" >&2
ours=$("$bench" --url "$url" --clients "$clients" --seconds "$seconds" --rows "$rows")
echo "tamberlo: $ours"
theirs=$("$(_pg_bindir)/pgbench" -n -M extended -c "$clients" -j "$clients" -T "$seconds" -D rows="$rows" \
  -f "$script" "$url" 2>/dev/null)
pg_tps=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' <<<"$theirs")
echo "pgbench:  clients=$clients seconds=$seconds rate=$pg_tps"
our_rate=${ours##*rate=}
awk -v a="$our_rate" -v b="$pg_tps" 'BEGIN { printf "ratio tamberlo/pgbench = %.2f\n", a / b }'
