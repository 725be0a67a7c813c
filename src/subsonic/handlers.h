// The handlers of the Subsonic API, one per endpoint, each named after the
// endpoint it answers and defined in the file of its API section (system,
// browsing, lists, searching, media, transcoding, annotation, playlists,
// bookmarks, users, scanning). Their dependencies come once, in Handlers;
// routes.cpp binds them in one table. The builders that map the catalogue's
// records to the wire records, shared by several sections, live in
// entries.cpp.
#pragma once

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "http/http.h"
#include "http/router.h"
#include "library/library.h"
#include "library/roots.h"
#include "logging/logging.h"
#include "media/covers.h"
#include "media/lyrics.h"
#include "media/media.h"
#include "media/transcoder.h"
#include "store/annotations.h"
#include "store/store.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/node.h"
#include "subsonic/protocol/records.h"
#include "userstate/playlists.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tamberlo::subsonic {

class Annotator;

// A failure to answer with: what the client is told and, for a failure of
// the store, its cause, which the operator finds in the log.
struct Refusal {
  int Code = kErrGeneric;
  std::string Message;
  std::optional<Error> Cause;
};

struct Handlers {
  std::shared_ptr<db::DBTX> pool;
  std::shared_ptr<library::ScanJobs> scans;            // may be absent: no scans from here
  std::function<Timestamp()> now;                      // the wall clock
  logging::LoggerPtr logger;                           // may be absent: nothing is logged
  std::optional<accounts::Secrets> secrets;            // absent: passwords cannot be set
  std::shared_ptr<accounts::LoginThrottle> throttle;   // failed logins; never null once mounted
  std::shared_ptr<const media::Covers> covers;         // never null once made by newHandlers
  std::shared_ptr<const media::Transcoder> transcoder; // never null once made by newHandlers
  // The music folders, which every file served is opened inside; never null
  // once made by newHandlers (made without folders: nothing is served).
  std::shared_ptr<const library::Roots> roots;

  // A store failure: logged once at warn with its chain, answered with code
  // 0 and the fixed message (the cause never reaches the client).
  http::Response failed(const http::Request &req, std::string_view message,
                        const Error &cause) const;
  // The refusal as an answer, logged like failed() when it has a cause.
  http::Response refuse(const http::Request &req, const Refusal &refusal) const;
  // The answer once the caller's annotations are filled into the records
  // the annotator holds (which are resp's), or the failure to read them.
  template <Describable Response>
  http::Response annotated(const http::Request &req, Annotator &annotations,
                           const Response &resp) const;
  // Tracks as the song list under Key (song records with the caller's
  // fields), or the failure to read them.
  template <PayloadKey Key>
  http::Response songList(const http::Request &req, const catalogue::Catalogue &cat,
                          Result<std::vector<store::Track>> tracks) const;

  // system.cpp
  http::Response ping(http::Request &req) const;
  http::Response getLicense(http::Request &req) const;
  http::Response getOpenSubsonicExtensions(http::Request &req) const;
  http::Response tokenInfo(http::Request &req) const;

  // browsing.cpp
  http::Response getMusicFolders(http::Request &req) const;
  http::Response getIndexes(http::Request &req) const;
  http::Response getArtists(http::Request &req) const;
  http::Response getArtist(http::Request &req) const;
  http::Response getAlbum(http::Request &req) const;
  http::Response getSong(http::Request &req) const;
  http::Response getMusicDirectory(http::Request &req) const;
  http::Response getGenres(http::Request &req) const;
  http::Response getArtistInfo(http::Request &req) const;
  http::Response getArtistInfo2(http::Request &req) const;
  http::Response getAlbumInfo(http::Request &req) const;
  http::Response getAlbumInfo2(http::Request &req) const;
  http::Response getTopSongs(http::Request &req) const;
  http::Response getSimilarSongs(http::Request &req) const;
  http::Response getSimilarSongs2(http::Request &req) const;

  // lists.cpp
  http::Response getAlbumList(http::Request &req) const;
  http::Response getAlbumList2(http::Request &req) const;
  http::Response getRandomSongs(http::Request &req) const;
  http::Response getSongsByGenre(http::Request &req) const;
  http::Response getStarred(http::Request &req) const;
  http::Response getStarred2(http::Request &req) const;
  http::Response getNowPlaying(http::Request &req) const;

