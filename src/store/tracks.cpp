#include "store/decode.h"
#include "store/store.h"

#include <array>
#include <cstdio>

namespace tamberlo::store {

namespace {

using detail::many;
using detail::one;

constexpr std::string_view kTrackColumns =
    "id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, "
    "file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, "
    "track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, "
    "replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, "
    "replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture";

constexpr std::string_view kTrackByID = R"sql(-- name: TrackByID :one
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture FROM tracks
WHERE id = $1
)sql";

constexpr std::string_view kTrackByPath = R"sql(-- name: TrackByPath :one
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture FROM tracks
WHERE file_path = $1
)sql";

constexpr std::string_view kTracksByIDs = R"sql(-- name: TracksByIDs :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture FROM tracks
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kTracksByAlbum = R"sql(-- name: TracksByAlbum :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture FROM tracks
WHERE album_id = $1
ORDER BY disc_number NULLS LAST, track_number NULLS LAST
)sql";

// Everything, a page at a time, read in the order of the index on the
// titles' first 500 characters.
constexpr std::string_view kSearchTracks = R"sql(-- name: SearchTracks :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture FROM tracks
WHERE title ILIKE '%' || $1 || '%'
ORDER BY left(title COLLATE name_order, 500), title COLLATE name_order, id
LIMIT $2 OFFSET $3
)sql";

// Every word of the search in the song's title, artist, album or album
// artist, best answers first.
constexpr std::string_view kMatchTracks = "-- name: MatchTracks :many\n" RANKED_SEARCH(
    "id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, "
    "file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, "
    "track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, "
    "replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, "
    "replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture",
    "tracks", "search_name", "title COLLATE name_order");

constexpr std::string_view kCountTracksMatchingWords = R"sql(-- name: CountTracksMatchingWords :one
SELECT count(*) FROM tracks
)sql" SEARCH_TEXT_MATCHES;

constexpr std::string_view kOneFilePerAlbumOfArtist = R"sql(-- name: OneFilePerAlbumOfArtist :many
SELECT DISTINCT ON (t.album_id) t.file_path
FROM tracks t JOIN albums a ON a.id = t.album_id
WHERE a.artist_id = $1
ORDER BY t.album_id, t.file_path
LIMIT $2
)sql";

// OneFilePerAlbumOfArtist for each of several artists.
constexpr std::string_view kOneFilePerAlbumOfArtists = R"sql(-- name: OneFilePerAlbumOfArtists :many
SELECT a.id, f.file_path
FROM unnest($1::uuid[]) AS a(id)
CROSS JOIN LATERAL (
  SELECT DISTINCT ON (t.album_id) t.file_path
  FROM tracks t JOIN albums al ON al.id = t.album_id
  WHERE al.artist_id = a.id
  ORDER BY t.album_id, t.file_path
  LIMIT $2
) f
ORDER BY a.id
)sql";

constexpr std::string_view kPictureFileOfAlbum = R"sql(-- name: PictureFileOfAlbum :one
SELECT file_path FROM tracks
WHERE album_id = $1 AND has_picture
ORDER BY disc_number NULLS LAST, track_number NULLS LAST, file_path
LIMIT 1
)sql";

constexpr std::string_view kTracksByTitleAndArtist = R"sql(-- name: TracksByTitleAndArtist :many
SELECT )sql" TRACK_COLUMNS_OF_T R"sql( FROM tracks t
JOIN artists a ON a.id = t.artist_id
WHERE lower(t.title) = lower($1)
  AND ($2::text IS NULL OR lower(coalesce(nullif(t.artist_display, ''), a.name)) = lower($2::text))
ORDER BY t.added_at, t.id
LIMIT $3
)sql";

