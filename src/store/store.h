// The store: named SQL per entity (artists, albums, tracks, users, sessions,
// locks) and the plain records its rows become.
//
// Each operation runs exactly one statement on the DBTX it was built over
// (usually the shared pool, which lends a connection per statement). Nothing
// is cached, no transaction is opened, nothing is retried, nothing is logged,
// and no policy lives here: secrets arrive already hashed or sealed.
//
// Three kinds of operation:
//   one   -> Result<Record or count>; no row gives an Error of kind
//            ErrorKind::NotFound ("no rows in result set").
//   many  -> Result<std::vector<Record>>; no row gives an empty list.
//   exec  -> Status; touching no row is not an error.
// A statement whose stop token fires is cancelled on the server and the call
// returns ErrorKind::Cancelled; a unique violation is ErrorKind::Conflict;
// other database errors (a negative LIMIT) come back with kind Other and the
// server's message.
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

namespace tamberlo::store {

using Bytes = std::vector<std::uint8_t>;

// One page of an ordered listing.
struct Page {
  std::int32_t Limit{};
  std::int32_t Offset{};
};

// A number of rows per identifier; batch counts list only identifiers that
// have at least one row, ordered by identifier.
// What a scan needs to know of a stored artist to find it again.
struct ArtistKey {
  Uuid ID;
  std::string Name;
};

struct IDCount {
  Uuid ID;
  std::int64_t Count{};
};

// An album's tracks: how many, and how long they play in whole seconds,
// each track rounded on its own (halves up) as its song record shows it, so
// that the sum is what the album's songs add up to.
struct TrackSums {
  Uuid ID; // the album's
  std::int64_t Count{};
  std::int64_t DurationSec{};
};

// A search term: absent matches nothing, "" matches everything. Otherwise
// every word must be found in the row's searchable text, ignoring letter
// case, accents and punctuation; inside a word "%" and "_" act as wildcards
// and "\" escapes the next character. Exact names come first, then names
// with a word starting with the term, then the rest.
using Term = std::optional<std::string>;

// The term that pages through everything, in the listing's plain order.
inline bool everything(const Term &term) {
  return term && term->empty();
}

// ---- Artists ----

struct Artist {
  Uuid ID;
  std::string Name;
  std::string SortName;
  std::optional<std::string> Mbid;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  bool HasImage{}; // the artist's folder held a picture at the last scan
};

// Whether an artist has a picture, as a scan found it.
struct ArtistImage {
  Uuid ID;
  bool HasImage{};
};

struct ArtistFields {
  std::string Name;
  std::string SortName;
  std::optional<std::string> Mbid;
};

struct ArtistWithAlbumCount {
  store::Artist Artist;
  std::int64_t AlbumCount{};
};

class Artists {
public:
  explicit Artists(db::DBTX &db) : db_(&db) {}

  Result<Artist> byID(std::stop_token stop, const Uuid &id) const;
  Result<Artist> byName(std::stop_token stop, std::string_view name) const;
  // Ordered by identifier; unknown identifiers are absent.
  Result<std::vector<Artist>> byIDs(std::stop_token stop, std::span<const Uuid> ids) const;
  // Every artist by sort name.
  Result<std::vector<Artist>> all(std::stop_token stop) const;
  // The listed artists: those of at least one album (as its album artist).
  // By sort name (in the database's name_order collation) and identifier,
  // with the number of their albums, in one grouped scan instead of one
  // album listing per artist.
  Result<std::vector<ArtistWithAlbumCount>> withAlbumCounts(std::stop_token stop) const;
  // A page of the listed artists, in the order of withAlbumCounts or newest
  // first.
  Result<std::vector<Artist>> alphabetical(std::stop_token stop, Page page) const;
  Result<std::vector<Artist>> newest(std::stop_token stop, Page page) const;
  Result<std::vector<Artist>> search(std::stop_token stop, const Term &term, Page page) const;
  // Every artist; the listed ones.
  Result<std::int64_t> count(std::stop_token stop) const;
  Result<std::int64_t> countWithAlbums(std::stop_token stop) const;
  Result<std::int64_t> countMatching(std::stop_token stop, std::string_view term) const;
  // Records whether each artist has a picture; an artist whose answer
  // changes counts as updated. Unknown identifiers are passed over.
  Status setImages(std::stop_token stop, std::span<const ArtistImage> images) const;
  // Inserts, or updates the artist of exactly the same name: its sort name
  // is replaced, its MusicBrainz identifier only by a given one. Never
  // fails on an identifier another artist holds too.
  Result<Artist> upsert(std::stop_token stop, const ArtistFields &fields) const;
  // A new artist, for a caller that found none of the name.
  Result<Artist> insert(std::stop_token stop, const ArtistFields &fields) const;
  // Every artist's name and identifier, oldest first (the one upsert would
  // update).
  Result<std::vector<ArtistKey>> keys(std::stop_token stop) const;

private:
  db::DBTX *db_;
};

// ---- Albums ----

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
  std::optional<std::string> ArtistDisplay; // the album artist as tagged
  bool Compilation{};
  std::optional<Date> OriginalDate;
  std::vector<std::string> ReleaseTypes;
  std::vector<std::string> RecordLabels;
  std::optional<std::string> ReleaseGroupMbid;
  std::int32_t ScannerVersion{}; // of the reader that last filled the fields
  // Whether a cover is found for it (CoverArtPath, the sidecar, or a picture
  // one of its tracks embeds) as of the last scan.
  bool HasCover{};
  // How much of each date the tags gave.
  DatePrecision ReleaseDatePrecision = DatePrecision::Day;
  DatePrecision OriginalDatePrecision = DatePrecision::Day;
};

