/*
 * Keeps each user's saved play queue and track bookmarks. A queue is one play_queues row plus
 * ordered play_queue_entries; ofUser and tracks read the two parts separately, while save replaces
 * both in one statement whose verdict gates the writes. Bookmarks are keyed by user and track, so
 * saving one again updates it in place. The reader for the verdict is defined in playlists.cpp,
 * and the readers here depend on the column order of the SELECT lists.
 */
#include "store/queue.h"
#include "store/decode.h"

namespace tamberlo::store {

// Row readers of this file's records, found by argument-dependent lookup
// from the statement helpers.
Status scanRow(const db::Rows &r, int i, int first, WriteVerdict &v); // playlists.cpp
Status scanRow(const db::Rows &r, int i, int first, PlayQueue &q);
Status scanRow(const db::Rows &r, int i, int first, Bookmark &b);
Status scanRow(const db::Rows &r, int i, int first, BookmarkWithTrack &b);

namespace {

using detail::exec;
using detail::many;
using detail::one;

// These seven columns are read by the Bookmark reader, and their number is the offset at which
// BookmarkWithTrack starts reading the track. Both statements that use the list have to name the
// bookmarks source b and the users table u.
#define BOOKMARK_COLUMNS                                                                           \
  "b.user_id, u.username, b.track_id, b.position_ms, b.comment, b.created_at, b.changed_at"

constexpr std::string_view kPlayQueueOfUser = R"sql(-- name: PlayQueueOfUser :one
SELECT q.user_id, u.username, q.current_index, q.position_ms, q.changed_at, q.changed_by
FROM play_queues q JOIN users u ON u.id = q.user_id
WHERE q.user_id = $1
)sql";

// Entries come back in saved order, with e.id settling equal positions; a track queued twice gives
// two rows.
constexpr std::string_view kPlayQueueTracks = "-- name: PlayQueueTracks :many\n"
                                              "SELECT " TRACK_COLUMNS_OF_T "\n"
                                              "FROM play_queue_entries e JOIN tracks t ON t.id = "
                                              "e.track_id\n"
                                              "WHERE e.user_id = $1\n"
                                              "ORDER BY e.position, e.id\n";

// The queue row and its entries are replaced together, and only when every
// track exists and the current index points into the list.
constexpr std::string_view kSavePlayQueue = R"sql(-- name: SavePlayQueue :one
WITH ids AS (
  SELECT a.id, a.ord FROM unnest($2::uuid[]) WITH ORDINALITY AS a(id, ord)
), verdict AS (
  SELECT CASE
    WHEN EXISTS (SELECT 1 FROM ids WHERE NOT EXISTS
                   (SELECT 1 FROM tracks WHERE tracks.id = ids.id)) THEN 'unknown-track'
    WHEN $3::integer < 0 OR $3::integer >= (SELECT count(*) FROM ids) THEN 'index-out-of-range'
    ELSE 'written' END AS v
), saved AS (
  INSERT INTO play_queues (user_id, current_index, position_ms, changed_at, changed_by)
  SELECT $1, $3, $4, now(), $5 FROM verdict WHERE v = 'written'
  ON CONFLICT (user_id) DO UPDATE
    SET current_index = excluded.current_index, position_ms = excluded.position_ms,
        changed_at = excluded.changed_at, changed_by = excluded.changed_by
  RETURNING user_id
), cleared AS (
  DELETE FROM play_queue_entries e USING verdict WHERE e.user_id = $1 AND verdict.v = 'written'
), entries AS (
  INSERT INTO play_queue_entries (user_id, position, track_id)
  SELECT saved.user_id, (ids.ord - 1)::integer, ids.id FROM saved, ids
)
SELECT v FROM verdict
)sql";

constexpr std::string_view kClearPlayQueue = R"sql(-- name: ClearPlayQueue :exec
DELETE FROM play_queues WHERE user_id = $1
)sql";

// The bookmark columns have to come before the track columns, as the combined reader expects.
// Bookmarks changed at the same moment are ordered by track_id, which keeps the listing stable.
constexpr std::string_view kBookmarksOfUser =
    "-- name: BookmarksOfUser :many\n"
    "SELECT " BOOKMARK_COLUMNS ", " TRACK_COLUMNS_OF_T "\n"
    "FROM bookmarks b JOIN users u ON u.id = b.user_id\n"
    "JOIN tracks t ON t.id = b.track_id\n"
    "WHERE b.user_id = $1\n"
    "ORDER BY b.changed_at DESC, b.track_id\n";