  // searching.cpp
  http::Response search2(http::Request &req) const;
  http::Response search3(http::Request &req) const;

  // media.cpp: the track's file as it is ("id" names the track), the same as
  // an attachment, and the cover of an album or a track. Streaming needs the
  // stream permission and downloading the download permission (50 without).
  http::Response stream(http::Request &req) const;
  // What stream answers once the track is loaded and permitted: the file as
  // it is or a transcode, by the request's format, limit and offset;
  // estimateLength gives a live transcode an exact Content-Length.
  // The track of id, or the failure to answer instead: 70 "Track not found"
  // when there is none.
  std::variant<store::Track, http::Response> loadTrack(http::Request &req, const Uuid &id) const;
  http::Response answerStream(http::Request &req, const store::Track &track,
                              const media::StreamRequest &wanted, bool estimateLength) const;
  http::Response download(http::Request &req) const;
  http::Response getCoverArt(http::Request &req) const;
  // GET /images/{id}?size=N&sig=S, outside /rest and its logins: the
  // picture a signed link of artistInfo names; 404 for a bad signature.
  http::Response signedImage(http::Request &req) const;
  // The artist's picture links, when the last scan found it a picture and
  // links can be signed.
  ArtistInfo artistInfo(const http::Request &req, const store::Artist &artist) const;
  // getLyrics ("artist", "title"): the lyrics of the first such song that
  // has some (media::findLyrics), an unsynced set before synced ones; an
  // empty element when none matches. getLyricsBySongId ("id"): every set of
  // the song's lyrics (OpenSubsonic songLyrics).
  http::Response getLyrics(http::Request &req) const;
  http::Response getLyricsBySongId(http::Request &req) const;

  // transcoding.cpp (OpenSubsonic transcoding), for songs ("mediaId",
  // "mediaType=song"), with the stream permission (50 without).
  // getTranscodeDecision: what the client plays, a ClientInfo JSON object of
  // at most media::kMaxClientInfoBytes as the request body, against the
  // song: the file as it is or a transcode (media::decideTranscode).
  // getTranscodeStream: what a decision's "transcodeParams" stands for, from
  // "offset" seconds, as stream answers it.
  http::Response getTranscodeDecision(http::Request &req) const;
  http::Response getTranscodeStream(http::Request &req) const;

  // annotation.cpp. scrobble: one play of each "id", each at its own "time"
  // (milliseconds since the epoch, default now); "submission=false" (any
  // case) instead records the first track as the caller's now playing,
  // unchecked. A scrobble of a user without the scrobble permission is
  // acknowledged and forgotten.
  http::Response scrobble(http::Request &req) const;
  // star, unstar: any number of "id" (a track, an album or an artist),
  // "albumId" and "artistId"; an identifier of nothing writes nothing and
  // answers 70. setRating: "id" and "rating" 0..5 (0 removes the rating).
  http::Response star(http::Request &req) const;
  http::Response unstar(http::Request &req) const;
  http::Response setRating(http::Request &req) const;

  // playlists.cpp. The rules (who sees and changes what, what a valid
  // change is) are userstate's; a refused change writes nothing.
  // getPlaylists: the caller's and everyone's public playlists, or with
  // "username" that user's (administrators only, 50 otherwise).
  http::Response getPlaylists(http::Request &req) const;
  // getPlaylist ("id"): with its songs; someone else's private one is 70.
  http::Response getPlaylist(http::Request &req) const;
  // createPlaylist: a new playlist "name" of the "songId"s, or with
  // "playlistId" that playlist's songs replaced (and renamed when "name"
  // is given). Answers the playlist with its songs.
  http::Response createPlaylist(http::Request &req) const;
  // updatePlaylist ("playlistId"): "name", "comment", "public", then
  // "songIndexToRemove" (indexes before the change) and "songIdToAdd"
  // (appended), all in one write.
  http::Response updatePlaylist(http::Request &req) const;
  http::Response deletePlaylist(http::Request &req) const;

