#include "store/annotations.h"
#include "store/decode.h"

#include <array>

namespace tamberlo::store {

// Row readers of this file's records; found by argument-dependent lookup
// from the statement helpers.
Status scanRow(const db::Rows &r, int i, int first, Item &item) {
  std::int32_t kind = 0;
  if (auto st = detail::scanColumns(r, i, first, item.ID, kind); !st)
    return st;
  if (kind < 0 || kind > 2)
    return fail("unknown item kind " + std::to_string(kind));
  item.Kind = static_cast<ItemKind>(kind);
  return {};
}

Status scanRow(const db::Rows &r, int i, int first, Annotation &a) {
  return detail::scanColumns(r, i, first, a.ID, a.StarredAt, a.Rating, a.PlayCount, a.LastPlayedAt,
                             a.AverageRating);
}

namespace {

using detail::many;
using detail::one;

using detail::micros;

constexpr std::string_view kResolveItems = R"sql(-- name: ResolveItems :many
SELECT id, 0 FROM tracks WHERE id = ANY($1::uuid[])
UNION ALL
SELECT id, 1 FROM albums WHERE id = ANY($1::uuid[])
UNION ALL
SELECT id, 2 FROM artists WHERE id = ANY($1::uuid[])
ORDER BY 1
)sql";

// The statements that differ only by table, one set per kind.
struct KindSQL {
  std::string_view rate;
  std::string_view of;     // with everyone's average rating
  std::string_view ofMine; // the user's own state only, average 0
};

constexpr KindSQL kTrackSQL{
    R"sql(-- name: RateTrack :one
INSERT INTO track_annotations (user_id, track_id, album_id, rating)
SELECT $1, id, album_id, $3 FROM tracks WHERE id = $2
ON CONFLICT (user_id, track_id) DO UPDATE SET rating = EXCLUDED.rating
RETURNING track_id
)sql",
    // Every rating counts towards the average, the caller's included.
    R"sql(-- name: TrackAnnotations :many
WITH mine AS (
  SELECT track_id, starred_at, rating, play_count, last_played_at FROM track_annotations
  WHERE user_id = $1 AND track_id = ANY($2::uuid[])
), rated AS (
  SELECT track_id, avg(rating)::float8 AS average FROM track_annotations
  WHERE track_id = ANY($2::uuid[]) AND rating > 0
  GROUP BY track_id
)
SELECT coalesce(mine.track_id, rated.track_id), mine.starred_at, coalesce(mine.rating, 0),
       coalesce(mine.play_count, 0), mine.last_played_at, coalesce(rated.average, 0)
FROM mine FULL JOIN rated ON rated.track_id = mine.track_id
ORDER BY 1
)sql",
    R"sql(-- name: TrackAnnotationsOfUser :many
SELECT track_id, starred_at, rating, play_count, last_played_at, 0::float8 FROM track_annotations
WHERE user_id = $1 AND track_id = ANY($2::uuid[])
ORDER BY track_id
)sql",
};

// The caller's own rows of the albums $2 ("mine") and their plays
// ("plays"), shared by the two album statements.
#define ALBUM_STATE_OF_USER                                                                        \
  "mine AS (\n"                                                                                    \
  "  SELECT album_id, starred_at, rating FROM album_annotations\n"                                 \
  "  WHERE user_id = $1 AND album_id = ANY($2::uuid[])\n"                                          \
  "), plays AS (\n"                                                                                \
  "  SELECT album_id, sum(play_count)::bigint AS play_count, max(last_played_at) AS "              \
  "last_played_at\n"                                                                               \
  "  FROM track_annotations\n"                                                                     \
  "  WHERE user_id = $1 AND album_id = ANY($2::uuid[]) AND play_count > 0\n"                       \
  "  GROUP BY album_id\n"                                                                          \
  ")"