// One random starting identifier; the window runs up from it and, when the
// end of the table comes first, on from the lowest identifier. Both halves
// are range scans of the primary key that stop after $2 matching rows, and
// only the window (never the table) is put in random order. The genre is
// any of a track's genres (the planner hashes a small genre's links once,
// and looks a large one up row by row); the year test looks the album up
// only when a year bound is given.
constexpr std::string_view kRandomTracks = R"sql(-- name: RandomTracks :many
WITH start AS (SELECT gen_random_uuid() AS id),
after AS MATERIALIZED (
  SELECT t.id, t.title, t.album_id, t.artist_id, t.track_number, t.disc_number, t.duration_ms, t.file_path, t.file_size, t.file_format, t.bitrate, t.mbid, t.genre, t.added_at, t.updated_at, t.artist_display, t.sort_title, t.track_total, t.disc_total, t.disc_subtitle, t.release_track_mbid, t.isrc, t.bpm, t.comment, t.replay_gain_track_gain, t.replay_gain_track_peak, t.replay_gain_album_gain, t.replay_gain_album_peak, t.sample_rate, t.bit_depth, t.channels, t.content_type, t.has_picture
  FROM tracks t
  WHERE t.id >= (SELECT id FROM start)
    AND ($3::text IS NULL OR EXISTS (
      SELECT 1 FROM track_genres l JOIN genres g ON g.id = l.genre_id
      WHERE l.track_id = t.id AND g.name = $3::text))
    AND (($4::int IS NULL AND $5::int IS NULL) OR EXISTS (
      SELECT 1 FROM albums a WHERE a.id = t.album_id
        AND extract(year FROM a.release_date) BETWEEN SYMMETRIC coalesce($4::int, -2147483648) AND coalesce($5::int, 2147483647)))
  ORDER BY t.id
  LIMIT $2),
before AS (
  SELECT t.id, t.title, t.album_id, t.artist_id, t.track_number, t.disc_number, t.duration_ms, t.file_path, t.file_size, t.file_format, t.bitrate, t.mbid, t.genre, t.added_at, t.updated_at, t.artist_display, t.sort_title, t.track_total, t.disc_total, t.disc_subtitle, t.release_track_mbid, t.isrc, t.bpm, t.comment, t.replay_gain_track_gain, t.replay_gain_track_peak, t.replay_gain_album_gain, t.replay_gain_album_peak, t.sample_rate, t.bit_depth, t.channels, t.content_type, t.has_picture
  FROM tracks t
  WHERE t.id < (SELECT id FROM start)
    AND ($3::text IS NULL OR EXISTS (
      SELECT 1 FROM track_genres l JOIN genres g ON g.id = l.genre_id
      WHERE l.track_id = t.id AND g.name = $3::text))
    AND (($4::int IS NULL AND $5::int IS NULL) OR EXISTS (
      SELECT 1 FROM albums a WHERE a.id = t.album_id
        AND extract(year FROM a.release_date) BETWEEN SYMMETRIC coalesce($4::int, -2147483648) AND coalesce($5::int, 2147483647)))
  ORDER BY t.id
  LIMIT greatest($2 - (SELECT count(*) FROM after), 0))
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture
FROM (SELECT * FROM after UNION ALL SELECT * FROM before) AS candidates
ORDER BY random()
LIMIT $1
)sql";

constexpr std::string_view kCountTracksByAlbum = R"sql(-- name: CountTracksByAlbum :one
SELECT count(*) FROM tracks
WHERE album_id = $1
)sql";

// Each track's duration rounded to whole seconds before the sum (halves
// up), as a song record shows it; bigint so that no sum overflows.
constexpr std::string_view kCountTracksByAlbums = R"sql(-- name: CountTracksByAlbums :many
SELECT album_id, count(*), coalesce(sum((duration_ms::bigint + 500) / 1000), 0)::bigint
FROM tracks
WHERE album_id = ANY($1::uuid[])
GROUP BY album_id
ORDER BY album_id
)sql";

constexpr std::string_view kCountTracksMatching = R"sql(-- name: CountTracksMatching :one
SELECT count(*) FROM tracks
WHERE title ILIKE '%' || $1::text || '%'
)sql";

constexpr std::string_view kTracksByGenre = R"sql(-- name: TracksByGenre :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at, artist_display, sort_title, track_total, disc_total, disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, bit_depth, channels, content_type, has_picture FROM tracks
WHERE id IN (SELECT l.track_id FROM track_genres l JOIN genres g ON g.id = l.genre_id WHERE g.name = $1)
ORDER BY album_id, disc_number NULLS LAST, track_number NULLS LAST, id
LIMIT $2 OFFSET $3
)sql";

