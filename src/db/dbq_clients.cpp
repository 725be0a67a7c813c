// Statements behind the Subsonic endpoints that clients call on their home
// and detail screens: genres, random songs, albums by year and tracks by
// identifier.
#include "db/dbq.h"
#include "db/dbq_decode.h"

namespace tamberlo::dbq {

namespace {

using detail::many;

constexpr std::string_view kListGenresWithCounts = R"sql(-- name: ListGenresWithCounts :many
SELECT genre, count(*) AS song_count, count(DISTINCT album_id) AS album_count
FROM tracks
WHERE genre IS NOT NULL AND btrim(genre) <> ''
GROUP BY genre
ORDER BY genre
)sql";

// One random starting identifier; the window runs up from it and, when the
// end of the table comes first, on from the lowest identifier. Both halves
// are range scans of the primary key that stop after $2 matching rows, and
// only the window (never the table) is put in random order. The year test
// looks the album up only when a year bound is given.
constexpr std::string_view kListRandomTracks = R"sql(-- name: ListRandomTracks :many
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

constexpr std::string_view kListAlbumsByYear = R"sql(-- name: ListAlbumsByYear :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE extract(year FROM release_date) BETWEEN SYMMETRIC $1::int AND $2::int
ORDER BY CASE WHEN $1::int > $2::int THEN -extract(year FROM release_date) ELSE extract(year FROM release_date) END,
         sort_title, id
LIMIT $3 OFFSET $4
)sql";

constexpr std::string_view kGetTracksByIDs = R"sql(-- name: GetTracksByIDs :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, ListGenresWithCountsRow &g) {
  return scanColumns(r, i, first, g.Genre, g.SongCount, g.AlbumCount);
}

Result<std::vector<ListGenresWithCountsRow>>
Queries::ListGenresWithCounts(std::stop_token stop) const {
  return many<ListGenresWithCountsRow>(*db_, std::move(stop), kListGenresWithCounts, {});
}

Result<std::vector<Track>> Queries::ListRandomTracks(std::stop_token stop,
                                                     const ListRandomTracksParams &arg) const {
  return many<Track>(*db_, std::move(stop), kListRandomTracks,
                     {arg.Limit, arg.Window, arg.Genre, arg.FromYear, arg.ToYear});
}

Result<std::vector<Album>> Queries::ListAlbumsByYear(std::stop_token stop,
                                                     const ListAlbumsByYearParams &arg) const {
  return many<Album>(*db_, std::move(stop), kListAlbumsByYear,
                     {arg.FromYear, arg.ToYear, arg.Limit, arg.Offset});
}

Result<std::vector<Track>> Queries::GetTracksByIDs(std::stop_token stop,
                                                   std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Track>{};
  return many<Track>(*db_, std::move(stop), kGetTracksByIDs, {detail::encodeUuidArray(ids)});
}

} // namespace tamberlo::dbq