struct AlbumFields {
  std::string Title;
  std::string SortTitle;
  Uuid ArtistID;
  std::optional<Date> ReleaseDate;
  std::optional<std::string> Mbid;
  std::optional<std::string> CoverArtPath;
  std::optional<std::string> ArtistDisplay;
  bool Compilation{};
  std::optional<Date> OriginalDate;
  std::vector<std::string> ReleaseTypes;
  std::vector<std::string> RecordLabels;
  std::optional<std::string> ReleaseGroupMbid;
  std::int32_t ScannerVersion{};
  // Every album artist in order, ArtistID first; empty means ArtistID alone.
  std::vector<Uuid> ArtistIDs;
  DatePrecision ReleaseDatePrecision = DatePrecision::Day;
  DatePrecision OriginalDatePrecision = DatePrecision::Day;
};

// Where an album's cover may come from: the file of its first track (disc,
// number, then path), beside which its sidecar is looked for, and whether
// any of its tracks embeds a picture.
struct AlbumPictureSource {
  Uuid ID;
  std::string FirstFile;
  bool AnyEmbedded{};
};

// An album's cover as a scan found it.
struct AlbumCover {
  Uuid ID;
  std::optional<std::string> SidecarPath;
  bool HasCover{};
};

// One entry of an ordered list linked to a row: an album's or a track's
// artists, a track's genres (Name is the artist's or genre's name).
struct ListEntry {
  Uuid OwnerID; // the album or track
  std::int32_t Position{};
  Uuid ID; // the artist or genre
  std::string Name;
};

// What a scan needs to know of a stored album to find it again.
struct AlbumKey {
  Uuid ID;
  Uuid ArtistID;
  std::string Title;
  std::int32_t ScannerVersion{};
};

struct AlbumWithArtistSort {
  store::Album Album;
  std::string ArtistSortName;
};

class Albums {
public:
  explicit Albums(db::DBTX &db) : db_(&db) {}