// sum(bigint) is numeric: cast back, a catalogue is far from 2^63 bytes.
constexpr std::string_view kCatalogueTotals = R"sql(-- name: CatalogueTotals :one
SELECT (SELECT count(*) FROM artists), (SELECT count(*) FROM albums), count(*),
       coalesce(sum(duration_ms), 0)::bigint, coalesce(sum(file_size), 0)::bigint
FROM tracks
)sql";

constexpr std::string_view kGenresWithCounts = R"sql(-- name: GenresWithCounts :many
SELECT g.name, count(DISTINCT t.id) AS song_count, count(DISTINCT t.album_id) AS album_count
FROM genres g
JOIN track_genres l ON l.genre_id = g.id
JOIN tracks t ON t.id = l.track_id
WHERE btrim(g.name) <> ''
GROUP BY g.name
ORDER BY g.name
)sql";

// The columns every upsert writes, in the order of a row's arguments.
constexpr std::string_view kTrackWriteColumns =
    "title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, "
    "file_format, bitrate, mbid, genre, artist_display, sort_title, track_total, disc_total, "
    "disc_subtitle, release_track_mbid, isrc, bpm, comment, replay_gain_track_gain, "
    "replay_gain_track_peak, replay_gain_album_gain, replay_gain_album_peak, sample_rate, "
    "bit_depth, channels, content_type, lyrics, has_picture";
constexpr int kUpsertTrackColumns = 31;

constexpr std::string_view kTrackUpdateSet = R"sql(
SET title = EXCLUDED.title,
    album_id = EXCLUDED.album_id,
    artist_id = EXCLUDED.artist_id,
    track_number = EXCLUDED.track_number,
    disc_number = EXCLUDED.disc_number,
    duration_ms = EXCLUDED.duration_ms,
    file_size = EXCLUDED.file_size,
    file_format = EXCLUDED.file_format,
    bitrate = EXCLUDED.bitrate,
    mbid = EXCLUDED.mbid,
    genre = EXCLUDED.genre,
    artist_display = EXCLUDED.artist_display,
    sort_title = EXCLUDED.sort_title,
    track_total = EXCLUDED.track_total,
    disc_total = EXCLUDED.disc_total,
    disc_subtitle = EXCLUDED.disc_subtitle,
    release_track_mbid = EXCLUDED.release_track_mbid,
    isrc = EXCLUDED.isrc,
    bpm = EXCLUDED.bpm,
    comment = EXCLUDED.comment,
    replay_gain_track_gain = EXCLUDED.replay_gain_track_gain,
    replay_gain_track_peak = EXCLUDED.replay_gain_track_peak,
    replay_gain_album_gain = EXCLUDED.replay_gain_album_gain,
    replay_gain_album_peak = EXCLUDED.replay_gain_album_peak,
    sample_rate = EXCLUDED.sample_rate,
    bit_depth = EXCLUDED.bit_depth,
    channels = EXCLUDED.channels,
    content_type = EXCLUDED.content_type,
    lyrics = EXCLUDED.lyrics,
    has_picture = EXCLUDED.has_picture,
    search_text = EXCLUDED.search_text,
)sql";

std::string valuesList(int first, int count) {
  std::string out = "(";
  for (int c = 0; c < count; ++c) {
    out += c ? ",$" : "$";
    out += std::to_string(first + c);
  }
  return out;
}

std::string upsertTrackStatement() {
  std::string sql = "-- name: UpsertTrack :one\nINSERT INTO tracks (";
  sql += kTrackWriteColumns;
  sql += ")\nVALUES " + valuesList(1, kUpsertTrackColumns) + ")\nON CONFLICT (file_path) DO UPDATE";
  sql += kTrackUpdateSet;
  sql += "    updated_at = now()\nRETURNING ";
  sql += kTrackColumns;
  return sql;
}

