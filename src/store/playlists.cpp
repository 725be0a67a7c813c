#include "store/playlists.h"
#include "store/decode.h"

namespace tamberlo::store {

// Row readers of this file's records, found by argument-dependent lookup
// from the statement helpers.
Status scanRow(const db::Rows &r, int i, int first, Playlist &p);
Status scanRow(const db::Rows &r, int i, int first, WriteVerdict &v);

namespace {

using detail::exec;
using detail::many;
using detail::one;

#define PLAYLIST_COLUMNS                                                                           \
  "p.id, p.owner_id, u.username, p.name, p.comment, p.public, p.created_at, p.changed_at,\n"       \
  "  count(t.id), coalesce(sum(t.duration_ms), 0)::bigint,\n"                                      \
  "  coalesce(sum((t.duration_ms + 500) / 1000), 0)::bigint,\n"                                    \
  "  (SELECT t1.album_id FROM playlist_entries e1 JOIN tracks t1 ON t1.id = e1.track_id\n"         \
  "   JOIN albums a1 ON a1.id = t1.album_id\n"                                                     \
  "   WHERE e1.playlist_id = p.id AND a1.has_cover ORDER BY e1.position, e1.id LIMIT 1)\n"

#define PLAYLIST_FROM                                                                              \
  "FROM playlists p JOIN users u ON u.id = p.owner_id\n"                                           \
  "LEFT JOIN (playlist_entries e JOIN tracks t ON t.id = e.track_id) ON e.playlist_id = p.id\n"

constexpr std::string_view kPlaylistByID =
    "-- name: PlaylistByID :one\n"
    "SELECT " PLAYLIST_COLUMNS PLAYLIST_FROM "WHERE p.id = $1\n"
    "GROUP BY p.id, u.username\n";

constexpr std::string_view kPlaylistsVisibleTo =
    "-- name: PlaylistsVisibleTo :many\n"
    "SELECT " PLAYLIST_COLUMNS PLAYLIST_FROM "WHERE p.owner_id = $1 OR p.public\n"
    "GROUP BY p.id, u.username\n"
    "ORDER BY lower(p.name), p.id\n";

constexpr std::string_view kPlaylistsOfOwner =
    "-- name: PlaylistsOfOwner :many\n"
    "SELECT " PLAYLIST_COLUMNS PLAYLIST_FROM "WHERE p.owner_id = $1\n"
    "GROUP BY p.id, u.username\n"
    "ORDER BY lower(p.name), p.id\n";

constexpr std::string_view kPlaylistTracks = "-- name: PlaylistTracks :many\n"
                                             "SELECT " TRACK_COLUMNS_OF_T "\n"
                                             "FROM playlist_entries e JOIN tracks t ON t.id = "
                                             "e.track_id\n"
                                             "WHERE e.playlist_id = $1\n"
                                             "ORDER BY e.position, e.id\n";

// Nothing is written unless every track exists; a track deleted while the
// statement runs fails it on the foreign key, which also writes nothing.
constexpr std::string_view kCreatePlaylist = R"sql(-- name: CreatePlaylist :one
WITH ids AS (
  SELECT a.id, a.ord FROM unnest($5::uuid[]) WITH ORDINALITY AS a(id, ord)
), verdict AS (
  SELECT CASE WHEN EXISTS (SELECT 1 FROM ids WHERE NOT EXISTS
                             (SELECT 1 FROM tracks WHERE tracks.id = ids.id))
              THEN 'unknown-track' ELSE 'written' END AS v
), created AS (
  INSERT INTO playlists (owner_id, name, comment, public)
  SELECT $1, $2, $3, $4 FROM verdict WHERE v = 'written'
  RETURNING id
), entries AS (
  INSERT INTO playlist_entries (playlist_id, position, track_id)
  SELECT created.id, (ids.ord - 1)::integer, ids.id FROM created, ids
)
SELECT (SELECT v FROM verdict), (SELECT id FROM created)
)sql";

// Indexes count the entries in (position, id) order as they stand when the
// statement starts; every check passes before anything is written.
constexpr std::string_view kUpdatePlaylist = R"sql(-- name: UpdatePlaylist :one
WITH target AS (
  SELECT id FROM playlists WHERE id = $1 FOR UPDATE
), current_entries AS (
  SELECT e.id, e.position, row_number() OVER (ORDER BY e.position, e.id) - 1 AS idx
  FROM playlist_entries e WHERE e.playlist_id = $1
), additions AS (
  SELECT a.id, a.ord FROM unnest($6::uuid[]) WITH ORDINALITY AS a(id, ord)
), verdict AS (
  SELECT CASE
    WHEN NOT EXISTS (SELECT 1 FROM target) THEN 'no-such-record'
    WHEN EXISTS (SELECT 1 FROM additions WHERE NOT EXISTS
                   (SELECT 1 FROM tracks WHERE tracks.id = additions.id)) THEN 'unknown-track'
    WHEN EXISTS (SELECT 1 FROM unnest($5::integer[]) AS r(i)
                 WHERE r.i < 0 OR r.i >= (SELECT count(*) FROM current_entries))
      THEN 'index-out-of-range'
    ELSE 'written' END AS v
), removed AS (
  DELETE FROM playlist_entries e USING current_entries c, verdict
  WHERE verdict.v = 'written' AND e.id = c.id AND ($7::boolean OR c.idx = ANY($5::integer[]))
), added AS (
  INSERT INTO playlist_entries (playlist_id, position, track_id)
  SELECT $1, (CASE WHEN $7::boolean THEN -1
                   ELSE coalesce((SELECT max(position) FROM current_entries), -1) END
              + additions.ord)::integer,
         additions.id
  FROM additions, verdict WHERE verdict.v = 'written'
), changed AS (
  UPDATE playlists SET name = coalesce($2::text, name), comment = coalesce($3::text, comment),
                       public = coalesce($4::boolean, public), changed_at = now()
  FROM verdict WHERE playlists.id = $1 AND verdict.v = 'written'
)
SELECT v FROM verdict
)sql";