  // bookmarks.cpp: the caller's saved play queue and bookmarks.
  // getPlayQueue answers the envelope alone when none is saved;
  // savePlayQueue ("id"..., "current", "position") without an "id" forgets
  // it; the client ("c") is recorded as the one that saved it.
  http::Response getPlayQueue(http::Request &req) const;
  http::Response savePlayQueue(http::Request &req) const;
  // The same with the current song as an index ("currentIndex"), which
  // tells apart repeats of one song.
  http::Response getPlayQueueByIndex(http::Request &req) const;
  http::Response savePlayQueueByIndex(http::Request &req) const;
  http::Response getBookmarks(http::Request &req) const;
  // createBookmark: "id" and "position" (milliseconds) required, "comment".
  http::Response createBookmark(http::Request &req) const;
  http::Response deleteBookmark(http::Request &req) const;

  // users.cpp. Names ("username") match in any letter case and Unicode
  // form. getUser: the caller's own record; with "username" naming someone
  // else, that account's record for an administrator (70 "User not found"
  // when no account has the name) and 50 for anyone else.
  http::Response getUser(http::Request &req) const;
  // Administrators only (50 otherwise): every account's record, by name.
  http::Response getUsers(http::Request &req) const;
  // The mutations below answer the bare envelope. Passwords come in clear
  // or as "enc:" hex; the role parameters are "true" or "false" in any
  // case (anything else: 0), and those without a permission behind them are
  // accepted and ignored. Refusals by the account rules (a name taken, an
  // invalid name or password, the last administrator) answer 0 with the
  // rule's reason; an unknown name answers 70.
  //
  // createUser (administrators): "username" and "password" required (10);
  // adminRole defaults to false, settingsRole and streamRole to true,
  // downloadRole to false, scrobblingEnabled to true.
  http::Response createUser(http::Request &req) const;
  // updateUser (administrators): "username" required; each role given
  // changes its permission, a password given replaces the old one.
  http::Response updateUser(http::Request &req) const;
  // deleteUser (administrators): "username" required.
  http::Response deleteUser(http::Request &req) const;
  // changePassword: "username" and "password" required; an administrator
  // for anyone, anyone else for themselves with the settings permission
  // (50 otherwise). Every session of the native API ends.
  http::Response changePassword(http::Request &req) const;

  // scanning.cpp
  http::Response getScanStatus(http::Request &req) const;
  http::Response startScan(http::Request &req) const;

private:
  // The shared body of stream and download.
  http::Response serveTrack(http::Request &req, bool attachment) const;
};

// Handlers over the store, a fresh now-playing map, the process's scan jobs
// (may be null: startScan then fails and the status is "not scanning") and
// the system clock.
Handlers newHandlers(std::shared_ptr<db::DBTX> pool, std::shared_ptr<library::ScanJobs> scans,
                     logging::LoggerPtr logger = nullptr);

// The "id" parameter as an identifier, or the failure to answer instead: 10
// when it is missing or empty, 70 with notFound when it does not parse.
std::expected<Uuid, http::Response> requiredID(const http::Request &req, std::string_view notFound);

inline constexpr std::string_view kMsgSongNotFound = "Song not found";

// 0 "Invalid value of parameter: KEY": a value of the right bytes that
// means nothing (text that is not text is refused before, with 10).
Refusal invalidValue(std::string_view key);
// "true" or "false" in any letter case; nothing when absent or empty.
// Anything else is refused rather than read as false, which could change
// an account or a playlist by a typing slip.
std::expected<std::optional<bool>, Refusal> booleanParam(const http::Params &p,
                                                         std::string_view key);
// Every value of a song identifier parameter; one that does not parse names
// no song (70).
std::expected<std::vector<Uuid>, Refusal> songIDs(const http::Params &p, std::string_view key);

// The bare OK envelope, the answer of every endpoint that only acts.
inline http::Response okEnvelope(const http::Request &req) {
  return Write(req, PingResponse{NewEnvelope(kStatusOK)});
}

// The envelope followed by one payload under Key.
template <PayloadKey Key, Describable Payload>
http::Response answer(const http::Request &req, Payload value) {
  return Write(req, Answer<Key, Payload>{NewEnvelope(kStatusOK), std::move(value)});
}

// ---- routes ----

inline constexpr std::string_view kRestPrefix = "/rest";

inline constexpr std::string_view kMsgMethodNotImplemented = "Method not implemented";
inline constexpr std::string_view kMsgNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kMsgOtherUsers = "Not authorized to view other users";
inline constexpr std::string_view kMsgUserNotFound = "User not found";
inline constexpr std::string_view kMsgFailedToLoadUser = "Failed to load user";
inline constexpr std::string_view kMsgNotAuthorized =
    "User is not authorized for the given operation.";