// UpsertTrack for many rows. The rows come as one array per column ($9 on,
// unnested side by side), so the statement's text and plan do not grow with
// the batch: a VALUES list of 250 rows took longer to plan than to run. Every
// row takes the same two parameters ($1, $2) as its update time and the
// version of the reader that read it. The rows' artist and genre lists come
// as parallel arrays ($3 to $8: path, artist or genre, position), joined to
// the rows by path; each list is written position by position, so a rescan
// that changes nothing rewrites no link, and positions beyond the new list
// go (found through the rows' keys as one array, which the planner reads
// through the index, never by reading the link tables whole). Genres are created as
// met (scans are serialised, so the genres the statement does not create itself are in its
// snapshot).
constexpr std::string_view kUpsertTracksHead = R"sql(-- name: UpsertTracks :exec
WITH up AS (
INSERT INTO tracks ()sql";

constexpr std::string_view kUpsertTracksTail = R"sql(
    updated_at = EXCLUDED.updated_at,
    scanner_version = EXCLUDED.scanner_version
RETURNING id, file_path
), artist_links AS (
  SELECT up.id AS track_id, l.artist_id, l.position
  FROM unnest($3::text[], $4::uuid[], $5::int[]) AS l(path, artist_id, position)
  JOIN up ON up.file_path = l.path
), artists_dropped AS (
  DELETE FROM track_artists t
  WHERE t.track_id = ANY (ARRAY(SELECT id FROM up))
    AND NOT EXISTS (SELECT 1 FROM artist_links l WHERE l.track_id = t.track_id AND l.position = t.position)
), artists_linked AS (
  INSERT INTO track_artists (track_id, artist_id, position)
  SELECT track_id, artist_id, position FROM artist_links
  ON CONFLICT (track_id, position) DO UPDATE SET artist_id = EXCLUDED.artist_id
  WHERE track_artists.artist_id <> EXCLUDED.artist_id
), genre_names AS (
  SELECT l.path, l.name, l.position
  FROM unnest($6::text[], $7::text[], $8::int[]) AS l(path, name, position)
), genres_added AS (
  INSERT INTO genres (name) SELECT DISTINCT name FROM genre_names
  ON CONFLICT (name) DO NOTHING
  RETURNING id, name
), genre_ids AS (
  SELECT id, name FROM genres_added
  UNION ALL
  SELECT id, name FROM genres WHERE name IN (SELECT name FROM genre_names)
), genre_links AS (
  SELECT up.id AS track_id, g.id AS genre_id, n.position
  FROM genre_names n JOIN up ON up.file_path = n.path JOIN genre_ids g ON g.name = n.name
), genres_dropped AS (
  DELETE FROM track_genres t
  WHERE t.track_id = ANY (ARRAY(SELECT id FROM up))
    AND NOT EXISTS (SELECT 1 FROM genre_links l WHERE l.track_id = t.track_id AND l.position = t.position)
), genres_linked AS (
  INSERT INTO track_genres (track_id, genre_id, position)
  SELECT track_id, genre_id, position FROM genre_links
  ON CONFLICT (track_id, position) DO UPDATE SET genre_id = EXCLUDED.genre_id
  WHERE track_genres.genre_id <> EXCLUDED.genre_id
)
SELECT count(*) FROM up
)sql";

constexpr int kUpsertTracksShared = 8;

// A row's folded search text, as the tracks_search_text trigger makes it for
// one row, here joined for the whole batch: the trigger's lookups, one
// pair per row, cost more than the rest of the row's write.
constexpr std::string_view kTrackSearchTextOfR =
    "search_fold(concat_ws(' ', r.title, r.artist_display, ar.name, "
    "concat_ws(' ', al.title, al.artist_display, aa.name)))";

// The element types of kTrackWriteColumns, in order.
constexpr std::array<std::string_view, kUpsertTrackColumns> kTrackWriteTypes = {
    "text",   "uuid",   "uuid",   "int", "int", "int",  "text", "bigint", "text", "int",  "text",
    "text",   "text",   "text",   "int", "int", "text", "text", "text",   "int",  "text", "float8",
    "float8", "float8", "float8", "int", "int", "int",  "text", "text",   "bool"};