  Result<Album> byID(std::stop_token stop, const Uuid &id) const;
  Result<Album> byArtistAndTitle(std::stop_token stop, const Uuid &artistID,
                                 std::string_view title) const;
  // Ordered by identifier; unknown identifiers are absent.
  Result<std::vector<Album>> byIDs(std::stop_token stop, std::span<const Uuid> ids) const;
  // By release date (undated last), then sort title.
  Result<std::vector<Album>> byArtist(std::stop_token stop, const Uuid &artistID) const;
  Result<std::vector<Album>> alphabeticalByName(std::stop_token stop, Page page) const;
  Result<std::vector<AlbumWithArtistSort>> alphabeticalByArtist(std::stop_token stop,
                                                                Page page) const;
  Result<std::vector<Album>> newest(std::stop_token stop, Page page) const;
  Result<std::vector<Album>> random(std::stop_token stop, std::int32_t limit) const;
  // Albums holding a track of exactly this genre (among its genres).
  Result<std::vector<Album>> byGenre(std::stop_token stop, const std::optional<std::string> &genre,
                                     Page page) const;
  // Albums released from fromYear to toYear (either may be the larger), by
  // year ascending, or descending when fromYear > toYear, then by sort
  // title; albums without a date are left out.
  Result<std::vector<Album>> byYear(std::stop_token stop, std::int32_t fromYear,
                                    std::int32_t toYear, Page page) const;
  Result<std::vector<Album>> search(std::stop_token stop, const Term &term, Page page) const;
  Result<std::int64_t> countMatching(std::stop_token stop, std::string_view term) const;
  Result<std::vector<IDCount>> countByArtists(std::stop_token stop,
                                              std::span<const Uuid> artistIDs) const;
  // How many albums a listing holds in all, in one statement: every album,
  // the dated ones (byYear), or the user's starred, rated, played and last
  // played ones (as the user's album lists hold them).
  enum class Set { All, Dated, StarredBy, RatedBy, PlayedBy, LastPlayedBy };
  Result<std::int64_t> count(std::stop_token stop, Set set, const Uuid &userID) const;
  // Inserts, or updates the album of the same artist and exact title (the
  // oldest, should there be two), as the scanner finds albums; its artist
  // list is replaced. Never fails on a MusicBrainz identifier.
  Result<Album> upsert(std::stop_token stop, const AlbumFields &fields) const;
  // A new album with its artist list, for a caller that found none of the
  // same artist and title; answers its identifier.
  Result<Uuid> insert(std::stop_token stop, const AlbumFields &fields) const;
  // Every album's key, oldest first (the one upsert would update).
  Result<std::vector<AlbumKey>> keys(std::stop_token stop) const;
  // Where the covers of these albums may come from; albums without tracks
  // are absent. Ordered by identifier.
  Result<std::vector<AlbumPictureSource>> pictureSources(std::stop_token stop,
                                                         std::span<const Uuid> albumIDs) const;
  // Records each album's sidecar and whether it has a cover; an album whose
  // answer changes counts as updated. Unknown identifiers are passed over.
  Status setCovers(std::stop_token stop, std::span<const AlbumCover> covers) const;
  // The album artists of these albums, by album and position.
  Result<std::vector<ListEntry>> artistLists(std::stop_token stop,
                                             std::span<const Uuid> albumIDs) const;
  // The genres the tracks of these albums hold, each once, by album and name.
  Result<std::vector<ListEntry>> genreLists(std::stop_token stop,
                                            std::span<const Uuid> albumIDs) const;

private:
  db::DBTX *db_;
};

// ---- Tracks ----

// How a file's path is held in a text column. A path is any bytes but NUL,
// while PostgreSQL's text takes only UTF-8 (older tools wrote Latin-1
// names): valid UTF-8 is kept as it is, each byte outside a valid sequence
// is written as U+FDD0 and its two hex digits ("caf\xe9" as
// "caf\uFDD0e9"), and U+FDD0 itself, a noncharacter no tool writes into a
// name, is written twice. So a valid path is stored as itself (rows written
// by hand or before these names were known read back the same), no two
// paths share a stored form, and the unique key of tracks stays the file's
// bytes. Every path the store writes or reads goes through these two.
std::string storedPath(std::string_view path);
// The path a stored form holds; an U+FDD0 that begins neither form is kept
// as it is.
std::string pathFromStored(std::string_view stored);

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
  std::optional<std::string> Mbid;  // the recording
  std::optional<std::string> Genre; // the first genre
  Timestamp AddedAt;
  Timestamp UpdatedAt;
  std::optional<std::string> ArtistDisplay; // the track artist as tagged
  std::optional<std::string> SortTitle;
  std::optional<std::int32_t> TrackTotal;
  std::optional<std::int32_t> DiscTotal;
  std::optional<std::string> DiscSubtitle;
  std::optional<std::string> ReleaseTrackMbid;
  std::optional<std::string> Isrc;
  std::optional<std::int32_t> Bpm;
  std::optional<std::string> Comment;
  std::optional<double> ReplayGainTrackGain; // dB
  std::optional<double> ReplayGainTrackPeak;
  std::optional<double> ReplayGainAlbumGain; // dB
  std::optional<double> ReplayGainAlbumPeak;
  std::optional<std::int32_t> SampleRate; // Hz
  std::optional<std::int32_t> BitDepth;
  std::optional<std::int32_t> Channels;
  std::optional<std::string> ContentType;
  bool HasPicture = false; // the file embedded a picture when last scanned
  // Lyrics are not read with the rest: see Tracks::lyrics.
};