constexpr KindSQL kAlbumSQL{
    R"sql(-- name: RateAlbum :one
INSERT INTO album_annotations (user_id, album_id, rating)
SELECT $1, id, $3 FROM albums WHERE id = $2
ON CONFLICT (user_id, album_id) DO UPDATE SET rating = EXCLUDED.rating
RETURNING album_id
)sql",
    // An album's plays are those of its tracks, read from the album each
    // play row carries. Only the rows of the three tables are joined: no
    // probe of the albums themselves.
    "-- name: AlbumAnnotations :many\n"
    "WITH " ALBUM_STATE_OF_USER R"sql(, rated AS (
  SELECT album_id, avg(rating)::float8 AS average FROM album_annotations
  WHERE album_id = ANY($2::uuid[]) AND rating > 0
  GROUP BY album_id
)
SELECT coalesce(mine.album_id, plays.album_id, rated.album_id), mine.starred_at,
       coalesce(mine.rating, 0), coalesce(plays.play_count, 0), plays.last_played_at,
       coalesce(rated.average, 0)
FROM mine FULL JOIN plays ON plays.album_id = mine.album_id
FULL JOIN rated ON rated.album_id = coalesce(mine.album_id, plays.album_id)
ORDER BY 1
)sql",
    "-- name: AlbumAnnotationsOfUser :many\n"
    "WITH " ALBUM_STATE_OF_USER R"sql(
SELECT coalesce(mine.album_id, plays.album_id), mine.starred_at, coalesce(mine.rating, 0),
       coalesce(plays.play_count, 0), plays.last_played_at, 0::float8
FROM mine FULL JOIN plays ON plays.album_id = mine.album_id
ORDER BY 1
)sql",
};

constexpr KindSQL kArtistSQL{
    R"sql(-- name: RateArtist :one
INSERT INTO artist_annotations (user_id, artist_id, rating)
SELECT $1, id, $3 FROM artists WHERE id = $2
ON CONFLICT (user_id, artist_id) DO UPDATE SET rating = EXCLUDED.rating
RETURNING artist_id
)sql",
    R"sql(-- name: ArtistAnnotations :many
WITH mine AS (
  SELECT artist_id, starred_at, rating FROM artist_annotations
  WHERE user_id = $1 AND artist_id = ANY($2::uuid[])
), rated AS (
  SELECT artist_id, avg(rating)::float8 AS average FROM artist_annotations
  WHERE artist_id = ANY($2::uuid[]) AND rating > 0
  GROUP BY artist_id
)
SELECT coalesce(mine.artist_id, rated.artist_id), mine.starred_at, coalesce(mine.rating, 0),
       0::bigint, NULL::timestamptz, coalesce(rated.average, 0)
FROM mine FULL JOIN rated ON rated.artist_id = mine.artist_id
ORDER BY 1
)sql",
    R"sql(-- name: ArtistAnnotationsOfUser :many
SELECT artist_id, starred_at, rating, 0::bigint, NULL::timestamptz, 0::float8
FROM artist_annotations
WHERE user_id = $1 AND artist_id = ANY($2::uuid[])
ORDER BY artist_id
)sql",
};

const KindSQL &sqlOf(ItemKind kind) {
  switch (kind) {
  case ItemKind::Track:
    return kTrackSQL;
  case ItemKind::Album:
    return kAlbumSQL;
  default:
    return kArtistSQL;
  }
}

// Stars and unstars of every kind in one statement, so a request is written
// whole or not at all. Identifiers of no row are passed over; an item
// starred before keeps its first time.
constexpr std::string_view kStarItems = R"sql(-- name: StarItems :exec
WITH at AS (
  SELECT 'epoch'::timestamptz + $5::bigint * interval '1 microsecond' AS t
), tracks_starred AS (
  INSERT INTO track_annotations (user_id, track_id, album_id, starred_at)
  SELECT $1, id, album_id, at.t FROM tracks, at WHERE id = ANY($2::uuid[])
  ON CONFLICT (user_id, track_id) DO UPDATE
  SET starred_at = coalesce(track_annotations.starred_at, EXCLUDED.starred_at)
), albums_starred AS (
  INSERT INTO album_annotations (user_id, album_id, starred_at)
  SELECT $1, id, at.t FROM albums, at WHERE id = ANY($3::uuid[])
  ON CONFLICT (user_id, album_id) DO UPDATE
  SET starred_at = coalesce(album_annotations.starred_at, EXCLUDED.starred_at)
)
INSERT INTO artist_annotations (user_id, artist_id, starred_at)
SELECT $1, id, at.t FROM artists, at WHERE id = ANY($4::uuid[])
ON CONFLICT (user_id, artist_id) DO UPDATE
SET starred_at = coalesce(artist_annotations.starred_at, EXCLUDED.starred_at)
)sql";

