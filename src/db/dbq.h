// The named queries over the catalogue (artists, albums, tracks) and the
// accounts (users, sessions).
//
// Each operation of Queries runs exactly one statement on the DBTX it was built
// over (usually the shared pool, which lends a connection per statement) and
// turns the rows into plain records. Nothing is cached, no transaction is
// opened, nothing is retried, nothing is logged.
//
// Three kinds of operation:
//   one   -> Result<Record or count>; no row gives an Error of kind
//            ErrorKind::NotFound ("no rows in result set").
//   many  -> Result<std::vector<Record>>; no row gives an empty list.
//   exec  -> Status; touching no row is not an error.
// A statement whose stop token fires is cancelled on the server and the call
// returns an Error of kind ErrorKind::Cancelled. Database errors (constraint
// violations, a negative LIMIT) come back with kind Other and the server's
// message.
//
// API tokens are never stored in the clear: CreateUser stores the lower-case
// hexadecimal SHA-256 digest of the token (computed here, so the clear token
// never reaches the database) and GetUserByAPIToken looks up the digest of the
// token it is given. User::ApiToken therefore holds the digest.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::dbq {

using Bytes = std::vector<std::uint8_t>;

// ---- Row records (fields in select-list order) ----

struct Artist {
  Uuid ID;
  std::string Name;
  std::string SortName;
  std::optional<std::string> Mbid;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

struct Album {
  Uuid ID;
  std::string Title;
  std::string SortTitle;
  Uuid ArtistID;
  std::optional<Date> ReleaseDate;
  std::optional<std::string> Mbid;
  std::optional<std::string> CoverArtPath;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

struct Track {
  Uuid ID;
  std::string Title;
  Uuid AlbumID;
  Uuid ArtistID;
  std::optional<std::int32_t> TrackNumber;
  std::optional<std::int32_t> DiscNumber;
  std::int32_t DurationMs{};
  std::string FilePath;
  std::int64_t FileSize{};
  std::string FileFormat;
  std::optional<std::int32_t> Bitrate;
  std::optional<std::string> Mbid;
  std::optional<std::string> Genre;
  Timestamp AddedAt;
  Timestamp UpdatedAt;
};

struct ListAlbumsAlphaByArtistRow {
  dbq::Album Album;
  std::string ArtistSortName;
};

struct User {
  Uuid ID;
  std::string Username;
  std::string PasswordHash;
  std::string ApiToken; // SHA-256 hex digest of the API token
  bool IsAdmin{};
  Timestamp CreatedAt;
  std::optional<std::string> SubsonicPassword;
};

struct Session {
  Uuid ID;
  Uuid UserID;
  Bytes TokenHash;
  std::string UserAgent;
  Timestamp CreatedAt;
  Timestamp LastSeenAt;
};

// Rows of the batch counts: only ids that have at least one row appear.
struct CountAlbumsByArtistIDsRow {
  Uuid ArtistID;
  std::int64_t Count{};
};

struct CountTracksByAlbumIDsRow {
  Uuid AlbumID;
  std::int64_t Count{};
};

// Every artist with the number of its albums (0 for none), for the Subsonic
// artist indexes.
struct ListArtistsWithAlbumCountRow {
  dbq::Artist Artist;
  std::int64_t AlbumCount{};
};

// What a scan needs to know of a stored track to pass over an unchanged file.
struct TrackFileState {
  std::string FilePath;
  std::int32_t DurationMs{};
  Timestamp UpdatedAt;
};

struct ListGenresWithCountsRow {
  std::string Genre;
  std::int64_t SongCount{};
  std::int64_t AlbumCount{};
};

// ---- Parameter records (fields in binding order: first field is $1) ----

struct GetAlbumByArtistAndTitleParams {
  Uuid ArtistID;
  std::string Title;
};

struct ListArtistsAlphaParams {
  std::int32_t Limit{};
  std::int32_t Offset{};
};
struct ListArtistsNewestParams {
  std::int32_t Limit{};
  std::int32_t Offset{};
};
struct ListAlbumsAlphaByNameParams {
  std::int32_t Limit{};
  std::int32_t Offset{};
};
struct ListAlbumsNewestParams {
  std::int32_t Limit{};
  std::int32_t Offset{};
};
struct ListAlbumsAlphaByArtistParams {
  std::int32_t Limit{};
  std::int32_t Offset{};
};

struct ListAlbumsByGenreParams {
  std::optional<std::string> Genre;
  std::int32_t Limit{};
  std::int32_t Offset{};
};

// Column1 is the search term; absent matches nothing, "" matches everything.
// "%" and "_" in the term act as wildcards, "\" escapes the next character.
struct SearchArtistsParams {
  std::optional<std::string> Column1;
  std::int32_t Limit{};
  std::int32_t Offset{};
};
struct SearchAlbumsParams {
  std::optional<std::string> Column1;
  std::int32_t Limit{};
  std::int32_t Offset{};
};
struct SearchTracksParams {
  std::optional<std::string> Column1;
  std::int32_t Limit{};
  std::int32_t Offset{};
};

// Genre matches exactly; FromYear and ToYear bound the album's release year
// (inclusive); absent values do not filter.
struct ListRandomTracksParams {
  std::int32_t Limit{};
  std::int32_t Window{};
  std::optional<std::string> Genre;
  std::optional<std::int32_t> FromYear;
  std::optional<std::int32_t> ToYear;
};

struct ListAlbumsByYearParams {
  std::int32_t FromYear{};
  std::int32_t ToYear{};
  std::int32_t Limit{};
  std::int32_t Offset{};
};

struct UpsertArtistParams {
  std::string Name;
  std::string SortName;
  std::optional<std::string> Mbid;
};

struct UpsertAlbumParams {
  std::string Title;
  std::string SortTitle;
  Uuid ArtistID;
  std::optional<Date> ReleaseDate;
  std::optional<std::string> Mbid;
  std::optional<std::string> CoverArtPath;
};

struct UpsertTrackParams {
  std::string Title;
  Uuid AlbumID;
  Uuid ArtistID;
  std::optional<std::int32_t> TrackNumber;
  std::optional<std::int32_t> DiscNumber;
  std::int32_t DurationMs{};
  std::string FilePath;
  std::int64_t FileSize{};
  std::string FileFormat;
  std::optional<std::int32_t> Bitrate;
  std::optional<std::string> Mbid;
  std::optional<std::string> Genre;
};

struct CreateUserParams {
  std::string Username;
  std::string PasswordHash;
  std::string ApiToken; // the clear token; its digest is stored
  bool IsAdmin{};
};

struct InsertSessionParams {
  Uuid UserID;
  Bytes TokenHash;
  std::string UserAgent;
};

struct SetSubsonicPasswordParams {
  Uuid ID;
  std::optional<std::string> SubsonicPassword;
};

// ---- The operations ----

class Queries {
public:
  explicit Queries(db::DBTX &db) : db_(&db) {}

