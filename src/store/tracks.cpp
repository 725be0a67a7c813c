#include "store/decode.h"
#include "store/store.h"

#include <cstdio>

namespace tamberlo::store {

namespace {

using detail::many;
using detail::one;

constexpr std::string_view kTrackByID = R"sql(-- name: TrackByID :one
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE id = $1
)sql";

constexpr std::string_view kTrackByPath = R"sql(-- name: TrackByPath :one
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE file_path = $1
)sql";

constexpr std::string_view kTracksByIDs = R"sql(-- name: TracksByIDs :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kTracksByAlbum = R"sql(-- name: TracksByAlbum :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE album_id = $1
ORDER BY disc_number NULLS LAST, track_number NULLS LAST
)sql";

constexpr std::string_view kSearchTracks = R"sql(-- name: SearchTracks :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE title ILIKE '%' || $1 || '%'
ORDER BY title, id
LIMIT $2 OFFSET $3
)sql";

// One random starting identifier; the window runs up from it and, when the
// end of the table comes first, on from the lowest identifier. Both halves
// are range scans of the primary key that stop after $2 matching rows, and
// only the window (never the table) is put in random order. The year test
// looks the album up only when a year bound is given.
constexpr std::string_view kRandomTracks = R"sql(-- name: RandomTracks :many
WITH start AS (SELECT gen_random_uuid() AS id),
after AS MATERIALIZED (
  SELECT t.id, t.title, t.album_id, t.artist_id, t.track_number, t.disc_number, t.duration_ms, t.file_path, t.file_size, t.file_format, t.bitrate, t.mbid, t.genre, t.added_at, t.updated_at
  FROM tracks t
  WHERE t.id >= (SELECT id FROM start)
    AND ($3::text IS NULL OR t.genre = $3::text)
    AND (($4::int IS NULL AND $5::int IS NULL) OR EXISTS (
      SELECT 1 FROM albums a WHERE a.id = t.album_id
        AND extract(year FROM a.release_date) BETWEEN SYMMETRIC coalesce($4::int, -2147483648) AND coalesce($5::int, 2147483647)))
  ORDER BY t.id
  LIMIT $2),
before AS (
  SELECT t.id, t.title, t.album_id, t.artist_id, t.track_number, t.disc_number, t.duration_ms, t.file_path, t.file_size, t.file_format, t.bitrate, t.mbid, t.genre, t.added_at, t.updated_at
  FROM tracks t
  WHERE t.id < (SELECT id FROM start)
    AND ($3::text IS NULL OR t.genre = $3::text)
    AND (($4::int IS NULL AND $5::int IS NULL) OR EXISTS (
      SELECT 1 FROM albums a WHERE a.id = t.album_id
        AND extract(year FROM a.release_date) BETWEEN SYMMETRIC coalesce($4::int, -2147483648) AND coalesce($5::int, 2147483647)))
  ORDER BY t.id
  LIMIT greatest($2 - (SELECT count(*) FROM after), 0))
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at
FROM (SELECT * FROM after UNION ALL SELECT * FROM before) AS candidates
ORDER BY random()
LIMIT $1
)sql";

constexpr std::string_view kCountTracksByAlbum = R"sql(-- name: CountTracksByAlbum :one
SELECT count(*) FROM tracks
WHERE album_id = $1
)sql";

constexpr std::string_view kCountTracksByAlbums = R"sql(-- name: CountTracksByAlbums :many
SELECT album_id, count(*) FROM tracks
WHERE album_id = ANY($1::uuid[])
GROUP BY album_id
ORDER BY album_id
)sql";

constexpr std::string_view kCountTracksMatching = R"sql(-- name: CountTracksMatching :one
SELECT count(*) FROM tracks
WHERE title ILIKE '%' || $1::text || '%'
)sql";

constexpr std::string_view kGenresWithCounts = R"sql(-- name: GenresWithCounts :many
SELECT genre, count(*) AS song_count, count(DISTINCT album_id) AS album_count
FROM tracks
WHERE genre IS NOT NULL AND btrim(genre) <> ''
GROUP BY genre
ORDER BY genre
)sql";