// No row when the track does not exist.
constexpr std::string_view kSaveBookmark =
    "-- name: SaveBookmark :one\n"
    "WITH saved AS (\n"
    "  INSERT INTO bookmarks AS b (user_id, track_id, position_ms, comment)\n"
    "  SELECT $1, id, $3, $4 FROM tracks WHERE id = $2\n"
    "  ON CONFLICT (user_id, track_id) DO UPDATE\n"
    "    SET position_ms = excluded.position_ms, comment = excluded.comment, changed_at = now()\n"
    "  RETURNING b.*\n"
    ")\n"
    "SELECT " BOOKMARK_COLUMNS " FROM saved b JOIN users u ON u.id = b.user_id\n";

// RETURNING makes the deletion visible as a row, so remove can report a bookmark that was not
// there.
constexpr std::string_view kDeleteBookmark = R"sql(-- name: DeleteBookmark :one
DELETE FROM bookmarks WHERE user_id = $1 AND track_id = $2 RETURNING track_id
)sql";

#undef BOOKMARK_COLUMNS

} // namespace

Status scanRow(const db::Rows &r, int i, int first, PlayQueue &q) {
  return detail::scanColumns(r, i, first, q.UserID, q.Username, q.CurrentIndex, q.PositionMs,
                             q.ChangedAt, q.ChangedBy);
}

Status scanRow(const db::Rows &r, int i, int first, Bookmark &b) {
  return detail::scanColumns(r, i, first, b.UserID, b.Username, b.TrackID, b.PositionMs, b.Comment,
                             b.CreatedAt, b.ChangedAt);
}

// Reads one joined row in two parts: with first at 0, the bookmark takes columns 0 to 6 and the
// track starts at 7. Adding a bookmark column means raising the 7 as well.
Status scanRow(const db::Rows &r, int i, int first, BookmarkWithTrack &b) {
  if (auto st = scanRow(r, i, first, b.Bookmark); !st)
    return st;
  return detail::scanRow(r, i, first + 7, b.Track);
}

// Gives only the queue row; CurrentIndex is zero-based and was checked against the list when it
// was saved.
Result<PlayQueue> PlayQueues::ofUser(std::stop_token stop, const Uuid &userID) const {
  return one<PlayQueue>(*db_, std::move(stop), kPlayQueueOfUser, {userID});
}

// A user without a saved queue gets an empty list here, where ofUser gives NotFound.
Result<std::vector<Track>> PlayQueues::tracks(std::stop_token stop, const Uuid &userID) const {
  return many<Track>(*db_, std::move(stop), kPlayQueueTracks, {userID});
}

Result<WriteVerdict> PlayQueues::save(std::stop_token stop, const Uuid &userID,
                                      const QueueSave &q) const {
  // For three tracks, CurrentIndex 0 to 2 is accepted and 3 is refused; an empty list refuses
  // every index, so emptying a queue is the job of clear. An unknown track is reported ahead of a
  // bad index. The delete and the insert of entries see the same snapshot, so the delete removes
  // the old entries and not the new ones. New entries select from saved, which is empty after a
  // refusal.
  return one<WriteVerdict>(
      *db_, std::move(stop), kSavePlayQueue,
      {userID, detail::encodeUuidArray(q.TrackIDs), q.CurrentIndex, q.PositionMs, q.ChangedBy});
}

Status PlayQueues::clear(std::stop_token stop, const Uuid &userID) const {
  return exec(*db_, std::move(stop), kClearPlayQueue, {userID});
}

Result<std::vector<BookmarkWithTrack>> Bookmarks::ofUser(std::stop_token stop,
                                                         const Uuid &userID) const {
  return many<BookmarkWithTrack>(*db_, std::move(stop), kBookmarksOfUser, {userID});
}

Result<Bookmark> Bookmarks::save(std::stop_token stop, const Uuid &userID, const Uuid &trackID,
                                 std::int64_t positionMs, std::string_view comment) const {
  // The INSERT selects from tracks, so an unknown track saves nothing and one finds no row. On a
  // second save the position and the comment are overwritten, even by an empty comment, and
  // changed_at moves while created_at stays. The outer SELECT joins users because the bookmark row
  // itself has no username.
  return one<Bookmark>(*db_, std::move(stop), kSaveBookmark,
                       {userID, trackID, positionMs, comment});
}

Status Bookmarks::remove(std::stop_token stop, const Uuid &userID, const Uuid &trackID) const {
  auto removed = one<Uuid>(*db_, std::move(stop), kDeleteBookmark, {userID, trackID});
  if (!removed)
    return fail(std::move(removed.error()));
  return {};
}

} // namespace tamberlo::store