  // Artists
  Result<Artist> GetArtistByID(std::stop_token stop, const Uuid &id) const;
  Result<Artist> GetArtistByName(std::stop_token stop, std::string_view name) const;
  Result<std::vector<Artist>> ListArtists(std::stop_token stop) const;
  Result<std::vector<Artist>> ListArtistsAlpha(std::stop_token stop,
                                               const ListArtistsAlphaParams &arg) const;
  Result<std::vector<Artist>> ListArtistsNewest(std::stop_token stop,
                                                const ListArtistsNewestParams &arg) const;
  Result<std::vector<Artist>> SearchArtists(std::stop_token stop,
                                            const SearchArtistsParams &arg) const;
  Result<std::int64_t> CountArtists(std::stop_token stop) const;
  Result<std::int64_t> CountArtistsMatching(std::stop_token stop, std::string_view dollar_1) const;
  Result<Artist> UpsertArtist(std::stop_token stop, const UpsertArtistParams &arg) const;
  // Extra batch lookups for the front ends; order by id.
  Result<std::vector<Artist>> GetArtistsByIDs(std::stop_token stop,
                                              std::span<const Uuid> ids) const;

  // Albums
  Result<Album> GetAlbumByID(std::stop_token stop, const Uuid &id) const;
  Result<Album> GetAlbumByArtistAndTitle(std::stop_token stop,
                                         const GetAlbumByArtistAndTitleParams &arg) const;
  Result<std::vector<Album>> ListAlbumsByArtist(std::stop_token stop, const Uuid &artistID) const;
  Result<std::vector<Album>> ListAlbumsAlphaByName(std::stop_token stop,
                                                   const ListAlbumsAlphaByNameParams &arg) const;
  Result<std::vector<ListAlbumsAlphaByArtistRow>>
  ListAlbumsAlphaByArtist(std::stop_token stop, const ListAlbumsAlphaByArtistParams &arg) const;
  Result<std::vector<Album>> ListAlbumsNewest(std::stop_token stop,
                                              const ListAlbumsNewestParams &arg) const;
  Result<std::vector<Album>> ListAlbumsRandom(std::stop_token stop, std::int32_t limit) const;
  Result<std::vector<Album>> ListAlbumsByGenre(std::stop_token stop,
                                               const ListAlbumsByGenreParams &arg) const;
  Result<std::vector<Album>> SearchAlbums(std::stop_token stop,
                                          const SearchAlbumsParams &arg) const;
  Result<std::int64_t> CountAlbumsMatching(std::stop_token stop, std::string_view dollar_1) const;
  Result<Album> UpsertAlbum(std::stop_token stop, const UpsertAlbumParams &arg) const;
  Result<std::vector<Album>> GetAlbumsByIDs(std::stop_token stop, std::span<const Uuid> ids) const;
  Result<std::vector<CountAlbumsByArtistIDsRow>>
  CountAlbumsByArtistIDs(std::stop_token stop, std::span<const Uuid> artistIDs) const;

