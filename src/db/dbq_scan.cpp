// Statements of the library scanner: one read of every track's change marks at
// the start of a scan, and track upserts written many rows per statement.
#include "db/dbq.h"
#include "db/dbq_decode.h"

#include <cstdio>

namespace tamberlo::dbq {

namespace {

// The select list must keep the order in which scanRow reads it. Without an ORDER BY the rows come
// back in no fixed order.
constexpr std::string_view kListTrackFileStates = R"sql(-- name: ListTrackFileStates :many
SELECT file_path, duration_ms, updated_at FROM tracks
)sql";

// UpsertTrack for many rows: the VALUES list is repeated once per row, and
// every row takes the same last parameter as its update time.
constexpr std::string_view kUpsertTracksHead = R"sql(-- name: UpsertTracks :exec
INSERT INTO tracks (title, album_id, artist_id, track_number, disc_number, duration_ms,
                    file_path, file_size, file_format, bitrate, mbid, genre, updated_at)
VALUES )sql";

// A path already stored keeps its row: id and added_at are not in the SET list, so they survive a
// rescan, while the other columns take the new values, NULLs included.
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
    updated_at = EXCLUDED.updated_at
)sql";

// Parameters per row, not counting the shared update time. It must match the column list in
// kUpsertTracksHead less updated_at, and the values UpsertTracks appends for each row. A full
// batch of 1000 rows binds 12 * 1000 + 1 = 12001 parameters, below the 65535 that PostgreSQL's
// protocol allows.
constexpr int kUpsertTrackColumns = 12;

// Numbers the placeholders row by row and ends each row with the shared last one. Two rows give
// ($1,...,$12,$25),($13,...,$24,$25).
std::string upsertTracksStatement(std::size_t rows) {
  std::string sql(kUpsertTracksHead);
  const std::string updatedAt = "$" + std::to_string(rows * kUpsertTrackColumns + 1);
  int param = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < kUpsertTrackColumns; ++c) {
      sql += '$';
      sql += std::to_string(param++);
      sql += ',';
    }
    sql += updatedAt;
    sql += ')';
  }
  sql += kUpsertTracksTail;
  return sql;
}

// ISO 8601 in UTC with microseconds, which the server reads as timestamptz.
std::string encodeTimestamp(Timestamp t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so a time before 1970 still gets the right day and a
  // non-negative time of day.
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

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, TrackFileState &s) {
  return scanColumns(r, i, first, s.FilePath, s.DurationMs, s.UpdatedAt);
}

Result<std::vector<TrackFileState>> Queries::ListTrackFileStates(std::stop_token stop) const {
  return detail::many<TrackFileState>(*db_, std::move(stop), kListTrackFileStates, {});
}

Status Queries::UpsertTracks(std::stop_token stop, std::span<const UpsertTrackParams> rows,
                             Timestamp updatedAt) const {
  // Zero rows would leave VALUES with nothing after it, which is a syntax error.
  if (rows.empty())
    return {};
  if (rows.size() > maxUpsertTracksRows)
    return fail("upsert tracks: " + std::to_string(rows.size()) + " rows, at most " +
                std::to_string(maxUpsertTracksRows) + " per statement");
  db::Args args;
  args.reserve(rows.size() * kUpsertTrackColumns + 1);
  for (const auto &t : rows) {
    // Binding is by position, so this order must follow the column list in kUpsertTracksHead.
    args.insert(args.end(),
                {t.Title, t.AlbumID, t.ArtistID, t.TrackNumber, t.DiscNumber, t.DurationMs,
                 t.FilePath, t.FileSize, t.FileFormat, t.Bitrate, t.Mbid, t.Genre});
  }
  // Must come after all the rows, because the statement refers to it as parameter rows * 12 + 1.
  args.emplace_back(encodeTimestamp(updatedAt));
  // One statement either writes the whole batch or, on an error in any row, none of it.
  auto done = db_->Exec(std::move(stop), upsertTracksStatement(rows.size()), args);
  if (!done)
    return fail(done.error());
  return {};
}

} // namespace tamberlo::dbq