constexpr std::string_view kUnstarItems = R"sql(-- name: UnstarItems :exec
WITH tracks_unstarred AS (
  UPDATE track_annotations SET starred_at = NULL
  WHERE user_id = $1 AND track_id = ANY($2::uuid[])
), albums_unstarred AS (
  UPDATE album_annotations SET starred_at = NULL
  WHERE user_id = $1 AND album_id = ANY($3::uuid[])
)
UPDATE artist_annotations SET starred_at = NULL
WHERE user_id = $1 AND artist_id = ANY($4::uuid[])
)sql";

// Every play of one request in one statement: a track played several times
// counts each play and keeps the latest time, which never moves back.
constexpr std::string_view kRecordPlays = R"sql(-- name: RecordPlays :exec
INSERT INTO track_annotations (user_id, track_id, album_id, play_count, last_played_at)
SELECT $1, tracks.id, tracks.album_id, count(*),
       'epoch'::timestamptz + max(p.at) * interval '1 microsecond'
FROM unnest($2::uuid[], $3::bigint[]) AS p(id, at) JOIN tracks ON tracks.id = p.id
GROUP BY tracks.id
ON CONFLICT (user_id, track_id) DO UPDATE
SET play_count = track_annotations.play_count + EXCLUDED.play_count,
    last_played_at = greatest(track_annotations.last_played_at, EXCLUDED.last_played_at)
)sql";

constexpr std::string_view kStarredArtists = R"sql(-- name: StarredArtists :many
SELECT artists.id, artists.name, artists.sort_name, artists.mbid, artists.created_at, artists.updated_at,
       artists.has_image
FROM artist_annotations x JOIN artists ON artists.id = x.artist_id
WHERE x.user_id = $1 AND x.starred_at IS NOT NULL
ORDER BY x.starred_at DESC, artists.id
LIMIT $2
)sql";

constexpr std::string_view kStarredAlbums = R"sql(-- name: StarredAlbums :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid,
       albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display,
       albums.compilation, albums.original_date, albums.release_types, albums.record_labels,
       albums.release_group_mbid, albums.scanner_version, albums.has_cover,
       albums.release_date_precision, albums.original_date_precision
FROM album_annotations x JOIN albums ON albums.id = x.album_id
WHERE x.user_id = $1 AND x.starred_at IS NOT NULL
ORDER BY x.starred_at DESC, albums.id
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kStarredTracks = R"sql(-- name: StarredTracks :many
SELECT tracks.id, tracks.title, tracks.album_id, tracks.artist_id, tracks.track_number,
       tracks.disc_number, tracks.duration_ms, tracks.file_path, tracks.file_size,
       tracks.file_format, tracks.bitrate, tracks.mbid, tracks.genre, tracks.added_at,
       tracks.updated_at, tracks.artist_display, tracks.sort_title, tracks.track_total, tracks.disc_total, tracks.disc_subtitle, tracks.release_track_mbid, tracks.isrc, tracks.bpm, tracks.comment, tracks.replay_gain_track_gain, tracks.replay_gain_track_peak, tracks.replay_gain_album_gain, tracks.replay_gain_album_peak, tracks.sample_rate, tracks.bit_depth, tracks.channels, tracks.content_type, tracks.has_picture
FROM track_annotations x JOIN tracks ON tracks.id = x.track_id
WHERE x.user_id = $1 AND x.starred_at IS NOT NULL
ORDER BY x.starred_at DESC, tracks.id
LIMIT $2
)sql";

