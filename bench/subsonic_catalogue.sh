#!/usr/bin/env bash
# The Subsonic catalogue endpoints on a large synthetic library, each beside
# the one SQL statement that computes the same data (run by psql), in the same
# run on the same database:
#
#   getArtists                                      every artist with its album count
#   getAlbumList2?type=alphabeticalByArtist&size=500  500 albums with artist names and song counts
#   search3?query=WORD                              20 artists, albums and songs (and 500 of each)
#   getRandomSongs?size=50                          50 random songs, beside one indexed lookup
#                                                   of 50 tracks (the aim: within 3 times it)
#
#   bench/subsonic_catalogue.sh [--rounds R] [--runs N] [--artists A] [--query WORD]
#
# Albums are 3 per artist and tracks 10 per album. The handlers are called
# directly on the pool and encode JSON; psql only receives the rows. Times are
# medians of N runs after two warm-up runs, taken in R alternating rounds.
#
# Uses TAMBERLO_BENCH_DATABASE_URL when set (a database it may empty and fill;
# a library of the same sizes found there is reused); otherwise starts a
# throwaway PostgreSQL for the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"

rounds=3 runs=7 artists=10000 query=love
while (($#)); do
  case $1 in
  --rounds) rounds=$2; shift 2 ;;
  --runs) runs=$2; shift 2 ;;
  --artists) artists=$2; shift 2 ;;
  --query) query=$2; shift 2 ;;
  *) echo "usage: $0 [--rounds R] [--runs N] [--artists A] [--query WORD]" >&2; exit 2 ;;
  esac
done
[[ "$query" =~ ^[a-z]+$ ]] || { echo "--query takes lower-case letters only" >&2; exit 2; }

pg_install_if_missing
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" bench_subsonic_catalogue
bench=$build/bench/bench_subsonic_catalogue
psql=$(_pg_bindir)/psql

tmp=$(mktemp -d /tmp/tamberlo-bench-cat.XXXXXX)
pgdir=""
cleanup() {
  [[ -n "$pgdir" ]] && { pg_stop "$pgdir" || true; rm -rf "$pgdir"; }
  rm -rf "$tmp"
}
trap cleanup EXIT

url=${TAMBERLO_BENCH_DATABASE_URL:-}
if [[ -z "$url" ]]; then
  pgdir=$(mktemp -d /tmp/tamberlo-bench-pg.XXXXXX)
  pg_start_throwaway "$pgdir"
  "$psql" -X -q "$TAMBERLO_TEST_DATABASE_URL" -c "CREATE DATABASE tamberlo_bench"
  url=${TAMBERLO_TEST_DATABASE_URL/\/tamberlo_test/\/tamberlo_bench}
fi
"$bench" --url "$url" --migrate-only

albums=$((artists * 3)) tracks=$((artists * 30))
have=$("$psql" -X -q -t -A "$url" -c \
  "SELECT (SELECT count(*) FROM artists) || ' ' || (SELECT count(*) FROM albums) || ' ' || (SELECT count(*) FROM tracks)")
if [[ "$have" == "$artists $albums $tracks" ]]; then
  echo "reusing the filled library: $artists artists, $albums albums, $tracks tracks" >&2
else
  echo "filling: $artists artists, $albums albums, $tracks tracks" >&2
  # Identifiers are derived from the row number, so the three tables refer
  # to each other without lookups. One word in eight of every name or title
  # is a theme word such as "love".
  "$psql" -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null <<SQL
TRUNCATE tracks, albums, artists;
CREATE TEMP TABLE words AS SELECT ARRAY['amber','blue','crimson','delta','echo','frost','golden',
  'harbor','iron','jade','kite','lunar','maple','north','opal','pine','quartz','river','silver',
  'tidal','umber','velvet','willow','xenon','yellow','zephyr'] AS w,
  ARRAY['love','night','road','heart','dream','fire','rain','light'] AS t;
INSERT INTO artists (id, name, sort_name, updated_at)
SELECT md5('artist' || n)::uuid, nm, nm, now() - n * interval '1 second'
FROM words, generate_series(0, $artists - 1) AS n,
  LATERAL (SELECT CASE WHEN n % 50 = 0 THEN n || ' ' ELSE '' END
                  || initcap(w[1 + n % 26]) || ' ' || initcap(t[1 + (n / 26) % 8]) || ' ' || n AS nm) x;
INSERT INTO albums (id, title, sort_title, artist_id, release_date, created_at)
SELECT md5('album' || n)::uuid, ti, ti, md5('artist' || (n % $artists))::uuid,
  CASE WHEN n % 5 = 0 THEN NULL ELSE date '1960-01-01' + (n % 20000) END,
  now() - n * interval '1 minute'
FROM words, generate_series(0, $albums - 1) AS n,
  LATERAL (SELECT initcap(t[1 + (n * 3 + 1) % 8]) || ' ' || w[1 + (n / 7) % 26] || ' ' || n AS ti) x;
INSERT INTO tracks (title, album_id, artist_id, track_number, disc_number, duration_ms, file_path,
  file_size, file_format, bitrate, genre)
SELECT initcap(t[1 + n % 8]) || ' ' || w[1 + (n / 11) % 26] || ' ' || n,
  md5('album' || (n / 10))::uuid, md5('artist' || ((n / 10) % $artists))::uuid,
  1 + n % 10, 1, 120000 + (n::bigint * 7919) % 300000, '/music/' || n || '.flac',
  20000000 + n, 'flac', 900, (ARRAY['Rock','Jazz','Pop','Folk'])[1 + n % 4]