inline constexpr std::string_view kMsgFailedToLoadUsers = "Failed to load users";
inline constexpr std::string_view kMsgFailedToCreateUser = "Failed to create user";
inline constexpr std::string_view kMsgFailedToUpdateUser = "Failed to update user";
inline constexpr std::string_view kMsgFailedToDeleteUser = "Failed to delete user";
inline constexpr std::string_view kMsgFailedToChangePassword = "Failed to change password";
inline constexpr std::string_view kMsgPasswordsUnavailable = "Passwords cannot be set here";
inline constexpr std::string_view kMsgMissingUsername = "Missing required parameter: username";
inline constexpr std::string_view kMsgMissingPassword = "Missing required parameter: password";

// The sizes of the artist picture links.
inline constexpr int kArtistImageSmall = 150;
inline constexpr int kArtistImageMedium = 300;
inline constexpr int kArtistImageLarge = 600;
// Where signed picture links point, outside /rest.
inline constexpr std::string_view kSignedImagePrefix = "/images/";

// An absolute link (scheme and host from the request, https when a proxy
// says so in X-Forwarded-Proto) to the picture id at size, signed so that it
// works without credentials; a path alone when the request's Host is not a
// plain host name.
std::string signedImageURL(const http::Request &req, const accounts::Secrets &secrets,
                           std::string_view id, int size);

// Attaches the whole API to router at /rest: the catalogue, media, client and
// system endpoints behind the middleware. The logger receives the causes of
// store failures (warn). scans (the process's scan
// jobs) serve getScanStatus and startScan and may be null (no scans from
// here); roots are the music folders files are served from (none when
// null), covers are made over them when absent. Called once, before
// serving.
void Mount(http::Router &router, db::PoolPtr pool, logging::LoggerPtr logger, Config cfg,
           accounts::Secrets secrets, std::shared_ptr<library::ScanJobs> scans,
           std::shared_ptr<accounts::LoginThrottle> throttle = nullptr,
           std::shared_ptr<const media::Covers> covers = nullptr,
           std::shared_ptr<const media::Transcoder> transcoder = nullptr,
           std::shared_ptr<const library::Roots> roots = nullptr);

// Fills the /rest router: the parameter middleware (TextParameters), the
// authentication middleware, ping and getMusicFolders, then
// whatever `endpoints` registers, then getUser, then the not-found answer.
// Mount passes the catalogue and media endpoints; tests may pass their own.
void mountCore(http::Router &rest, const Handlers &handlers, Config cfg, accounts::Secrets secrets,
               const std::function<void(http::Router &)> &endpoints = {});

// Registers every endpoint of the route table but the three mountCore adds.
void registerEndpoints(http::Router &router, const Handlers &handlers);

// The name of every endpoint Mount registers.
std::vector<std::string_view> endpointNames();

// Four routes for one handler: GET and POST of path and of path + ".view".
void registerEndpoint(http::Router &router, std::string_view path, http::Handler handler);

// The Subsonic user record of an account.
User userPayload(const store::User &account);

inline bool permitted(const store::User &account, bool store::User::*permission) {
  return accounts::allowed(account, permission);
}

// ---- messages and bounds ----

inline constexpr std::string_view kMsgDirectoryNotFound = "Directory not found";
inline constexpr std::string_view kMsgFailedToLoadDirectory = "Failed to load directory";
inline constexpr std::string_view kMsgFailedToLoadGenres = "Failed to load genres";
inline constexpr std::string_view kMsgFailedToLoadSongs = "Failed to load songs";
inline constexpr std::string_view kMsgFailedToLoadNowPlaying = "Failed to load now playing";
inline constexpr std::string_view kMsgFailedToLoadTopSongs = "Failed to load top songs";
inline constexpr std::int64_t kTopSongsDefaultCount = 50;
inline constexpr std::string_view kMsgMissingAPIKey = "Missing required parameter: apiKey";
inline constexpr std::string_view kMsgMissingArtist = "Missing required parameter: artist";
inline constexpr std::string_view kMsgNotAuthorizedToScan = "Not authorized to start scans";
inline constexpr std::string_view kMsgScanUnavailable = "Library scanning is not configured";

// The one music folder's identifier and name; getMusicDirectory lists the
// artists under it.
inline constexpr std::string_view kMusicFolderID = "1";
inline constexpr std::string_view kMusicFolderName = "Music";