constexpr std::string_view kAlbumsByRating = R"sql(-- name: AlbumsByRating :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid,
       albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display,
       albums.compilation, albums.original_date, albums.release_types, albums.record_labels,
       albums.release_group_mbid, albums.scanner_version, albums.has_cover,
       albums.release_date_precision, albums.original_date_precision
FROM album_annotations x JOIN albums ON albums.id = x.album_id
WHERE x.user_id = $1 AND x.rating > 0
ORDER BY x.rating DESC, albums.sort_title, albums.id
LIMIT $2 OFFSET $3
)sql";

// A user's most and last played albums: the page is chosen carrying only
// its order's columns, and its rows read after, so the sort over every
// album the user played never carries whole rows.
constexpr std::string_view kAlbumsByPlayCount = R"sql(-- name: AlbumsByPlayCount :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid,
       albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display,
       albums.compilation, albums.original_date, albums.release_types, albums.record_labels,
       albums.release_group_mbid, albums.scanner_version, albums.has_cover,
       albums.release_date_precision, albums.original_date_precision
FROM (SELECT plays.album_id, plays.play_count, a.sort_title
      FROM (SELECT album_id, sum(play_count) AS play_count
            FROM track_annotations
            WHERE user_id = $1 AND play_count > 0
            GROUP BY album_id) AS plays
      JOIN albums a ON a.id = plays.album_id
      ORDER BY plays.play_count DESC, a.sort_title, a.id
      LIMIT $2 OFFSET $3) AS page
JOIN albums ON albums.id = page.album_id
ORDER BY page.play_count DESC, page.sort_title, albums.id
)sql";

constexpr std::string_view kAlbumsByLastPlayed = R"sql(-- name: AlbumsByLastPlayed :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid,
       albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display,
       albums.compilation, albums.original_date, albums.release_types, albums.record_labels,
       albums.release_group_mbid, albums.scanner_version, albums.has_cover,
       albums.release_date_precision, albums.original_date_precision
FROM (SELECT plays.album_id, plays.last_played_at, a.sort_title
      FROM (SELECT album_id, max(last_played_at) AS last_played_at
            FROM track_annotations
            WHERE user_id = $1 AND play_count > 0
            GROUP BY album_id) AS plays
      JOIN albums a ON a.id = plays.album_id
      ORDER BY plays.last_played_at DESC, a.sort_title, a.id
      LIMIT $2 OFFSET $3) AS page
JOIN albums ON albums.id = page.album_id
ORDER BY page.last_played_at DESC, page.sort_title, albums.id
)sql";

// The artist's tracks by everyone's plays, most first; unplayed ones left out.
constexpr std::string_view kTopTracksOfArtist = R"sql(-- name: TopTracksOfArtist :many
SELECT tracks.id, tracks.title, tracks.album_id, tracks.artist_id, tracks.track_number,
       tracks.disc_number, tracks.duration_ms, tracks.file_path, tracks.file_size,
       tracks.file_format, tracks.bitrate, tracks.mbid, tracks.genre, tracks.added_at,
       tracks.updated_at, tracks.artist_display, tracks.sort_title, tracks.track_total, tracks.disc_total, tracks.disc_subtitle, tracks.release_track_mbid, tracks.isrc, tracks.bpm, tracks.comment, tracks.replay_gain_track_gain, tracks.replay_gain_track_peak, tracks.replay_gain_album_gain, tracks.replay_gain_album_peak, tracks.sample_rate, tracks.bit_depth, tracks.channels, tracks.content_type, tracks.has_picture
FROM (SELECT t.id, sum(ta.play_count) AS play_count
      FROM artists JOIN tracks t ON t.artist_id = artists.id
      JOIN track_annotations ta ON ta.track_id = t.id
      WHERE artists.name = $1 AND ta.play_count > 0
      GROUP BY t.id) AS plays
JOIN tracks ON tracks.id = plays.id
ORDER BY plays.play_count DESC, tracks.title COLLATE name_order, tracks.id
LIMIT $2
)sql";

} // namespace

