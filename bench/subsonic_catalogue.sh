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
#   getAlbumList2?type=frequent|recent&size=50      a user's most and last played albums, with
#                                                   the user's fields (the aim: within 2 times)
#
# and the per-user fields (starred, userRating, playCount, played) on the two
# large answers, getAlbumList2 of 500 albums and search3 of 500 of each, as a
# user beside the same request made anonymously (the aim: within 1.3 times).
# Last, getArtists through the running server, as XML and as JSON, with and
# without "Accept-Encoding: gzip": the bytes sent and the time curl waits for
# them on loopback, and zlib's levels 1 and 6 on the same answers.
#
#   bench/subsonic_catalogue.sh [--rounds R] [--runs N] [--artists A] [--users U] [--query WORD]...
#                               [--search-only | --gzip-only]
#
# --search-only times only search3, once for each --query given (the first
# query is the one the full run uses); the library of 1,000,000 tracks is
# --artists 33334. --gzip-only runs only the compressed answers (with
# --artists 1000 a quick look).
#
# Albums are 3 per artist and tracks 10 per album. Each of the U users starred
# 5,000 tracks, 200 artists and 300 albums, rated 500 albums, and played
# 2,000 whole albums (20,000 tracks, 1 to 5 plays each, 50,000 plays in all,
# over the last year); the requests are the first user's. The handlers are
# called directly on the pool and encode JSON; psql only receives the rows.
# Times are medians of N runs after two warm-up runs, taken in R alternating
# rounds.
#
# Uses TAMBERLO_BENCH_DATABASE_URL when set (a database it may empty and fill;
# a library of the same sizes found there is reused); otherwise starts a
# throwaway PostgreSQL for the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/postgres.sh"
source "$root/bench/lib.sh"

rounds=3 runs=7 artists=10000 users=10 queries=() search_only=false gzip_only=false
while (($#)); do
  case $1 in
  --rounds) rounds=$2; shift 2 ;;
  --runs) runs=$2; shift 2 ;;
  --artists) artists=$2; shift 2 ;;
  --users) users=$2; shift 2 ;;
  --query) queries+=("$2"); shift 2 ;;
  --search-only) search_only=true; shift ;;
  --gzip-only) gzip_only=true; shift ;;
  *) echo "usage: $0 [--rounds R] [--runs N] [--artists A] [--users U] [--query WORD]... [--search-only | --gzip-only]" >&2; exit 2 ;;
  esac
