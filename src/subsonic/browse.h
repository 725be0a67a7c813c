// The catalogue endpoints of the Subsonic API: artist indexes, browsing,
// album lists and search.
#pragma once

#include "catalogue/catalogue.h"
#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "db/dbq.h"
#include "http/http.h"
#include "subsonic/records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamberlo::subsonic {

struct browseHandlers {
  db::PoolPtr pool;

  http::Response getMusicFolders(http::Request &req) const;
  http::Response getIndexes(http::Request &req) const;
  http::Response getArtists(http::Request &req) const;
  http::Response getArtist(http::Request &req) const;
  http::Response getAlbum(http::Request &req) const;
  http::Response getSong(http::Request &req) const;
  http::Response getAlbumList2(http::Request &req) const;
  http::Response search3(http::Request &req) const;
};

// Reported to clients with every index; no article is cut from any name.
inline constexpr std::string_view kIgnoredArticles = "The El La Los Las Le Les";

// Paging of getAlbumList2 ("size", "offset") and search3 ("artistCount",
// "albumCount", "songCount"; their offsets go to the store unbounded).
inline constexpr std::int64_t kAlbumListDefaultSize = 10;
inline constexpr std::int64_t kAlbumListMaxSize = 500;
inline constexpr std::int64_t kSearchDefaultCount = 20;
inline constexpr std::int64_t kSearchMaxCount = 500;

// ---- artist indexes ----

struct ArtistIndexes {
  std::vector<Index> Indexes;
  // The newest artist updated_at, in milliseconds since the epoch; 0 for an
  // empty library.
  std::int64_t LastModified = 0;
};

// Every artist under its heading. Headings stand in the order their first
// artist comes in the store's sort-name order, and each group keeps that
// order, so a heading is never sorted on its own.
Result<ArtistIndexes> buildArtistIndexes(std::stop_token stop, const dbq::Queries &q);

// The heading of a sort name: "A" to "Z" for a leading Latin letter of either
// case, "#" for a digit, "?" for anything else (accented and non-Latin
// letters, punctuation, invalid UTF-8, a blank name). Unicode white space
// around the name is ignored.
std::string indexLetter(std::string_view sortName);

ArtistRef artistRef(const dbq::Artist &artist, std::int64_t albumCount);

// ---- records of browsing ----

// An album entry; songCount is left out when 0, duration and genre always.
AlbumRef albumRef(const dbq::Album &album, std::string_view artistName, std::int64_t songCount);
// The album with its songs: the song count and the sum of the songs' rounded
// durations are always written.
AlbumDetail albumDetail(const dbq::Album &album, std::string_view artistName,
                        std::vector<SongRef> songs);
SongRef songRef(const dbq::Track &track, std::string_view albumTitle, std::string_view artistName);

// Cover art is named by its album, whether a cover file exists or not.
std::string coverArtID(const dbq::Album &album);
// The calendar year, or 0 without a date.
std::int64_t yearFromDate(const std::optional<Date> &date);

// Album entries in the order of the rows, each named after its artist (a
// missing artist fails the call). When withSongCounts, each carries its song
// count (a failed count leaves every count at 0); otherwise every count is 0
// and the store is not asked.
Result<std::vector<AlbumRef>> albumRefs(std::stop_token stop, const catalogue::Catalogue &cat,
                                        std::vector<dbq::Album> albums, bool withSongCounts = true);

// Song entries in the order of the tracks, each named after its own album
// and artist; a missing album or artist fails the call with the not-found
// error.
Result<std::vector<SongRef>> songRefs(std::stop_token stop, const catalogue::Catalogue &cat,
                                      std::vector<dbq::Track> tracks);

// ---- album lists and search, shared by the tag and folder forms ----

// The album rows an album list asks for ("type", "size", "offset", "genre",
// "fromYear", "toYear"), or the failure to answer. "highest" and "starred"
// are empty (no ratings or stars are kept), like "recent" and "frequent".
std::expected<std::vector<dbq::Album>, Error>
albumListRows(std::stop_token stop, const catalogue::Catalogue &cat, const http::Params &p);

// The three parts of a search ("query" and the counts and offsets), or the
// failure to answer. An empty query, or one of exactly two double quotes,
// matches everything: clients page through the whole library that way. The
// albums carry song counts when albumSongCounts (albumRefs).
std::expected<SearchResult3Container, Error> searchCatalogue(std::stop_token stop,
                                                             const catalogue::Catalogue &cat,
                                                             const http::Params &p,
                                                             bool albumSongCounts = true);

} // namespace tamberlo::subsonic
