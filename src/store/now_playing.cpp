/*
 * Keeps one row per user and player in now_playing and reads back the recent ones. announce writes
 * that row and deletes the expired ones in the same statement, while since filters by start time
 * itself and so does not depend on that deletion. Times travel as microsecond counts and become
 * timestamps by being added to the epoch inside the SQL.
 */
#include "store/now_playing.h"
#include "store/decode.h"

namespace tamberlo::store {

// The fields follow the column order of kNowPlayingSince; a column moved there has to move here
// too.
Status scanRow(const db::Rows &r, int i, int first, NowPlaying &n) {
  return detail::scanColumns(r, i, first, n.UserID, n.Username, n.Player, n.TrackID, n.StartedAt);
}

namespace {

using detail::many;
using detail::one;

using detail::micros;

// Expired notices go on every write, so the table never holds more than
// the last ten minutes' worth whatever the readers do.
constexpr std::string_view kAnnounceNowPlaying = R"sql(-- name: AnnounceNowPlaying :one
WITH expired AS (
  DELETE FROM now_playing
  WHERE started_at < 'epoch'::timestamptz + $5::bigint * interval '1 microsecond'
)
INSERT INTO now_playing (user_id, player, track_id, started_at)
SELECT $1, $2, id, 'epoch'::timestamptz + $4::bigint * interval '1 microsecond'
FROM tracks WHERE id = $3
ON CONFLICT (user_id, player) DO UPDATE
SET track_id = EXCLUDED.track_id, started_at = EXCLUDED.started_at
RETURNING track_id
)sql";

constexpr std::string_view kNowPlayingSince = R"sql(-- name: NowPlayingSince :many
SELECT n.user_id, u.username, n.player, n.track_id, n.started_at
FROM now_playing n JOIN users u ON u.id = n.user_id
WHERE n.started_at >= 'epoch'::timestamptz + $1::bigint * interval '1 microsecond'
ORDER BY n.started_at DESC, u.username, n.player
)sql";

} // namespace

Status NowPlayingNotices::announce(std::stop_token stop, const Uuid &userID,
                                   std::string_view player, const Uuid &trackID, Timestamp at,
                                   Timestamp expired) const {
  // Arguments bind by position, so $4 is the start and $5 the expiry cutoff. The INSERT selects
  // from tracks, so an unknown track inserts nothing, RETURNING yields no row and one gives
  // NotFound; the expired rows are deleted even then.
  auto row = one<Uuid>(*db_, std::move(stop), kAnnounceNowPlaying,
                       {userID, std::string(player), trackID, micros(at), micros(expired)});
  if (!row)
    return fail(row.error());
  return {};
}

Result<std::vector<NowPlaying>> NowPlayingNotices::since(std::stop_token stop,
                                                         Timestamp since) const {
  return many<NowPlaying>(*db_, std::move(stop), kNowPlayingSince, {micros(since)});
}

} // namespace tamberlo::store