std::string upsertTracksStatement() {
  std::string sql(kUpsertTracksHead);
  sql += kTrackWriteColumns;
  sql += ", updated_at, scanner_version, search_text)\nSELECT r.*, $1::timestamptz, $2::int,\n";
  sql += kTrackSearchTextOfR;
  sql += "\nFROM unnest(";
  for (int c = 0; c < kUpsertTrackColumns; ++c) {
    if (c)
      sql += ", ";
    sql += '$';
    sql += std::to_string(kUpsertTracksShared + 1 + c);
    sql += "::";
    sql += kTrackWriteTypes[static_cast<std::size_t>(c)];
    sql += "[]";
  }
  sql += ") AS r(";
  sql += kTrackWriteColumns;
  sql += ")\nLEFT JOIN artists ar ON ar.id = r.artist_id\n"
         "LEFT JOIN albums al ON al.id = r.album_id\n"
         "LEFT JOIN artists aa ON aa.id = al.artist_id\n"
         "ON CONFLICT (file_path) DO UPDATE";
  sql += kTrackUpdateSet;
  sql += kUpsertTracksTail;
  return sql;
}

// Appends one element to an array literal: NULL bare, any value quoted.
void appendArrayElement(std::string &array, const db::Arg &arg) {
  if (array.size() > 1)
    array += ',';
  if (!arg.value) {
    array += "NULL";
    return;
  }
  array += '"';
  for (const char c : *arg.value) {
    if (c == '"' || c == '\\')
      array += '\\';
    array += c;
  }
  array += '"';
}

void appendRow(db::Args &args, const TrackFields &t) {
  args.insert(args.end(), {t.Title,
                           t.AlbumID,
                           t.ArtistID,
                           t.TrackNumber,
                           t.DiscNumber,
                           t.DurationMs,
                           storedPath(t.FilePath),
                           t.FileSize,
                           t.FileFormat,
                           t.Bitrate,
                           t.Mbid,
                           t.Genre,
                           t.ArtistDisplay,
                           t.SortTitle,
                           t.TrackTotal,
                           t.DiscTotal,
                           t.DiscSubtitle,
                           t.ReleaseTrackMbid,
                           t.Isrc,
                           t.Bpm,
                           t.Comment,
                           detail::doubleArg(t.ReplayGainTrackGain),
                           detail::doubleArg(t.ReplayGainTrackPeak),
                           detail::doubleArg(t.ReplayGainAlbumGain),
                           detail::doubleArg(t.ReplayGainAlbumPeak),
                           t.SampleRate,
                           t.BitDepth,
                           t.Channels,
                           t.ContentType,
                           t.Lyrics,
                           t.HasPicture});
}

// ISO 8601 in UTC with microseconds, which the server reads as timestamptz.
std::string encodeTimestamp(Timestamp t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss time{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return buf;
}

constexpr std::string_view kTrackFileStates = R"sql(-- name: TrackFileStates :many
SELECT file_path, duration_ms, updated_at, id, file_size, title, scanner_version, album_id FROM tracks
)sql";

constexpr std::string_view kMoveTrack = R"sql(-- name: MoveTrack :one
UPDATE tracks SET file_path = $2 WHERE id = $1 RETURNING id
)sql";

constexpr std::string_view kRemoveTracksByPaths = R"sql(-- name: RemoveTracksByPaths :one
WITH gone AS (DELETE FROM tracks WHERE file_path = ANY($1::text[]) RETURNING 1)
SELECT count(*) FROM gone
)sql";

// A statement sees the tables as they were before it: the artists' check
// leaves out the albums it removes itself (and their album artist lists).
// An artist named only in a track's or an album's list stays.
constexpr std::string_view kRemoveOrphans = R"sql(-- name: RemoveOrphans :exec
WITH albums_gone AS (
  DELETE FROM albums WHERE NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.album_id = albums.id)
  RETURNING id
), genres_gone AS (
  DELETE FROM genres WHERE NOT EXISTS (SELECT 1 FROM track_genres WHERE track_genres.genre_id = genres.id)
)
DELETE FROM artists
WHERE NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.artist_id = artists.id)
  AND NOT EXISTS (SELECT 1 FROM track_artists WHERE track_artists.artist_id = artists.id)
  AND NOT EXISTS (SELECT 1 FROM albums WHERE albums.artist_id = artists.id
                    AND albums.id NOT IN (SELECT id FROM albums_gone))
  AND NOT EXISTS (SELECT 1 FROM album_artists WHERE album_artists.artist_id = artists.id
                    AND album_artists.album_id NOT IN (SELECT id FROM albums_gone))
)sql";