constexpr std::string_view kUpsertTrack = R"sql(-- name: UpsertTrack :one
INSERT INTO tracks (title, album_id, artist_id, track_number, disc_number, duration_ms,
                    file_path, file_size, file_format, bitrate, mbid, genre)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
ON CONFLICT (file_path) DO UPDATE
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
    updated_at = now()
RETURNING id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at
)sql";

// UpsertTrack for many rows: the VALUES list is repeated once per row, and
// every row takes the same last two parameters as its update time and the
// version of the reader that read it.
constexpr std::string_view kUpsertTracksHead = R"sql(-- name: UpsertTracks :exec
INSERT INTO tracks (title, album_id, artist_id, track_number, disc_number, duration_ms,
                    file_path, file_size, file_format, bitrate, mbid, genre, updated_at,
                    scanner_version)
VALUES )sql";

constexpr std::string_view kUpsertTracksTail = R"sql(
ON CONFLICT (file_path) DO UPDATE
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
    updated_at = EXCLUDED.updated_at,
    scanner_version = EXCLUDED.scanner_version
)sql";

constexpr int kUpsertTrackColumns = 12;

std::string upsertTracksStatement(std::size_t rows) {
  std::string sql(kUpsertTracksHead);
  const std::string shared = "$" + std::to_string(rows * kUpsertTrackColumns + 1) + ",$" +
                             std::to_string(rows * kUpsertTrackColumns + 2);
  int param = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < kUpsertTrackColumns; ++c) {
      sql += '$';
      sql += std::to_string(param++);
      sql += ',';
    }
    sql += shared;
    sql += ')';
  }
  sql += kUpsertTracksTail;
  return sql;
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
SELECT file_path, duration_ms, updated_at, id, file_size, title, scanner_version FROM tracks
)sql";

constexpr std::string_view kMoveTrack = R"sql(-- name: MoveTrack :one
UPDATE tracks SET file_path = $2 WHERE id = $1 RETURNING id
)sql";

constexpr std::string_view kRemoveTracksByPaths = R"sql(-- name: RemoveTracksByPaths :one
WITH gone AS (DELETE FROM tracks WHERE file_path = ANY($1::text[]) RETURNING 1)
SELECT count(*) FROM gone
)sql";

// A statement sees the tables as they were before it: the artists' check
// leaves out the albums it removes itself.
constexpr std::string_view kRemoveOrphans = R"sql(-- name: RemoveOrphans :exec
WITH albums_gone AS (
  DELETE FROM albums WHERE NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.album_id = albums.id)
  RETURNING id
)
DELETE FROM artists
WHERE NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.artist_id = artists.id)
  AND NOT EXISTS (SELECT 1 FROM albums WHERE albums.artist_id = artists.id
                    AND albums.id NOT IN (SELECT id FROM albums_gone))
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, Track &t) {
  return scanColumns(r, i, first, t.ID, t.Title, t.AlbumID, t.ArtistID, t.TrackNumber, t.DiscNumber,
                     t.DurationMs, t.FilePath, t.FileSize, t.FileFormat, t.Bitrate, t.Mbid, t.Genre,
                     t.AddedAt, t.UpdatedAt);
}

Status detail::scanRow(const db::Rows &r, int i, int first, IDCount &c) {
  return scanColumns(r, i, first, c.ID, c.Count);
}

Status detail::scanRow(const db::Rows &r, int i, int first, GenreCount &g) {
  return scanColumns(r, i, first, g.Genre, g.SongCount, g.AlbumCount);
}

Status detail::scanRow(const db::Rows &r, int i, int first, TrackFileState &s) {
  return scanColumns(r, i, first, s.FilePath, s.DurationMs, s.UpdatedAt, s.ID, s.FileSize, s.Title,
                     s.ScannerVersion);
}