done
((${#queries[@]})) || queries=(love)
for q in "${queries[@]}"; do
  [[ "$q" =~ ^[a-z]+$ ]] || { echo "--query takes lower-case letters only" >&2; exit 2; }
done
query=${queries[0]}
((users >= 1)) || { echo "--users takes at least 1" >&2; exit 2; }

pg_install_if_missing
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" bench_subsonic_catalogue bench_compress tamberlo
bench=$build/bench/bench_subsonic_catalogue
psql=$(_pg_bindir)/psql

tmp=$(mktemp -d /tmp/tamberlo-bench-cat.XXXXXX)
pgdir="" server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; }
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
  "SELECT (SELECT count(*) FROM artists) || ' ' || (SELECT count(*) FROM albums) || ' ' || (SELECT count(*) FROM tracks)
     || ' ' || (SELECT count(*) FROM artists WHERE name = 'Cabin Love 2')")
if [[ "$have" == "$artists $albums $tracks 1" ]]; then
  echo "reusing the filled library: $artists artists, $albums albums, $tracks tracks" >&2
else
  echo "filling: $artists artists, $albums albums, $tracks tracks" >&2
  # Identifiers are derived from the row number, so the three tables refer
  # to each other without lookups. One word in eight of every name or title
  # is a theme word such as "love"; three words in 26 hold "ab", so that a
  # two-letter search matches much, as it does in a real library.
  "$psql" -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null <<SQL
SET client_min_messages = warning;
TRUNCATE tracks, albums, artists CASCADE;
CREATE TEMP TABLE words AS SELECT ARRAY['amber','blue','cabin','delta','echo','fable','golden',
  'harbor','iron','jade','kite','lunar','maple','north','opal','pine','quartz','river','silver',
  'table','umber','velvet','willow','xenon','yellow','zephyr'] AS w,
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

# The users and what they keep, derived from row numbers like the library:
# track n is the (n % 10)th of album n / 10. A user plays whole albums, an
# even number of them (up to 2,000), each pair summing to 50 plays, with
# every album between 10 and 40 plays so that the most played list is not
# one long tie. Reused when the same users with the same plays are there.
played=$((albums < 2000 ? albums : 2000)) && played=$((played - played % 2))
want="$users $((users * played * 25))"
have=$("$psql" -X -q -t -A "$url" -c "SELECT (SELECT count(*) FROM users WHERE username LIKE 'bench-user-%')
  || ' ' || (SELECT coalesce(sum(play_count), 0) FROM track_annotations)")
if [[ "$have" == "$want" ]]; then
  echo "reusing the users: $users, each with $((played * 25)) plays" >&2
else
  echo "seeding: $users users, each with $((played * 25)) plays of $((played * 10)) tracks" >&2
  "$psql" -X -q -1 -v ON_ERROR_STOP=1 "$url" >/dev/null <<SQL
DELETE FROM users WHERE username LIKE 'bench-user-%';
TRUNCATE track_annotations, album_annotations, artist_annotations;
INSERT INTO users (id, username, username_folded, password_hash, api_token)
SELECT md5('user' || u)::uuid, 'bench-user-' || u, 'bench-user-' || u, '-', md5('bench-token' || u)
FROM generate_series(0, $users - 1) AS u;
CREATE TEMP TABLE tn (n integer PRIMARY KEY, id uuid NOT NULL, album_id uuid NOT NULL);
INSERT INTO tn
SELECT split_part(split_part(file_path, '/', 3), '.', 1)::integer, id, album_id FROM tracks;
-- Album j of user u is album (u * $albums / $users + j); its track t is
-- played 1 + (k + t) / 10 times, which sums to k + 10 over the album.
INSERT INTO track_annotations (user_id, track_id, album_id, play_count, last_played_at)
SELECT md5('user' || u)::uuid, tn.id, tn.album_id, 1 + (k + t) / 10,
  now() - ((n::bigint * 7919 + u * 104729) % 31536000) * interval '1 second'
FROM generate_series(0, $users - 1) AS u, generate_series(0, $played - 1) AS j,
  generate_series(0, 9) AS t,
  LATERAL (SELECT ((u * ($albums / $users) + j) % $albums) * 10 + t AS n,
                  15 + CASE WHEN j % 2 = 0 THEN 1 ELSE -1 END * ((j / 2 * 7) % 16) AS k) x
JOIN tn USING (n);
INSERT INTO track_annotations (user_id, track_id, album_id, starred_at)
SELECT DISTINCT md5('user' || u)::uuid, tn.id, tn.album_id,
  now() - ((n::bigint * 6007 + u * 7) % 31536000) * interval '1 second'
FROM generate_series(0, $users - 1) AS u, generate_series(0, 4999) AS j,
  LATERAL (SELECT (j::bigint * 59 + u * 7717) % $tracks AS n) x
JOIN tn USING (n)
ON CONFLICT (user_id, track_id) DO UPDATE SET starred_at = EXCLUDED.starred_at;
INSERT INTO album_annotations (user_id, album_id, starred_at, rating)
SELECT DISTINCT ON (1, 2) md5('user' || u)::uuid, md5('album' || ((j * 13 + u * 101) % $albums))::uuid,
  CASE WHEN j < 300 THEN now() - (j * 3571 % 31536000) * interval '1 second' END,
  CASE WHEN j >= 100 THEN 1 + (j * 7 + u) % 5 ELSE 0 END
FROM generate_series(0, $users - 1) AS u, generate_series(0, 599) AS j;
INSERT INTO artist_annotations (user_id, artist_id, starred_at)
SELECT DISTINCT ON (1, 2) md5('user' || u)::uuid, md5('artist' || ((j * 17 + u * 31) % $artists))::uuid,
  now() - (j * 4801 % 31536000) * interval '1 second'
FROM generate_series(0, $users - 1) AS u, generate_series(0, 199) AS j;
SQL
  "$psql" -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null <<SQL
VACUUM ANALYZE track_annotations;
VACUUM ANALYZE album_annotations;
VACUUM ANALYZE artist_annotations;
SQL
fi
user=bench-user-0 user_id=$("$psql" -X -q -t -A "$url" -c "SELECT md5('user0')::uuid")

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# getArtists through the server, XML and JSON, plain and with gzip in turns
# (two warm-up pairs first): bytes and curl's median time to the last byte,
# then zlib's levels 1 and 6 on the plain answers. The server runs on this
# database as the first user (its API key set here), with no music folders,
# so it neither scans nor watches anything.
compressed_answers() {
  local port=$((20000 + RANDOM % 20000)) key=bench-gzip-key format kind i bytes seconds
  "$psql" -X -q "$url" -c "UPDATE users SET api_token = encode(sha256('$key'::bytea), 'hex')
    WHERE username = '$user'" >/dev/null
  VOLUTRA_DATABASE_URL=$url VOLUTRA_SERVER_ADDRESS=127.0.0.1:$port \
    VOLUTRA_AUTH_SECRET_KEY_FILE=$tmp/secret.key VOLUTRA_LOG_FORMAT=json \
    "$build/tamberlo" >"$tmp/tamberlo.log" 2>&1 &
  server_pid=$!
  until curl -fs -o /dev/null "http://127.0.0.1:$port/healthz"; do
    kill -0 "$server_pid" 2>/dev/null || { tail -n 20 "$tmp/tamberlo.log" >&2; exit 1; }
    sleep 0.1
  done
  # fetch FORMAT KIND: one getArtists answer, plain or gzip, kept with its
  # headers; prints "bytes seconds".
  fetch() {
    local header=()
    [[ $2 == gzip ]] && header=(-H "Accept-Encoding: gzip")
    curl -fs "${header[@]}" -D "$tmp/$1.$2.head" -o "$tmp/$1.$2" -w '%{size_download} %{time_total}\n' \
      "http://127.0.0.1:$port/rest/getArtists?apiKey=$key&c=bench&v=1.16.1&f=$1"
  }
  echo "getArtists through the server, median of $runs requests each (curl on loopback):"
  printf '%-8s %12s %10s %8s %12s %8s %8s\n' format plain_bytes gzip_bytes bytes plain_ms gzip_ms time
  for format in xml json; do
    : >"$tmp/plain.times" && : >"$tmp/gzip.times"
    for ((i = 0; i < runs + 2; i++)); do
      for kind in plain gzip; do
        read -r bytes seconds < <(fetch "$format" "$kind")
        ((i < 2)) || echo "$seconds" >>"$tmp/$kind.times"
        echo "$bytes" >"$tmp/$kind.bytes"
      done
    done
    # What was timed must be the whole answer, compressed only when asked.
    grep -qi '^content-encoding: gzip' "$tmp/$format.gzip.head" &&
      ! grep -qi '^content-encoding' "$tmp/$format.plain.head" &&
      gunzip -c <"$tmp/$format.gzip" | cmp -s - "$tmp/$format.plain" &&
      head -c 300 "$tmp/$format.plain" | grep -q 'status.*ok' ||
      { echo "getArtists $format: not the same answer, compressed when asked" >&2; exit 1; }
    awk -v f="$format" -v pb="$(cat "$tmp/plain.bytes")" -v gb="$(cat "$tmp/gzip.bytes")" \
      -v pt="$(median <"$tmp/plain.times")" -v gt="$(median <"$tmp/gzip.times")" 'BEGIN {
      printf "%-8s %12d %10d %7.3fx %12.1f %8.1f %7.2fx\n", f, pb, gb, gb / pb, pt * 1000, gt * 1000, gt / pt
    }'
  done
  echo
  echo "zlib on the same answers, median of $runs (the server's level: kGzipLevel in src/http/compress.h):"
  printf '%-8s %6s %10s %8s %10s\n' format level gzip_bytes bytes ms
  "$build/bench/bench_compress" --runs "$runs" "$tmp/xml.plain" "$tmp/json.plain" |
    while read -r file level bytes packed ms _; do
      awk -v f="${file##*/}" -v l="$level" -v b="$bytes" -v p="$packed" -v t="$ms" 'BEGIN {
        sub(/\.plain$/, "", f); printf "%-8s %6d %10d %7.3fx %10.2f\n", f, l, p, p / b, t
      }'
    done
}
if $gzip_only; then
  compressed_answers
  exit 0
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
search_sql() { # LIMIT [QUERY]
  local query=${2:-$query}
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
# A user's 50 most played (or last played) albums in the list's order, with
# what the answer carries: the artist's name, the song count and the user's
# fields.
played_sql() { # ORDER
  cat <<SQL
SELECT top.id, top.title, ar.name, top.artist_id, top.created_at, top.release_date,
       (SELECT count(*) FROM tracks t WHERE t.album_id = top.id) AS song_count,
       aa.starred_at, coalesce(aa.rating, 0) AS rating, top.play_count, top.last_played_at
FROM (SELECT al.*, p.play_count, p.last_played_at
      FROM (SELECT ta.album_id, sum(ta.play_count) AS play_count,
                   max(ta.last_played_at) AS last_played_at
            FROM track_annotations ta
            WHERE ta.user_id = '$user_id' AND ta.play_count > 0
            GROUP BY ta.album_id) p
      JOIN albums al ON al.id = p.album_id
      ORDER BY p.$1 DESC, al.sort_title, al.id
      LIMIT 50) top
JOIN artists ar ON ar.id = top.artist_id
LEFT JOIN album_annotations aa ON aa.album_id = top.id AND aa.user_id = '$user_id'
ORDER BY top.$1 DESC, top.sort_title, top.id;
SQL
}
played_sql play_count >"$tmp/frequent.sql"
played_sql last_played_at >"$tmp/recent.sql"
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

# Each round times the handler and then its statement, so both see the same
# load on a shared machine; the ratio is the median of the rounds' ratios.
time_beside_statement() { # CASE QUERY LABEL
  : >"$tmp/ours" && : >"$tmp/theirs" && : >"$tmp/ratio"
  for ((r = 0; r < rounds; r++)); do
    read -r _ ours _ bytes _ < <("$bench" --url "$url" --runs "$runs" --query "$2" \
      --user "$user" --case "$1")
    theirs=$(psql_median "$tmp/$1.sql")
    echo "$ours" >>"$tmp/ours"
    echo "$theirs" >>"$tmp/theirs"
    awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }' >>"$tmp/ratio"
  done
  awk -v n="$3" -v a="$(median <"$tmp/ours")" -v b="$(median <"$tmp/theirs")" \
    -v q="$(median <"$tmp/ratio")" -v kb="$bytes" \
    'BEGIN { printf "%-16s %12.2f %12.2f %8.2f %10.1f\n", n, a, b, q, kb / 1024 }'
}
echo "timing: $rounds rounds of $runs runs each" >&2
printf '%-16s %12s %12s %8s %10s\n' endpoint tamberlo_ms single_sql_ms ratio answer_kb
if $search_only; then
  # Beside the ILIKE on names and titles that search3 ran before words
  # were matched across fields.
  for q in "${queries[@]}"; do
    search_sql 20 "$q" >"$tmp/search3.sql"
    time_beside_statement search3 "$q" "search3 $q"
  done
  exit 0
fi
for name in getArtists getAlbumList2 search3 search3_500 getRandomSongs frequent recent; do
  time_beside_statement "$name" "$query" "$name"
done

# The caller's fields: the same request as a user and anonymous, in turns.
echo
printf '%-16s %12s %12s %8s %10s %8s\n' endpoint user_ms anonymous_ms ratio answer_kb fields
for name in getAlbumList2 search3_500; do
  : >"$tmp/ours" && : >"$tmp/theirs" && : >"$tmp/ratio"
  for ((r = 0; r < rounds; r++)); do
    read -r _ anon _ _ _ < <("$bench" --url "$url" --runs "$runs" --query "$query" --case "$name")
    read -r _ ours _ bytes fields < <("$bench" --url "$url" --runs "$runs" --query "$query" \
      --user "$user" --case "${name}_user")
    echo "$ours" >>"$tmp/ours"
    echo "$anon" >>"$tmp/theirs"
    awk -v a="$ours" -v b="$anon" 'BEGIN { print a / b }' >>"$tmp/ratio"
  done
  awk -v n="$name" -v a="$(median <"$tmp/ours")" -v b="$(median <"$tmp/theirs")" \
    -v q="$(median <"$tmp/ratio")" -v kb="$bytes" -v f="$fields" \
    'BEGIN { printf "%-16s %12.2f %12.2f %8.2f %10.1f %8d\n", n, a, b, q, kb / 1024, f }'
done
echo

read -r _ statement _ _ _ < <("$bench" --url "$url" --runs "$runs" --user "$user" \
  --case getAlbumList2_fields)
read -r _ ours _ _ _ < <("$bench" --url "$url" --runs "$runs" --user "$user" --case getAlbumList2_user)
awk -v s="$statement" -v b="$ours" 'BEGIN {
  printf "getAlbumList2: the statement of its fields with decoding %.2f ms of %.2f ms\n", s, b
}'
for name in frequent recent; do
  read -r _ statement _ _ _ < <("$bench" --url "$url" --runs "$runs" --user "$user" \
    --case "${name}_statement")
  read -r _ ours _ _ fields < <("$bench" --url "$url" --runs "$runs" --user "$user" --case "$name")
  awk -v n="$name" -v s="$statement" -v b="$ours" -v f="$fields" 'BEGIN {
    printf "%s: its album statement with decoding %.2f ms of %.2f ms (%d per-user fields)\n", n, s, b, f
  }'
done
read -r _ statement _ _ _ < <("$bench" --url "$url" --runs "$runs" --case getArtists_statement)
read -r _ ours _ _ _ < <("$bench" --url "$url" --runs "$runs" --case getArtists)
read -r _ perrow _ _ _ < <("$bench" --url "$url" --runs "$runs" --case getArtists_per_row)
awk -v s="$statement" -v a="$perrow" -v b="$ours" 'BEGIN {
  printf "getArtists: its statement with decoding %.2f ms of %.2f ms\n", s, b
  printf "getArtists the plain way (one album listing per artist, statements only): %.2f ms (%.1fx)\n", a, a / b
}'

echo
compressed_answers