constexpr std::string_view kTrackLyrics = R"sql(-- name: TrackLyrics :one
SELECT lyrics FROM tracks WHERE id = $1
)sql";

constexpr std::string_view kTrackArtistLists = R"sql(-- name: TrackArtistLists :many
SELECT l.track_id, l.position, l.artist_id, a.name
FROM track_artists l JOIN artists a ON a.id = l.artist_id
WHERE l.track_id = ANY($1::uuid[])
ORDER BY l.track_id, l.position
)sql";

constexpr std::string_view kTrackGenreLists = R"sql(-- name: TrackGenreLists :many
SELECT l.track_id, l.position, l.genre_id, g.name
FROM track_genres l JOIN genres g ON g.id = l.genre_id
WHERE l.track_id = ANY($1::uuid[])
ORDER BY l.track_id, l.position
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, Track &t) {
  auto st = scanColumns(
      r, i, first, t.ID, t.Title, t.AlbumID, t.ArtistID, t.TrackNumber, t.DiscNumber, t.DurationMs,
      t.FilePath, t.FileSize, t.FileFormat, t.Bitrate, t.Mbid, t.Genre, t.AddedAt, t.UpdatedAt,
      t.ArtistDisplay, t.SortTitle, t.TrackTotal, t.DiscTotal, t.DiscSubtitle, t.ReleaseTrackMbid,
      t.Isrc, t.Bpm, t.Comment, t.ReplayGainTrackGain, t.ReplayGainTrackPeak, t.ReplayGainAlbumGain,
      t.ReplayGainAlbumPeak, t.SampleRate, t.BitDepth, t.Channels, t.ContentType, t.HasPicture);
  t.FilePath = pathFromStored(t.FilePath);
  return st;
}

Status detail::scanRow(const db::Rows &r, int i, int first, ListEntry &e) {
  return scanColumns(r, i, first, e.OwnerID, e.Position, e.ID, e.Name);
}

Status detail::scanRow(const db::Rows &r, int i, int first, IDCount &c) {
  return scanColumns(r, i, first, c.ID, c.Count);
}

Status detail::scanRow(const db::Rows &r, int i, int first, TrackSums &c) {
  return scanColumns(r, i, first, c.ID, c.Count, c.DurationSec);
}

Status detail::scanRow(const db::Rows &r, int i, int first, GenreCount &g) {
  return scanColumns(r, i, first, g.Genre, g.SongCount, g.AlbumCount);
}

Status detail::scanRow(const db::Rows &r, int i, int first, CatalogueTotals &t) {
  return scanColumns(r, i, first, t.Artists, t.Albums, t.Tracks, t.DurationMs, t.FileSize);
}

Status detail::scanRow(const db::Rows &r, int i, int first, TrackFileState &s) {
  auto st = scanColumns(r, i, first, s.FilePath, s.DurationMs, s.UpdatedAt, s.ID, s.FileSize,
                        s.Title, s.ScannerVersion, s.AlbumID);
  s.FilePath = pathFromStored(s.FilePath);
  return st;
}

Status detail::scanRow(const db::Rows &r, int i, int first, ArtistAlbumFile &f) {
  auto st = scanColumns(r, i, first, f.ArtistID, f.FilePath);
  f.FilePath = pathFromStored(f.FilePath);
  return st;
}

Result<Track> Tracks::byID(std::stop_token stop, const Uuid &id) const {
  return one<Track>(*db_, std::move(stop), kTrackByID, {id});
}

Result<Track> Tracks::byPath(std::stop_token stop, std::string_view filePath) const {
  return one<Track>(*db_, std::move(stop), kTrackByPath, {storedPath(filePath)});
}

Result<std::vector<Track>> Tracks::byIDs(std::stop_token stop, std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Track>{};
  return many<Track>(*db_, std::move(stop), kTracksByIDs, {detail::encodeUuidArray(ids)});
}

Result<std::vector<Track>> Tracks::byAlbum(std::stop_token stop, const Uuid &albumID) const {
  return many<Track>(*db_, std::move(stop), kTracksByAlbum, {albumID});
}