// Every offset (getAlbumList, getAlbumList2, search2, search3,
// getSongsByGenre) is read by boundedInt within 0..kMaxOffset, the largest
// the store's pages take; a larger one is past the end of every list.
inline constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

// getRandomSongs: "size" defaults to 10 and is bounded to 1..500; the songs
// are drawn from a window of kRandomWindowFactor times as many tracks.
inline constexpr std::int64_t kRandomSongsDefaultSize = 10;
inline constexpr std::int64_t kRandomSongsMaxSize = 500;
inline constexpr std::int64_t kRandomWindowFactor = 4;

// getSongsByGenre: "count" defaults to 10 and is bounded to 1..500.
inline constexpr std::int64_t kSongsByGenreDefaultCount = 10;
inline constexpr std::int64_t kSongsByGenreMaxCount = 500;

inline constexpr std::string_view kMsgTrackNotFound = "Track not found";
inline constexpr std::string_view kMsgItemNotFound = "Item not found";
inline constexpr std::string_view kMsgInvalidRating = "Invalid rating";
inline constexpr std::string_view kMsgFailedToLoadTrack = "Failed to load track";
inline constexpr std::string_view kMsgServerBusy = "Server busy";
inline constexpr std::string_view kMsgTranscodingFailed = "Transcoding failed";
inline constexpr std::string_view kMsgTrackFileNotFound = "Track file not found";
inline constexpr std::string_view kMsgFailedToStatTrack = "Failed to stat track file";
inline constexpr std::string_view kMsgCoverArtNotFound = "Cover art not found";
inline constexpr std::string_view kMsgFailedToLoadLyrics = "Failed to load lyrics";

using media::findSidecarCover;
using media::imageContentType;
using media::resolveAlbumCoverPath;
using media::sidecarNames;

// Sends the image at path with its content type, or the envelope failure
// 70 "Cover art not found" when it cannot be opened.

// The last element of a path, as clients get it for a download's name.
std::string baseName(std::string_view path);

// ---- builders shared by the sections (entries.cpp) ----

// Reported to clients with every index; no article is cut from any name.
inline constexpr std::string_view kIgnoredArticles = "The El La Los Las Le Les";

// Paging of getAlbumList2 ("size", "offset") and search3 ("artistCount",
// "albumCount", "songCount" and their offsets).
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

// The listed artists under their headings (catalogue::artistIndex): the
// headings in the order of their first artist, each group in the listing's
// order, so a heading is never sorted on its own.
Result<ArtistIndexes> buildArtistIndexes(std::stop_token stop, const catalogue::Catalogue &cat);

ArtistRef artistRef(const store::Artist &artist, std::int64_t albumCount);
// The artist as the folder-style "artist" element shows it: without the
// tag fields (sort name, MusicBrainz id) only the ID3 element documents.
void asFolderArtist(ArtistRef &artist);
// A release date as its known parts.
std::optional<ItemDate> itemDate(const std::optional<Date> &date, DatePrecision precision);

// ---- records of browsing ----

// An album entry with its song count and duration (the sum of its songs'
// rounded durations).
AlbumRef albumRef(const store::Album &album, std::string_view artistName, std::int64_t songCount,
                  std::int64_t durationSec, const catalogue::AlbumLists &lists = {});
// The album with its songs: the song count and the sum of the songs' rounded
// durations.
AlbumDetail albumDetail(const catalogue::AlbumWithTracks &read, std::vector<SongRef> songs);
// A song names its own artist (catalogue::trackArtist), also in an album of
// another artist's; the album artist stands in its album artist fields.
SongRef songRef(const store::Track &track, std::string_view albumTitle,
                const catalogue::TrackLists &lists = {});
// Every song of an album read, in its order.
std::vector<SongRef> albumSongs(const catalogue::AlbumWithTracks &read);

// An album's cover is named by the album's identifier, an artist's picture
// by "ar-" and the artist's; empty when the last scan found none, so no
// record offers a picture getCoverArt would not find.
std::string coverArtID(const store::Album &album);
std::string artistCoverArtID(const store::Artist &artist);
// The calendar year, or 0 without a date.
std::int64_t yearFromDate(const std::optional<Date> &date);