  // Tracks
  Result<Track> GetTrackByID(std::stop_token stop, const Uuid &id) const;
  Result<Track> GetTrackByPath(std::stop_token stop, std::string_view filePath) const;
  Result<std::vector<Track>> ListTracksByAlbum(std::stop_token stop, const Uuid &albumID) const;
  Result<std::vector<Track>> SearchTracks(std::stop_token stop,
                                          const SearchTracksParams &arg) const;
  Result<std::int64_t> CountTracksByAlbum(std::stop_token stop, const Uuid &albumID) const;
  Result<std::int64_t> CountTracksMatching(std::stop_token stop, std::string_view dollar_1) const;
  Result<Track> UpsertTrack(std::stop_token stop, const UpsertTrackParams &arg) const;
  Result<std::vector<CountTracksByAlbumIDsRow>>
  CountTracksByAlbumIDs(std::stop_token stop, std::span<const Uuid> albumIDs) const;

  // Users
  Result<std::int64_t> CountUsers(std::stop_token stop) const;
  Result<User> CreateUser(std::stop_token stop, const CreateUserParams &arg) const;
  Result<User> GetUserByID(std::stop_token stop, const Uuid &id) const;
  Result<User> GetUserByUsername(std::stop_token stop, std::string_view username) const;
  Result<User> GetUserByAPIToken(std::stop_token stop, std::string_view apiToken) const;
  Status SetSubsonicPassword(std::stop_token stop, const SetSubsonicPasswordParams &arg) const;

  // Sessions
  Result<Session> InsertSession(std::stop_token stop, const InsertSessionParams &arg) const;
  Result<Session> GetSessionByTokenHash(std::stop_token stop,
                                        std::span<const std::uint8_t> tokenHash) const;
  Status TouchSessionLastSeen(std::stop_token stop, const Uuid &id) const;
  Status DeleteSession(std::stop_token stop, const Uuid &id) const;
  Status DeleteSessionByTokenHash(std::stop_token stop,
                                  std::span<const std::uint8_t> tokenHash) const;

  // Subsonic catalogue (dbq_subsonic.cpp)
  // ListArtists with each artist's album count, in one statement; ordered
  // by sort_name like ListArtists.
  Result<std::vector<ListArtistsWithAlbumCountRow>>
  ListArtistsWithAlbumCount(std::stop_token stop) const;

  // Subsonic client endpoints (dbq_clients.cpp)
  // Every distinct genre of the tracks that is not blank, with its number of
  // tracks and of albums holding such tracks; ordered by genre.
  Result<std::vector<ListGenresWithCountsRow>> ListGenresWithCounts(std::stop_token stop) const;
  // Up to Limit tracks in random order, read from one window of at most
  // Window consecutive track identifiers that starts at a random point and
  // wraps around the end (an index range scan, never a sort of the whole
  // table). Identifiers are random UUIDs, so the window is a random sample;
  // when no more than Window tracks match, every one is a candidate.
  Result<std::vector<Track>> ListRandomTracks(std::stop_token stop,
                                              const ListRandomTracksParams &arg) const;
  // Albums released from the year FromYear to the year ToYear (either may be
  // the larger), by year ascending, or descending when FromYear > ToYear,
  // then by sort title; albums without a date are left out.
  Result<std::vector<Album>> ListAlbumsByYear(std::stop_token stop,
                                              const ListAlbumsByYearParams &arg) const;
  // The tracks with these identifiers, ordered by id; unknown ones are absent.
  Result<std::vector<Track>> GetTracksByIDs(std::stop_token stop, std::span<const Uuid> ids) const;

  // Library scanner (dbq_scan.cpp)
  // The path, duration and last update of every track.
  Result<std::vector<TrackFileState>> ListTrackFileStates(std::stop_token stop) const;
  // UpsertTrack for up to maxUpsertTracksRows rows in one statement, with
  // updatedAt as every row's update time (the scan passes when it read the
  // files, so a file changed after that is seen as changed by the next scan).
  // The rows' paths must differ: a statement cannot update one row twice.
  Status UpsertTracks(std::stop_token stop, std::span<const UpsertTrackParams> rows,
                      Timestamp updatedAt) const;
  static constexpr std::size_t maxUpsertTracksRows = 1000;

private:
  db::DBTX *db_;
};

inline Queries New(db::DBTX &db) {
  return Queries(db);
}

// The lower-case hexadecimal SHA-256 digest of an API token, as stored in
// users.api_token.
std::string HashAPIToken(std::string_view apiToken);

} // namespace tamberlo::dbq