Result<std::vector<Track>> Tracks::search(std::stop_token stop, const Term &term, Page page) const {
  return many<Track>(*db_, std::move(stop), everything(term) ? kSearchTracks : kMatchTracks,
                     {term, page.Limit, page.Offset});
}

Result<std::vector<Track>> Tracks::byGenre(std::stop_token stop, std::string_view genre,
                                           Page page) const {
  return many<Track>(*db_, std::move(stop), kTracksByGenre,
                     {std::string(genre), page.Limit, page.Offset});
}

Result<std::optional<std::string>> Tracks::pictureFileOfAlbum(std::stop_token stop,
                                                              const Uuid &albumID) const {
  auto rows = db_->Query(std::move(stop), kPictureFileOfAlbum, {albumID});
  if (!rows)
    return fail(rows.error());
  if (rows->size() == 0)
    return std::optional<std::string>();
  return std::optional<std::string>(pathFromStored(rows->text(0, 0)));
}

Result<std::vector<std::string>> Tracks::oneFilePerAlbumOfArtist(std::stop_token stop,
                                                                 const Uuid &artistID,
                                                                 std::int32_t limit) const {
  auto rows = db_->Query(std::move(stop), kOneFilePerAlbumOfArtist, {artistID, limit});
  if (!rows)
    return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    out.push_back(pathFromStored(rows->text(i, 0)));
  return out;
}

Result<std::vector<ArtistAlbumFile>>
Tracks::oneFilePerAlbumOfArtists(std::stop_token stop, std::span<const Uuid> artistIDs,
                                 std::int32_t limit) const {
  if (artistIDs.empty())
    return std::vector<ArtistAlbumFile>{};
  return many<ArtistAlbumFile>(*db_, std::move(stop), kOneFilePerAlbumOfArtists,
                               {detail::encodeUuidArray(artistIDs), limit});
}

Result<std::vector<Track>> Tracks::byTitleAndArtist(std::stop_token stop, std::string_view title,
                                                    const std::optional<std::string> &artist,
                                                    std::int32_t limit) const {
  return many<Track>(*db_, std::move(stop), kTracksByTitleAndArtist,
                     {std::string(title), artist, limit});
}

Result<std::vector<Track>> Tracks::random(std::stop_token stop, const RandomTracks &pick) const {
  return many<Track>(*db_, std::move(stop), kRandomTracks,
                     {pick.Limit, pick.Window, pick.Genre, pick.FromYear, pick.ToYear});
}

Result<std::int64_t> Tracks::countByAlbum(std::stop_token stop, const Uuid &albumID) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountTracksByAlbum, {albumID});
}

Result<std::vector<TrackSums>> Tracks::countByAlbums(std::stop_token stop,
                                                     std::span<const Uuid> albumIDs) const {
  if (albumIDs.empty())
    return std::vector<TrackSums>{};
  return many<TrackSums>(*db_, std::move(stop), kCountTracksByAlbums,
                         {detail::encodeUuidArray(albumIDs)});
}

Result<std::int64_t> Tracks::countMatching(std::stop_token stop, std::string_view term) const {
  return one<std::int64_t>(*db_, std::move(stop),
                           term.empty() ? kCountTracksMatching : kCountTracksMatchingWords, {term});
}

Result<std::vector<GenreCount>> Tracks::genres(std::stop_token stop) const {
  return many<GenreCount>(*db_, std::move(stop), kGenresWithCounts, {});
}

Result<CatalogueTotals> Tracks::totals(std::stop_token stop) const {
  return one<CatalogueTotals>(*db_, std::move(stop), kCatalogueTotals, {});
}

Result<Track> Tracks::upsert(std::stop_token stop, const TrackFields &fields) const {
  static const std::string sql = upsertTrackStatement();
  db::Args args;
  args.reserve(kUpsertTrackColumns);
  appendRow(args, fields);
  return one<Track>(*db_, std::move(stop), sql, args);
}