struct TrackFields {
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
  std::optional<std::string> ArtistDisplay;
  std::optional<std::string> SortTitle;
  std::optional<std::int32_t> TrackTotal;
  std::optional<std::int32_t> DiscTotal;
  std::optional<std::string> DiscSubtitle;
  std::optional<std::string> ReleaseTrackMbid;
  std::optional<std::string> Isrc;
  std::optional<std::int32_t> Bpm;
  std::optional<std::string> Comment;
  std::optional<double> ReplayGainTrackGain;
  std::optional<double> ReplayGainTrackPeak;
  std::optional<double> ReplayGainAlbumGain;
  std::optional<double> ReplayGainAlbumPeak;
  std::optional<std::int32_t> SampleRate;
  std::optional<std::int32_t> BitDepth;
  std::optional<std::int32_t> Channels;
  std::optional<std::string> ContentType;
  std::optional<std::string> Lyrics;
  bool HasPicture = false; // the file embeds a picture
  // Written by upsertMany only: every artist in order (ArtistID first; empty
  // means ArtistID alone) and every genre name in order.
  std::vector<Uuid> ArtistIDs;
  std::vector<std::string> Genres;
};

// What a scan needs to know of a stored track to pass over an unchanged file.
struct TrackFileState {
  std::string FilePath;
  std::int32_t DurationMs{};
  Timestamp UpdatedAt;
  Uuid ID;
  std::int64_t FileSize{};
  std::string Title;
  std::int32_t ScannerVersion{};
  Uuid AlbumID;
};

// A file of one of an artist's albums.
struct ArtistAlbumFile {
  Uuid ArtistID;
  std::string FilePath;
};

struct GenreCount {
  std::string Genre;
  std::int64_t SongCount{};
  std::int64_t AlbumCount{};
};

// The size of the whole catalogue: its rows, and its tracks' durations and
// file sizes added up.
struct CatalogueTotals {
  std::int64_t Artists{};
  std::int64_t Albums{};
  std::int64_t Tracks{};
  std::int64_t DurationMs{};
  std::int64_t FileSize{};
};

// Genre matches exactly; FromYear and ToYear bound the album's release year
// (inclusive, either may be the larger); absent values do not filter.
struct RandomTracks {
  std::int32_t Limit{};
  std::int32_t Window{};
  std::optional<std::string> Genre;
  std::optional<std::int32_t> FromYear;
  std::optional<std::int32_t> ToYear;
};

class Tracks {
public:
  explicit Tracks(db::DBTX &db) : db_(&db) {}

  Result<Track> byID(std::stop_token stop, const Uuid &id) const;
  Result<Track> byPath(std::stop_token stop, std::string_view filePath) const;
  // Ordered by identifier; unknown identifiers are absent.
  Result<std::vector<Track>> byIDs(std::stop_token stop, std::span<const Uuid> ids) const;
  // By disc, then track number (unnumbered last).
  Result<std::vector<Track>> byAlbum(std::stop_token stop, const Uuid &albumID) const;
  Result<std::vector<Track>> search(std::stop_token stop, const Term &term, Page page) const;
  // Tracks holding exactly this genre among their genres, by album, disc and
  // track number.
  Result<std::vector<Track>> byGenre(std::stop_token stop, std::string_view genre, Page page) const;
  // A file of each of the artist's albums (as album artist), at most limit:
  // where the artist's folder is worked out from.
  Result<std::vector<std::string>>
  oneFilePerAlbumOfArtist(std::stop_token stop, const Uuid &artistID, std::int32_t limit) const;
  // The same for several artists in one statement, by artist.
  Result<std::vector<ArtistAlbumFile>> oneFilePerAlbumOfArtists(std::stop_token stop,
                                                                std::span<const Uuid> artistIDs,
                                                                std::int32_t limit) const;
  // The file of the album's first track (by disc and number) that embeds a
  // picture; nothing when none does.
  Result<std::optional<std::string>> pictureFileOfAlbum(std::stop_token stop,
                                                        const Uuid &albumID) const;
  // Up to limit tracks titled title in any letter case whose artist as
  // tagged (else their artist's name) is artist in any letter case, any
  // artist when absent; oldest first.
  Result<std::vector<Track>> byTitleAndArtist(std::stop_token stop, std::string_view title,
                                              const std::optional<std::string> &artist,
                                              std::int32_t limit) const;
  // Up to Limit tracks in random order, read from one window of at most
  // Window consecutive track identifiers that starts at a random point and
  // wraps around the end (an index range scan, never a sort of the whole
  // table). Identifiers are random UUIDs, so the window is a random sample;
  // when no more than Window tracks match, every one is a candidate.
  Result<std::vector<Track>> random(std::stop_token stop, const RandomTracks &pick) const;
  Result<std::int64_t> countByAlbum(std::stop_token stop, const Uuid &albumID) const;
  // The albums' track counts and durations in one statement; albums
  // without tracks are absent.
  Result<std::vector<TrackSums>> countByAlbums(std::stop_token stop,
                                               std::span<const Uuid> albumIDs) const;
  Result<std::int64_t> countMatching(std::stop_token stop, std::string_view term) const;
  // Every genre of the genre table that is not blank, with its number of
  // tracks and of albums holding such tracks; ordered by genre.
  Result<std::vector<GenreCount>> genres(std::stop_token stop) const;
  // The catalogue's totals in one statement: one pass over the tracks (the
  // artists and albums are counted beside it); zeros when it is empty.
  Result<CatalogueTotals> totals(std::stop_token stop) const;