FROM words, generate_series(0, $tracks - 1) AS n;
VACUUM ANALYZE artists;
VACUUM ANALYZE albums;
VACUUM ANALYZE tracks;
SQL
fi

# The single statements: the same rows and values each answer is made of.
cat >"$tmp/getArtists.sql" <<'SQL'
SELECT ar.id, ar.name, ar.sort_name, ar.updated_at, coalesce(c.n, 0) AS album_count
FROM artists ar
LEFT JOIN (SELECT artist_id, count(*) AS n FROM albums GROUP BY artist_id) c ON c.artist_id = ar.id
ORDER BY ar.sort_name;
SQL
cat >"$tmp/getAlbumList2.sql" <<'SQL'
SELECT al.id, al.title, ar.name, al.artist_id, al.created_at, al.release_date,
       (SELECT count(*) FROM tracks t WHERE t.album_id = al.id) AS song_count
FROM albums al JOIN artists ar ON ar.id = al.artist_id
ORDER BY ar.sort_name, al.sort_title
LIMIT 500 OFFSET 0;
SQL
search_sql() { # LIMIT
  cat <<SQL
WITH a AS (
  SELECT ar.id, ar.name, (SELECT count(*) FROM albums al WHERE al.artist_id = ar.id) AS album_count
  FROM (SELECT * FROM artists WHERE name ILIKE '%$query%' ORDER BY sort_name LIMIT $1) ar),
b AS (
  SELECT al.id, al.title, ar.name AS artist, al.artist_id, al.created_at, al.release_date,
         (SELECT count(*) FROM tracks t WHERE t.album_id = al.id) AS song_count
  FROM (SELECT * FROM albums WHERE title ILIKE '%$query%' ORDER BY sort_title LIMIT $1) al
  JOIN artists ar ON ar.id = al.artist_id),
s AS (
  SELECT t.*, al.title AS album, ar.name AS artist
  FROM (SELECT * FROM tracks WHERE title ILIKE '%$query%' ORDER BY title LIMIT $1) t
  JOIN albums al ON al.id = t.album_id JOIN artists ar ON ar.id = t.artist_id)
SELECT 'artist', to_jsonb(a) FROM a
UNION ALL SELECT 'album', to_jsonb(b) FROM b
UNION ALL SELECT 'song', to_jsonb(s) FROM s;
SQL
}
search_sql 20 >"$tmp/search3.sql"
search_sql 500 >"$tmp/search3_500.sql"
# A single indexed lookup of 50 tracks with their album and artist names,
# the same data a getRandomSongs?size=50 answer carries.
cat >"$tmp/getRandomSongs.sql" <<'SQL'
SELECT t.*, al.title AS album, ar.name AS artist
FROM (SELECT * FROM tracks WHERE id >= (SELECT gen_random_uuid()) ORDER BY id LIMIT 50) t
JOIN albums al ON al.id = t.album_id JOIN artists ar ON ar.id = t.artist_id;
SQL

# Median of psql's own timing (send to last row received) over the runs.
psql_median() {
  local file=$1
  {
    echo '\timing on'
    for ((i = 0; i < runs + 2; i++)); do cat "$file"; done
  } >"$tmp/run.sql"
  "$psql" -X -q -o /dev/null "$url" -f "$tmp/run.sql" |
    sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n +3 | median
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Each round times the handler and then its statement, so both see the same
# load on a shared machine; the ratio is the median of the rounds' ratios.
echo "timing: $rounds rounds of $runs runs each" >&2
printf '%-16s %12s %12s %8s %10s\n' endpoint tamberlo_ms single_sql_ms ratio answer_kb
for name in getArtists getAlbumList2 search3 search3_500 getRandomSongs; do
  : >"$tmp/ours" && : >"$tmp/theirs" && : >"$tmp/ratio"
  for ((r = 0; r < rounds; r++)); do
    read -r _ ours _ bytes < <("$bench" --url "$url" --runs "$runs" --query "$query" --case "$name")
    theirs=$(psql_median "$tmp/$name.sql")
    echo "$ours" >>"$tmp/ours"
    echo "$theirs" >>"$tmp/theirs"
    awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }' >>"$tmp/ratio"
  done
  awk -v n="$name" -v a="$(median <"$tmp/ours")" -v b="$(median <"$tmp/theirs")" \
    -v q="$(median <"$tmp/ratio")" -v kb="$bytes" \
    'BEGIN { printf "%-16s %12.2f %12.2f %8.2f %10.1f\n", n, a, b, q, kb / 1024 }'
done

read -r _ statement _ _ < <("$bench" --url "$url" --runs "$runs" --case getArtists_statement)
read -r _ ours _ _ < <("$bench" --url "$url" --runs "$runs" --case getArtists)
read -r _ perrow _ _ < <("$bench" --url "$url" --runs "$runs" --case getArtists_per_row)
awk -v s="$statement" -v a="$perrow" -v b="$ours" 'BEGIN {
  printf "getArtists: its statement with decoding %.2f ms of %.2f ms\n", s, b
  printf "getArtists the plain way (one album listing per artist, statements only): %.2f ms (%.1fx)\n", a, a / b
}'