Result<std::vector<Track>> Annotations::topTracksOfArtist(std::stop_token stop,
                                                          std::string_view artistName,
                                                          std::int32_t limit) const {
  return many<Track>(*db_, std::move(stop), kTopTracksOfArtist, {std::string(artistName), limit});
}

Result<std::vector<Item>> Annotations::resolve(std::stop_token stop,
                                               std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Item>{};
  return many<Item>(*db_, std::move(stop), kResolveItems, {detail::encodeUuidArray(ids)});
}

Status Annotations::star(std::stop_token stop, const Uuid &userID, const ItemsByKind &items,
                         Timestamp at) const {
  return detail::exec(*db_, std::move(stop), kStarItems,
                      {userID, detail::encodeUuidArray(items.Tracks),
                       detail::encodeUuidArray(items.Albums),
                       detail::encodeUuidArray(items.Artists), micros(at)});
}

Status Annotations::unstar(std::stop_token stop, const Uuid &userID,
                           const ItemsByKind &items) const {
  return detail::exec(*db_, std::move(stop), kUnstarItems,
                      {userID, detail::encodeUuidArray(items.Tracks),
                       detail::encodeUuidArray(items.Albums),
                       detail::encodeUuidArray(items.Artists)});
}

Status Annotations::setRating(std::stop_token stop, const Uuid &userID, ItemKind kind,
                              const Uuid &id, std::int32_t rating) const {
  auto row = one<Uuid>(*db_, std::move(stop), sqlOf(kind).rate, {userID, id, rating});
  if (!row)
    return fail(row.error());
  return {};
}

Status Annotations::recordPlays(std::stop_token stop, const Uuid &userID,
                                std::span<const Play> plays) const {
  if (plays.empty())
    return {};
  std::vector<Uuid> ids;
  std::string times = "{";
  ids.reserve(plays.size());
  for (const auto &p : plays) {
    ids.push_back(p.TrackID);
    if (times.size() > 1)
      times += ',';
    times += std::to_string(micros(p.At));
  }
  times += '}';
  return detail::exec(*db_, std::move(stop), kRecordPlays,
                      {userID, detail::encodeUuidArray(ids), std::move(times)});
}

Result<std::vector<Annotation>> Annotations::of(std::stop_token stop, const Uuid &userID,
                                                ItemKind kind, std::span<const Uuid> ids,
                                                Averages averages) const {
  if (ids.empty())
    return std::vector<Annotation>{};
  const KindSQL &sql = sqlOf(kind);
  return many<Annotation>(*db_, std::move(stop),
                          averages == Averages::Include ? sql.of : sql.ofMine,
                          {userID, detail::encodeUuidArray(ids)});
}

Result<std::vector<Artist>> Annotations::starredArtists(std::stop_token stop, const Uuid &userID,
                                                        std::int32_t limit) const {
  return many<Artist>(*db_, std::move(stop), kStarredArtists, {userID, limit});
}

Result<std::vector<Album>> Annotations::starredAlbums(std::stop_token stop, const Uuid &userID,
                                                      Page page) const {
  return many<Album>(*db_, std::move(stop), kStarredAlbums, {userID, page.Limit, page.Offset});
}

Result<std::vector<Track>> Annotations::starredTracks(std::stop_token stop, const Uuid &userID,
                                                      std::int32_t limit) const {
  return many<Track>(*db_, std::move(stop), kStarredTracks, {userID, limit});
}

Result<std::vector<Album>> Annotations::albumsByRating(std::stop_token stop, const Uuid &userID,
                                                       Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsByRating, {userID, page.Limit, page.Offset});
}

Result<std::vector<Album>> Annotations::albumsByPlayCount(std::stop_token stop, const Uuid &userID,
                                                          Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsByPlayCount, {userID, page.Limit, page.Offset});
}

Result<std::vector<Album>> Annotations::albumsByLastPlayed(std::stop_token stop, const Uuid &userID,
                                                           Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsByLastPlayed, {userID, page.Limit, page.Offset});
}

} // namespace tamberlo::store