// Album entries in the order of the rows, each named after its artist (a
// missing artist fails the call). When withSongCounts, each carries its song
// count and duration (a failed count leaves every one at 0); otherwise both
// are 0 and the store is not asked, for the folder form that shows neither.
Result<std::vector<AlbumRef>> albumRefs(std::stop_token stop, const catalogue::Catalogue &cat,
                                        std::vector<store::Album> albums,
                                        bool withSongCounts = true);

// Song entries in the order of the tracks, each named after its own album
// and artist; a missing album or artist fails the call with the not-found
// error.
Result<std::vector<SongRef>> songRefs(std::stop_token stop, const catalogue::Catalogue &cat,
                                      std::vector<store::Track> tracks);

// ---- the caller's stars, ratings and plays on records ----

inline constexpr std::string_view kMsgFailedToLoadAnnotations = "Failed to load annotations";

// Records of one answer are added by reference (they must stay where they
// are until fill), then fill reads the caller's state of all of them in one
// statement per kind and writes it in. Records of untouched items, and
// every record of an anonymous request, are left as they are.
class Annotator {
public:
  void add(SongRef &song);
  void add(AlbumRef &album);
  void add(AlbumDetail &album); // and its songs
  void add(ArtistRef &artist);
  void add(ArtistDetail &artist); // and its albums
  void add(Index &index);         // its artists
  void addAlbum(DirectoryChild &album);
  void addArtist(DirectoryChild &artist);
  // A directory's own fields, of the album or the artist it is.
  void addAlbum(Directory &album);
  void addArtist(Directory &artist);
  template <typename Record> void addAll(std::vector<Record> &records) {
    for (auto &r : records)
      add(r);
  }
  Status fill(const http::Request &req, db::DBTX &db);

private:
  struct Pending {
    Uuid ID;
    std::function<void(const store::Annotation &)> apply;
  };
  // withAverage: the record shows everyone's average rating, which costs a
  // reading of every user's ratings; read only when a record of the kind
  // shows it.
  void push(store::ItemKind kind, const std::string &id,
            std::function<void(const store::Annotation &)> apply, bool withAverage);
  std::array<std::vector<Pending>, 3> pending_;
  std::array<bool, 3> averages_{};
};

template <Describable Response>
http::Response Handlers::annotated(const http::Request &req, Annotator &annotations,
                                   const Response &resp) const {
  if (auto st = annotations.fill(req, *pool); !st)
    return failed(req, kMsgFailedToLoadAnnotations, st.error());
  return Write(req, resp);
}

// ---- album lists and search, shared by the tag and folder forms ----

// The album rows an album list asks for ("type", "size", "offset", "genre",
// "fromYear", "toYear"), or the failure to answer. "starred", "highest",
// "frequent" and "recent" are the caller's, read through db (empty without
// a caller).
struct ListCaller {
  Uuid UserID;
  db::DBTX *DB = nullptr;
};
std::expected<std::vector<store::Album>, Refusal>
albumListRows(std::stop_token stop, const catalogue::Catalogue &cat, const http::Params &p,
              const std::optional<ListCaller> &caller = std::nullopt);

// The three parts of a search ("query" and the counts and offsets), or the
// failure to answer. An empty query, or one of exactly two double quotes,
// matches everything: clients page through the whole library that way. The
// albums carry song counts when albumSongCounts (albumRefs).
std::expected<SearchResult3Container, Refusal> searchCatalogue(std::stop_token stop,
                                                               const catalogue::Catalogue &cat,
                                                               const http::Params &p,
                                                               bool albumSongCounts = true);

// A refusal of the per-user state rules as the failure to answer: 70 with
// notFound (or the user, song or bookmark message) for what does not exist
// or is not visible, 50 for what is not the caller's to change, 0 with the
// reason for bad values and indexes, and 0 with failure (logged) when the
// store failed.
Refusal stateRefusal(const userstate::Refused &refused, std::string_view notFound,
                     std::string_view failure);

// The extensions announced by getOpenSubsonicExtensions.
std::vector<OpenSubsonicExtension> openSubsonicExtensions();

// An album as a directory entry: its title (also as "album"), its artist
// and the artist as parent, its cover, year and creation time.
DirectoryChild albumChild(const AlbumRef &album);
// An artist as a directory entry under the music folder.
DirectoryChild artistChild(const store::Artist &artist);

} // namespace tamberlo::subsonic