Result<Track> Tracks::byID(std::stop_token stop, const Uuid &id) const {
  return one<Track>(*db_, std::move(stop), kTrackByID, {id});
}

Result<Track> Tracks::byPath(std::stop_token stop, std::string_view filePath) const {
  return one<Track>(*db_, std::move(stop), kTrackByPath, {filePath});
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
  return many<Track>(*db_, std::move(stop), kSearchTracks, {term, page.Limit, page.Offset});
}

Result<std::vector<Track>> Tracks::random(std::stop_token stop, const RandomTracks &pick) const {
  return many<Track>(*db_, std::move(stop), kRandomTracks,
                     {pick.Limit, pick.Window, pick.Genre, pick.FromYear, pick.ToYear});
}

Result<std::int64_t> Tracks::countByAlbum(std::stop_token stop, const Uuid &albumID) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountTracksByAlbum, {albumID});
}

Result<std::vector<IDCount>> Tracks::countByAlbums(std::stop_token stop,
                                                   std::span<const Uuid> albumIDs) const {
  if (albumIDs.empty())
    return std::vector<IDCount>{};
  return many<IDCount>(*db_, std::move(stop), kCountTracksByAlbums,
                       {detail::encodeUuidArray(albumIDs)});
}

Result<std::int64_t> Tracks::countMatching(std::stop_token stop, std::string_view term) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountTracksMatching, {term});
}

Result<std::vector<GenreCount>> Tracks::genres(std::stop_token stop) const {
  return many<GenreCount>(*db_, std::move(stop), kGenresWithCounts, {});
}

Result<Track> Tracks::upsert(std::stop_token stop, const TrackFields &fields) const {
  return one<Track>(*db_, std::move(stop), kUpsertTrack,
                    {fields.Title, fields.AlbumID, fields.ArtistID, fields.TrackNumber,
                     fields.DiscNumber, fields.DurationMs, fields.FilePath, fields.FileSize,
                     fields.FileFormat, fields.Bitrate, fields.Mbid, fields.Genre});
}

Status Tracks::upsertMany(std::stop_token stop, std::span<const TrackFields> rows,
                          Timestamp updatedAt, std::int32_t scannerVersion) const {
  if (rows.empty())
    return {};
  if (rows.size() > maxUpsertRows)
    return fail("upsert tracks: " + std::to_string(rows.size()) + " rows, at most " +
                std::to_string(maxUpsertRows) + " per statement");
  db::Args args;
  args.reserve(rows.size() * kUpsertTrackColumns + 2);
  for (const auto &t : rows) {
    args.insert(args.end(),
                {t.Title, t.AlbumID, t.ArtistID, t.TrackNumber, t.DiscNumber, t.DurationMs,
                 t.FilePath, t.FileSize, t.FileFormat, t.Bitrate, t.Mbid, t.Genre});
  }
  args.emplace_back(encodeTimestamp(updatedAt));
  args.emplace_back(scannerVersion);
  auto done = db_->Exec(std::move(stop), upsertTracksStatement(rows.size()), args);
  if (!done)
    return fail(done.error());
  return {};
}

Result<std::vector<TrackFileState>> Tracks::fileStates(std::stop_token stop) const {
  return many<TrackFileState>(*db_, std::move(stop), kTrackFileStates, {});
}

Status Tracks::move(std::stop_token stop, const Uuid &id, std::string_view newPath) const {
  auto row = one<Uuid>(*db_, std::move(stop), kMoveTrack, {id, std::string(newPath)});
  if (!row)
    return fail(row.error());
  return {};
}

Result<std::int64_t> Tracks::removeByPaths(std::stop_token stop,
                                           std::span<const std::string> paths) const {
  if (paths.empty())
    return 0;
  return one<std::int64_t>(*db_, std::move(stop), kRemoveTracksByPaths,
                           {detail::encodeTextArray(paths)});
}

Status Tracks::removeOrphans(std::stop_token stop) const {
  return detail::exec(*db_, std::move(stop), kRemoveOrphans, {});
}

} // namespace tamberlo::store