Status Tracks::upsertMany(std::stop_token stop, std::span<const TrackFields> rows,
                          Timestamp updatedAt, std::int32_t scannerVersion) const {
  if (rows.empty())
    return {};
  if (rows.size() > maxUpsertRows)
    return fail("upsert tracks: " + std::to_string(rows.size()) + " rows, at most " +
                std::to_string(maxUpsertRows) + " per statement");
  std::vector<std::string> artistPaths, genrePaths, genres;
  std::vector<Uuid> artists;
  std::vector<std::int32_t> artistPositions, genrePositions;
  for (const auto &t : rows) {
    const std::span<const Uuid> ids =
        t.ArtistIDs.empty() ? std::span<const Uuid>(&t.ArtistID, 1) : std::span(t.ArtistIDs);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      artistPaths.push_back(storedPath(t.FilePath));
      artists.push_back(ids[k]);
      artistPositions.push_back(static_cast<std::int32_t>(k));
    }
    for (std::size_t k = 0; k < t.Genres.size(); ++k) {
      genrePaths.push_back(storedPath(t.FilePath));
      genres.push_back(t.Genres[k]);
      genrePositions.push_back(static_cast<std::int32_t>(k));
    }
  }
  std::vector<std::string> columns(kUpsertTrackColumns, "{");
  db::Args row;
  for (const auto &t : rows) {
    row.clear();
    appendRow(row, t);
    for (std::size_t c = 0; c < row.size(); ++c)
      appendArrayElement(columns[c], row[c]);
  }
  db::Args args;
  args.reserve(kUpsertTracksShared + kUpsertTrackColumns);
  args.insert(args.end(),
              {encodeTimestamp(updatedAt), scannerVersion, detail::encodeTextArray(artistPaths),
               detail::encodeUuidArray(artists), detail::encodeIntArray(artistPositions),
               detail::encodeTextArray(genrePaths), detail::encodeTextArray(genres),
               detail::encodeIntArray(genrePositions)});
  for (auto &column : columns)
    args.emplace_back(std::move(column += '}'));
  static const std::string sql = upsertTracksStatement();
  auto done = db_->Exec(std::move(stop), sql, args);
  if (!done)
    return fail(done.error());
  return {};
}

Result<std::optional<std::string>> Tracks::lyrics(std::stop_token stop, const Uuid &id) const {
  auto rows = db_->QueryRow(std::move(stop), kTrackLyrics, {id});
  if (!rows)
    return fail(rows.error());
  if (rows->isNull(0, 0))
    return std::optional<std::string>();
  return std::optional<std::string>(rows->text(0, 0));
}

Result<std::vector<ListEntry>> Tracks::artistLists(std::stop_token stop,
                                                   std::span<const Uuid> trackIDs) const {
  if (trackIDs.empty())
    return std::vector<ListEntry>{};
  return many<ListEntry>(*db_, std::move(stop), kTrackArtistLists,
                         {detail::encodeUuidArray(trackIDs)});
}

Result<std::vector<ListEntry>> Tracks::genreLists(std::stop_token stop,
                                                  std::span<const Uuid> trackIDs) const {
  if (trackIDs.empty())
    return std::vector<ListEntry>{};
  return many<ListEntry>(*db_, std::move(stop), kTrackGenreLists,
                         {detail::encodeUuidArray(trackIDs)});
}

Result<std::vector<TrackFileState>> Tracks::fileStates(std::stop_token stop) const {
  return many<TrackFileState>(*db_, std::move(stop), kTrackFileStates, {});
}

Status Tracks::move(std::stop_token stop, const Uuid &id, std::string_view newPath) const {
  auto row = one<Uuid>(*db_, std::move(stop), kMoveTrack, {id, storedPath(newPath)});
  if (!row)
    return fail(row.error());
  return {};
}

Result<std::int64_t> Tracks::removeByPaths(std::stop_token stop,
                                           std::span<const std::string> paths) const {
  if (paths.empty())
    return 0;
  std::vector<std::string> stored;
  stored.reserve(paths.size());
  for (const auto &p : paths)
    stored.push_back(storedPath(p));
  return one<std::int64_t>(*db_, std::move(stop), kRemoveTracksByPaths,
                           {detail::encodeTextArray(stored)});
}

Status Tracks::removeOrphans(std::stop_token stop) const {
  return detail::exec(*db_, std::move(stop), kRemoveOrphans, {});
}

} // namespace tamberlo::store