constexpr std::string_view kDeletePlaylist = R"sql(-- name: DeletePlaylist :one
DELETE FROM playlists WHERE id = $1 RETURNING id
)sql";

#undef PLAYLIST_COLUMNS
#undef PLAYLIST_FROM

} // namespace

Status scanRow(const db::Rows &r, int i, int first, Playlist &p) {
  return detail::scanColumns(r, i, first, p.ID, p.OwnerID, p.OwnerName, p.Name, p.Comment, p.Public,
                             p.CreatedAt, p.ChangedAt, p.SongCount, p.DurationMs, p.DurationSeconds,
                             p.CoverAlbumID);
}

Status scanRow(const db::Rows &r, int i, int first, WriteVerdict &v) {
  std::string text;
  if (auto st = detail::scanColumns(r, i, first, text); !st)
    return st;
  if (text == "written")
    v = WriteVerdict::Written;
  else if (text == "no-such-record")
    v = WriteVerdict::NoSuchRecord;
  else if (text == "unknown-track")
    v = WriteVerdict::UnknownTrack;
  else if (text == "index-out-of-range")
    v = WriteVerdict::IndexOutOfRange;
  else
    return fail("unexpected write verdict " + text);
  return {};
}

namespace {
Status scanRow(const db::Rows &r, int i, int first, Playlists::Created &c) {
  if (auto st = store::scanRow(r, i, first, c.Verdict); !st)
    return st;
  return detail::scanColumns(r, i, first + 1, c.ID);
}
} // namespace

Result<Playlist> Playlists::byID(std::stop_token stop, const Uuid &id) const {
  return one<Playlist>(*db_, std::move(stop), kPlaylistByID, {id});
}

Result<std::vector<Playlist>> Playlists::visibleTo(std::stop_token stop, const Uuid &userID) const {
  return many<Playlist>(*db_, std::move(stop), kPlaylistsVisibleTo, {userID});
}

Result<std::vector<Playlist>> Playlists::ofOwner(std::stop_token stop, const Uuid &ownerID) const {
  return many<Playlist>(*db_, std::move(stop), kPlaylistsOfOwner, {ownerID});
}

Result<std::vector<Track>> Playlists::tracks(std::stop_token stop, const Uuid &playlistID) const {
  return many<Track>(*db_, std::move(stop), kPlaylistTracks, {playlistID});
}

Result<Playlists::Created> Playlists::create(std::stop_token stop, const NewPlaylist &p) const {
  auto rows =
      db_->QueryRow(std::move(stop), kCreatePlaylist,
                    {p.OwnerID, p.Name, p.Comment, p.Public, detail::encodeUuidArray(p.TrackIDs)});
  if (!rows)
    return fail(rows.error());
  Created out;
  if (auto st = scanRow(*rows, 0, 0, out); !st)
    return fail(st.error());
  return out;
}

Result<WriteVerdict> Playlists::update(std::stop_token stop, const Uuid &id,
                                       const PlaylistChange &c) const {
  return one<WriteVerdict>(*db_, std::move(stop), kUpdatePlaylist,
                           {id, c.Name, c.Comment, c.Public,
                            detail::encodeIntArray(c.RemoveIndexes),
                            detail::encodeUuidArray(c.AddTrackIDs), c.ReplaceTracks});
}

Status Playlists::remove(std::stop_token stop, const Uuid &id) const {
  auto removed = one<Uuid>(*db_, std::move(stop), kDeletePlaylist, {id});
  if (!removed)
    return fail(std::move(removed.error()));
  return {};
}

} // namespace tamberlo::store
