// Text-format column decoding and argument encoding for the query layer
// (internal to the store). Sessions run in UTC with ISO dates and hex bytea.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Every column of a track row, in the order scanRow(Track) reads them, for
// statements that name the table "t".
#define TRACK_COLUMNS_OF_T                                                                         \
  "t.id, t.title, t.album_id, t.artist_id, t.track_number, t.disc_number, t.duration_ms, "         \
  "t.file_path, t.file_size, t.file_format, t.bitrate, t.mbid, t.genre, t.added_at, "              \
  "t.updated_at, "                                                                                 \
  "t.artist_display, t.sort_title, t.track_total, t.disc_total, t.disc_subtitle, "                 \
  "t.release_track_mbid, t.isrc, t.bpm, t.comment, t.replay_gain_track_gain, "                     \
  "t.replay_gain_track_peak, t.replay_gain_album_gain, t.replay_gain_album_peak, t.sample_rate, "  \
  "t.bit_depth, t.channels, t.content_type, t.has_picture"

// The WHERE clause of a search ($1) over a table's folded "search_text":
// every word's pattern must match. The first three patterns are named one by
// one so that the trigram index takes them (a search of fewer words fills
// the rest with "%", which matches anything and keeps the planner's row
// estimate true); LIKE ALL checks any further words.
#define SEARCH_TEXT_MATCHES                                                                        \
  "WHERE search_text LIKE search_pattern($1, 1) AND search_text LIKE search_pattern($1, 2)\n"      \
  "  AND search_text LIKE search_pattern($1, 3)\n"                                                 \
  "  AND search_text LIKE ALL ((search_patterns($1))[4:])\n"

// One part of a search's answers, read in the listing's ORDER (its first 500
// characters, as indexed, then the whole value and the identifier) and cut
// on its own after LIMIT rows: a part that many rows match is read from an
// index in that order, a part that few rows match is found by a trigram
// index and sorted.
#define SEARCH_PART(TABLE, ORDER, RANK, CONDITION, LIMIT)                                          \
  "(SELECT " RANK " AS search_rank, left(" ORDER ", 500) AS search_order, * FROM " TABLE           \
  "\n" SEARCH_TEXT_MATCHES "  AND " CONDITION "\nORDER BY search_order, " ORDER                    \
  ", id\nLIMIT " LIMIT ")\n"
#define SEARCH_PAGE_END "$2::bigint + $3::bigint"
// Parts found by trigrams read at least 1000 rows, so that the planner walks an
// index in order only for a word that many rows hold, not in the hope of a
// few rows it estimates are there when there are none (or they all sit at
// the index's far end). The part of names starting with the search walks
// only the names that start with its first two characters.
#define SEARCH_PAGE_END_OR_MORE "greatest($2::bigint + $3::bigint, 1000)"

// clang-format off
#define SEARCH_NAME_STARTS(NAME) NAME " LIKE search_fold($1) || '%'"
#define SEARCH_REST_STARTS "search_rest LIKE '% ' || search_fold($1) || '%'"
#define SEARCH_FIRST_TWO_PLAIN(NAME)                                                               \
  "(length(search_fold($1)) < 2 OR left(search_fold($1), 2) ~ '[%_\\\\]'"                          \
  " OR left(" NAME ", 2) = left(search_fold($1), 2))"

// A page of a search's answers, best first: the folded NAME is the whole
// search (rank 0), then a word of it starts with the search (rank 1: at its
// start, where the index on its first two characters reads them in order
// when the search starts with two plain characters; or at a later word, which
// "search_rest" indexes), then the search is elsewhere in the row (rank 2).
// Within a rank, the listing's ORDER, ending in the identifier so that pages
// never overlap. Rank 2 is read only when ranks 0 and 1 leave room on the
// page (each of their parts holds all its rows or a whole page), so a common
// word never walks an index looking for rows the better ranks already took.
#define RANKED_SEARCH(COLUMNS, TABLE, NAME, ORDER)                                                 \
  "WITH best AS MATERIALIZED (\n"                                                                  \
  SEARCH_PART(TABLE, ORDER, "0", NAME " = search_fold($1)", SEARCH_PAGE_END)                       \
  "UNION ALL\n"                                                                                    \
  SEARCH_PART(TABLE, ORDER, "1",                                                                   \
              NAME " <> search_fold($1) AND " SEARCH_NAME_STARTS(NAME)                             \
              " AND " SEARCH_FIRST_TWO_PLAIN(NAME),                                                \
              SEARCH_PAGE_END)                                                                     \
  "UNION ALL\n"                                                                                    \
  SEARCH_PART(TABLE, ORDER, "1",                                                                   \
              NAME " <> search_fold($1) AND NOT " SEARCH_NAME_STARTS(NAME)                         \
              " AND " SEARCH_REST_STARTS,                                                          \
              SEARCH_PAGE_END_OR_MORE)                                                             \
  ")\nSELECT " COLUMNS " FROM (\nSELECT * FROM best UNION ALL\n(SELECT * FROM (\n"                \
  SEARCH_PART(TABLE, ORDER, "2",                                                                   \
              NAME " <> search_fold($1) AND NOT " SEARCH_NAME_STARTS(NAME)                         \
              " AND NOT " SEARCH_REST_STARTS,                                                      \
              SEARCH_PAGE_END_OR_MORE)                                                             \
  ") rest\nWHERE (SELECT count(*) FROM best) < " SEARCH_PAGE_END ")\n"                             \
  ") ranked\nORDER BY search_rank, search_order, " ORDER ", id\nLIMIT $2 OFFSET $3\n"
// clang-format on