  // Inserts, or updates the track of the same path.
  Result<Track> upsert(std::stop_token stop, const TrackFields &fields) const;
  // upsert for up to maxUpsertRows rows in one statement, with their artist
  // and genre lists (genres are created as needed), with updatedAt as
  // every row's update time (the scan passes when it read the files, so a
  // file changed after that is seen as changed by the next scan) and
  // scannerVersion as the version of the reader that read them. The rows'
  // paths must differ: a statement cannot update one row twice.
  Status upsertMany(std::stop_token stop, std::span<const TrackFields> rows, Timestamp updatedAt,
                    std::int32_t scannerVersion = 0) const;
  static constexpr std::size_t maxUpsertRows = 1000;
  // The track's lyrics; nothing when it has none. NotFound for no track.
  Result<std::optional<std::string>> lyrics(std::stop_token stop, const Uuid &id) const;
  // The artists and the genres of these tracks, by track and position.
  Result<std::vector<ListEntry>> artistLists(std::stop_token stop,
                                             std::span<const Uuid> trackIDs) const;
  Result<std::vector<ListEntry>> genreLists(std::stop_token stop,
                                            std::span<const Uuid> trackIDs) const;
  // The path, duration, last update, album and what recognises a moved
  // file, of every track.
  Result<std::vector<TrackFileState>> fileStates(std::stop_token stop) const;
  // Gives the track a new path, keeping its identifier and everything
  // attached to it. NotFound when no such track exists.
  Status move(std::stop_token stop, const Uuid &id, std::string_view newPath) const;
  // Removes the tracks of these paths (their per-user state and playlist
  // entries go with them); the number removed.
  Result<std::int64_t> removeByPaths(std::stop_token stop,
                                     std::span<const std::string> paths) const;
  // Removes albums left without tracks, then artists no track or album
  // names any more, and genres no track holds.
  Status removeOrphans(std::stop_token stop) const;

private:
  db::DBTX *db_;
};

// ---- Users ----

struct User {
  Uuid ID;
  std::string Username;
  std::string PasswordHash;
  std::string ApiTokenDigest;
  bool IsAdmin{};
  Timestamp CreatedAt;
  std::optional<std::string> SubsonicPassword; // sealed
  bool CanStream{};
  bool CanDownload{};
  bool CanChangePassword{};
  bool CanScrobble{};
};

// A user's name and the key it is compared by: the application's fold of it
// (accounts::foldName), absent for rows made before there was one.
struct UserName {
  Uuid ID;
  std::string Username;
  std::optional<std::string> FoldedName;
};

// Administrators hold every permission whatever is asked for here.
struct NewUser {
  std::string Username;
  std::string FoldedName; // accounts::foldName(Username): unique, never empty
  std::string PasswordHash;
  std::string ApiTokenDigest;
  bool IsAdmin{};
  std::optional<std::string> SubsonicPassword; // sealed
  bool CanStream = true;
  bool CanDownload = true;
  bool CanChangePassword = true;
  bool CanScrobble = true;
};

// Absent fields stay as they are.
struct UserUpdate {
  std::optional<std::string> Username;
  std::optional<std::string> FoldedName; // given with Username
  std::optional<std::string> PasswordHash;
  std::optional<std::string> SubsonicPassword; // sealed
  std::optional<bool> IsAdmin;
  std::optional<bool> CanStream;
  std::optional<bool> CanDownload;
  std::optional<bool> CanChangePassword;
  std::optional<bool> CanScrobble;
};

class Users {
public:
  explicit Users(db::DBTX &db) : db_(&db) {}

  Result<std::int64_t> count(std::stop_token stop) const;
  // Conflict when another user has the folded name.
  Result<User> create(std::stop_token stop, const NewUser &user) const;
  Result<User> byID(std::stop_token stop, const Uuid &id) const;
  // The user whose folded name this is.
  Result<User> byFoldedName(std::stop_token stop, std::string_view folded) const;
  Result<User> byAPITokenDigest(std::stop_token stop, std::string_view digest) const;
  // By folded name.
  Result<std::vector<User>> page(std::stop_token stop, Page page) const;
  Result<std::vector<User>> all(std::stop_token stop) const;
  Status setSubsonicPassword(std::stop_token stop, const Uuid &id,
                             const std::optional<std::string> &sealed) const;
  Result<User> setAPITokenDigest(std::stop_token stop, const Uuid &id,
                                 std::string_view digest) const;
  // NotFound when there is no such user, or when the change would leave no
  // administrator (the administrators' rows are locked for the check, so two
  // demotions at once cannot both pass); Conflict when the new name is taken.
  Result<User> update(std::stop_token stop, const Uuid &id, const UserUpdate &update) const;
  // Deletes the user and, by cascade, everything they own. NotFound as for
  // update.
  Status remove(std::stop_token stop, const Uuid &id) const;

  // Filling in the folded names of rows made before there were any: how
  // many there are; inside a transaction, holding off every other change of
  // users (not their reads) until it ends; every name, oldest account
  // first; and the folded names of users that have none yet (ids[i] gets
  // folded[i]).
  Result<std::int64_t> countUnfoldedNames(std::stop_token stop) const;
  Status lockAgainstChanges(std::stop_token stop) const;
  Result<std::vector<UserName>> names(std::stop_token stop) const;
  Status setFoldedNames(std::stop_token stop, std::span<const Uuid> ids,
                        std::span<const std::string> folded) const;

private:
  db::DBTX *db_;
};

// ---- Sessions ----

struct Session {
  Uuid ID;
  Uuid UserID;
  Bytes TokenHash;
  std::string UserAgent;
  Timestamp CreatedAt;
  Timestamp LastSeenAt;
};

struct NewSession {
  Uuid UserID;
  Bytes TokenHash;
  std::string UserAgent;
};

class Sessions {
public:
  explicit Sessions(db::DBTX &db) : db_(&db) {}

  Result<Session> insert(std::stop_token stop, const NewSession &session) const;
  Result<Session> byTokenHash(std::stop_token stop, std::span<const std::uint8_t> tokenHash) const;
  Status touch(std::stop_token stop, const Uuid &id) const;
  Status remove(std::stop_token stop, const Uuid &id) const;
  Status removeByTokenHash(std::stop_token stop, std::span<const std::uint8_t> tokenHash) const;
  // The user's sessions, most recently used first.
  Result<std::vector<Session>> ofUser(std::stop_token stop, const Uuid &userID) const;
  // NotFound when the session is not the user's.
  Status removeOfUser(std::stop_token stop, const Uuid &userID, const Uuid &sessionID) const;
  // Every session of the user but keep, if given.
  Status removeAllOfUser(std::stop_token stop, const Uuid &userID,
                         const std::optional<Uuid> &keep) const;

private:
  db::DBTX *db_;
};

// ---- Locks ----

// Session-level advisory locks: held by the connection, so run them on one
// acquired connection; a lock goes away with its connection, so a crashed
// holder never leaves it behind.
class Locks {
public:
  explicit Locks(db::DBTX &conn) : db_(&conn) {}

  // Waits until the lock is free (or stop fires).
  Status acquire(std::stop_token stop, std::int64_t key) const;
  Status release(std::stop_token stop, std::int64_t key) const;

private:
  db::DBTX *db_;
};

// ---- All of them over one DBTX ----

struct Store {
  explicit Store(db::DBTX &db) : artists(db), albums(db), tracks(db), users(db), sessions(db) {}

  Artists artists;
  Albums albums;
  Tracks tracks;
  Users users;
  Sessions sessions;
};

} // namespace tamberlo::store