namespace tamberlo::store::detail {

Status decode(std::string_view text, Uuid &out);
Status decode(std::string_view text, std::string &out);
Status decode(std::string_view text, std::int32_t &out);
Status decode(std::string_view text, std::int64_t &out);
Status decode(std::string_view text, double &out);
Status decode(std::string_view text, bool &out);
Status decode(std::string_view text, Timestamp &out);
Status decode(std::string_view text, Date &out);
// "year", "month" or "day".
Status decode(std::string_view text, DatePrecision &out);
Status decode(std::string_view text, std::vector<std::uint8_t> &out);
Status decode(std::string_view text, std::vector<std::string> &out);

// A column that must not be NULL.
template <typename T> Status scanColumn(const db::Rows &rows, int row, int col, T &out) {
  if (rows.isNull(row, col))
    return fail("cannot scan NULL into a non-optional value");
  return decode(rows.text(row, col), out);
}

template <typename T>
Status scanColumn(const db::Rows &rows, int row, int col, std::optional<T> &out) {
  if (rows.isNull(row, col)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto st = decode(rows.text(row, col), value); !st)
    return st;
  out = std::move(value);
  return {};
}

// Decodes consecutive columns starting at `first` into the given fields.
template <typename... Fields>
Status scanColumns(const db::Rows &rows, int row, int first, Fields &...fields) {
  if (rows.columns() < first + static_cast<int>(sizeof...(Fields)))
    return fail("result has " + std::to_string(rows.columns()) + " columns, want " +
                std::to_string(first + sizeof...(Fields)));
  Status st;
  int col = first;
  auto one = [&](auto &field) {
    if (!st)
      return;
    if (auto s = scanColumn(rows, row, col, field); !s)
      st = fail(std::move(s.error()).wrap("can't scan column " + std::to_string(col)));
    ++col;
  };
  (one(fields), ...);
  return st;
}

// ---- Rows: one reader per record, its columns from `first` on ----

Status scanRow(const db::Rows &r, int i, int first, Artist &a);
Status scanRow(const db::Rows &r, int i, int first, Album &a);
Status scanRow(const db::Rows &r, int i, int first, AlbumWithArtistSort &a);
Status scanRow(const db::Rows &r, int i, int first, Track &t);
Status scanRow(const db::Rows &r, int i, int first, User &u);
Status scanRow(const db::Rows &r, int i, int first, UserName &u);
Status scanRow(const db::Rows &r, int i, int first, Session &s);
Status scanRow(const db::Rows &r, int i, int first, IDCount &c);
Status scanRow(const db::Rows &r, int i, int first, TrackSums &c);
Status scanRow(const db::Rows &r, int i, int first, ArtistWithAlbumCount &a);
Status scanRow(const db::Rows &r, int i, int first, GenreCount &g);
Status scanRow(const db::Rows &r, int i, int first, CatalogueTotals &t);
Status scanRow(const db::Rows &r, int i, int first, TrackFileState &s);
Status scanRow(const db::Rows &r, int i, int first, ArtistKey &a);
Status scanRow(const db::Rows &r, int i, int first, AlbumKey &a);
Status scanRow(const db::Rows &r, int i, int first, AlbumPictureSource &a);
Status scanRow(const db::Rows &r, int i, int first, ArtistAlbumFile &f);
Status scanRow(const db::Rows &r, int i, int first, std::int64_t &n);
Status scanRow(const db::Rows &r, int i, int first, Uuid &id);
Status scanRow(const db::Rows &r, int i, int first, ListEntry &e);

// ---- The three kinds of statement ----

template <typename T>
Result<T> one(db::DBTX &db, std::stop_token stop, std::string_view sql, const db::Args &args) {
  auto rows = db.QueryRow(std::move(stop), sql, args);
  if (!rows)
    return fail(rows.error());
  T out{};
  if (auto st = scanRow(*rows, 0, 0, out); !st)
    return fail(st.error());
  return out;
}

template <typename T>
Result<std::vector<T>> many(db::DBTX &db, std::stop_token stop, std::string_view sql,
                            const db::Args &args) {
  auto rows = db.Query(std::move(stop), sql, args);
  if (!rows)
    return fail(rows.error());
  std::vector<T> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    if (auto st = scanRow(*rows, i, 0, out[static_cast<std::size_t>(i)]); !st)
      return fail(st.error());
  return out;
}

inline Status exec(db::DBTX &db, std::stop_token stop, std::string_view sql, const db::Args &args) {
  auto r = db.Exec(std::move(stop), sql, args);
  if (!r)
    return fail(r.error());
  return {};
}

std::string encodeDate(const Date &date);
db::Arg dateArg(const std::optional<Date> &date);
// The stored word of a date's precision: "year", "month" or "day".
db::Arg precisionArg(DatePrecision precision);
// How many columns scanRow(Album) reads.
inline constexpr int kAlbumColumns = 19;
// A finite double in its shortest exact form; NULL when absent.
db::Arg doubleArg(const std::optional<double> &value);
// An int[] literal: {1,2,...}.
std::string encodeIntArray(std::span<const std::int32_t> values);
// A time as microseconds since the epoch, the form statements take times
// in ('epoch'::timestamptz + $n * interval '1 microsecond'): exact,
// whatever the session's time zone.
inline std::int64_t micros(Timestamp at) {
  return at.time_since_epoch().count();
}

// A uuid[] literal: {a,b,...}.
std::string encodeUuidArray(std::span<const Uuid> ids);
// A text[] literal with every element quoted: {"a","b\"c",...}.
std::string encodeTextArray(std::span<const std::string> texts);

} // namespace tamberlo::store::detail
