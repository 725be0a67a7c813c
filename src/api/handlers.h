// Internals of the native API, shared by its sources and its tests: the
// answer records and their encoders, the request readers, the reference
// builders and the handlers themselves.
#pragma once

#include "api/api.h"
#include "catalogue/catalogue.h"
#include "common/error.h"
#include "common/json.h"
#include "common/json_decode.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "http/http.h"
#include "logging/logging.h"
#include "store/playlists.h"
#include "store/store.h"
#include "userstate/annotations.h"
#include "userstate/now_playing.h"
#include "userstate/playlists.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamberlo::api {

// ---- Answer records (keys are written in field order) ----

struct errorPayload {
  std::string code;
  std::string message;
};
struct errorBody {
  errorPayload error;
};

// An account as the API shows it: never its hashes or tokens.
struct UserRecord {
  Uuid ID;
  std::string Username;
  bool IsAdmin = false;
  bool CanStream = false;
  bool CanDownload = false;
  bool CanChangePassword = false;
  bool CanScrobble = false;
  Timestamp CreatedAt;
};

struct LoginRequest {
  std::string Username;
  std::string Password;
};

struct LoginResponse {
  std::string Token;
  UserRecord User;
};

// A new account with its API token, shown this once.
struct CreatedUser {
  UserRecord User;
  std::string APIToken;
};

struct APITokenAnswer {
  std::string APIToken;
};

struct SessionRecord {
  Uuid ID;
  std::string UserAgent;
  Timestamp CreatedAt;
  Timestamp LastSeenAt;
  bool Current = false; // the session of the request that asks
};

// {"sessions":[...]}: an object, as every answer of this API is.
struct SessionList {
  std::vector<SessionRecord> Sessions;
};

// The caller's own state of a reference follows its catalogue keys: starred
// and rating on each, play_count and last_played_at (omitted when never
// played) on albums and tracks. Filled by an Annotator.
struct ArtistRef {
  std::string ID;
  std::string Name;
  std::int64_t AlbumCount = 0;
  bool Starred = false;
  std::int32_t Rating = 0;
  std::string ImageURL; // omitted when empty: the artist has no picture
};

struct AlbumRef {
  std::string ID;
  std::string Title;
  std::string ArtistID;
  std::string ArtistName;
  int Year = 0; // omitted when 0
  std::int64_t TrackCount = 0;
  std::int64_t DurationSec = 0;
  std::string CoverURL; // omitted when empty: the album has no cover
  bool Starred = false;
  std::int32_t Rating = 0;
  std::int64_t PlayCount = 0;
  std::optional<Timestamp> LastPlayedAt;
  // The album artist as tagged ("A & B") with the first one's identifier,
  // the genres its tracks hold, whether it is a compilation.
  std::string AlbumArtistID;
  std::string AlbumArtistName;
  std::vector<std::string> Genres;
  bool IsCompilation = false;
};

// replay_gain: only the known values; left out when none is.
struct ReplayGainRecord {
  std::optional<double> TrackGain;
  std::optional<double> TrackPeak;
  std::optional<double> AlbumGain;
  std::optional<double> AlbumPeak;

  bool empty() const { return !TrackGain && !TrackPeak && !AlbumGain && !AlbumPeak; }
};

struct TrackRef {
  std::string ID;
  std::string Title;
  std::string AlbumID;
  std::string AlbumTitle;
  std::string ArtistID;
  std::string ArtistName;
  std::int32_t TrackNumber = 0; // omitted when 0
  std::int32_t DiscNumber = 0;  // omitted when 0
  std::int32_t DurationSec = 0;
  std::string StreamURL;
  bool Starred = false;
  std::int32_t Rating = 0;
  std::int64_t PlayCount = 0;
  std::optional<Timestamp> LastPlayedAt;
  std::string AlbumArtistName;
  std::optional<std::int32_t> DiscTotal; // omitted when unknown
  std::vector<std::string> Genres;
  std::optional<std::int32_t> BitRate; // kbit/s, omitted when unknown
  std::string Format;                  // "mp3", "flac", ...
  ReplayGainRecord ReplayGain;
  std::string CoverURL; // its album's cover; omitted when empty
};

// The keys of ArtistRef, then "albums".
struct ArtistDetail {
  ArtistRef Artist;
  std::vector<AlbumRef> Albums;
};

// A heading of the artist list ({"letter","offset","count"}): where its
// first artist stands in the alphabetical list and how many it holds.
struct ArtistLetter {
  std::string Letter;
  std::int64_t Offset = 0;
  std::int64_t Count = 0;
};

// {"letters":[...]}, in the list's order.
struct ArtistLetters {
  std::vector<ArtistLetter> Letters;
};

// The keys of AlbumRef, then "tracks".
struct AlbumDetail {
  AlbumRef Album;
  std::vector<TrackRef> Tracks;
};

template <typename T> struct Page {
  std::vector<T> Items;
  std::int64_t Total = 0;
  std::int32_t Limit = 0;
  std::int32_t Offset = 0;
};

struct SearchResponse {
  Page<ArtistRef> Artists;
  Page<AlbumRef> Albums;
  Page<TrackRef> Tracks;
};

// The caller's starred items, newest star first.
struct StarredResponse {
  std::vector<ArtistRef> Artists;
  std::vector<AlbumRef> Albums;
  std::vector<TrackRef> Tracks;
};

struct PlaylistRecord {
  Uuid ID;
  std::string Name;
  std::string Comment;
  bool Public = false;
  std::string Owner; // the owner's user name
  std::int64_t SongCount = 0;
  std::int64_t DurationSec = 0;
  Timestamp CreatedAt;
  Timestamp ChangedAt;
};

// {"playlists":[...]}.
struct PlaylistList {
  std::vector<PlaylistRecord> Playlists;
};

// The keys of PlaylistRecord, then "tracks".
struct PlaylistDetail {
  PlaylistRecord Playlist;
  std::vector<TrackRef> Tracks;
};

// The saved play queue; with none saved, no tracks, zeros, "changed_by" ""
// and no "changed_at".
struct QueueResponse {
  std::vector<TrackRef> Tracks;
  std::int32_t CurrentIndex = 0;
  std::int64_t PositionMs = 0;
  std::optional<Timestamp> ChangedAt;
  std::string ChangedBy;
};

// A track's lyrics: "start_ms" on each line only when synced.
struct LyricLineRecord {
  std::optional<std::int64_t> StartMs;
  std::string Text;
};
struct LyricsRecord {
  bool Synced = false;
  std::vector<LyricLineRecord> Lines;
};

void encode(json::Writer &w, const errorBody &v);
void encode(json::Writer &w, const UserRecord &v);
void encode(json::Writer &w, const LoginResponse &v);
void encode(json::Writer &w, const CreatedUser &v);
void encode(json::Writer &w, const APITokenAnswer &v);
void encode(json::Writer &w, const SessionRecord &v);
void encode(json::Writer &w, const SessionList &v);
void encode(json::Writer &w, const ArtistRef &v);
void encode(json::Writer &w, const AlbumRef &v);
void encode(json::Writer &w, const TrackRef &v);
void encode(json::Writer &w, const ArtistDetail &v);
void encode(json::Writer &w, const ArtistLetter &v);
void encode(json::Writer &w, const ArtistLetters &v);
void encode(json::Writer &w, const AlbumDetail &v);
void encode(json::Writer &w, const SearchResponse &v);
void encode(json::Writer &w, const StarredResponse &v);
void encode(json::Writer &w, const PlaylistRecord &v);
void encode(json::Writer &w, const PlaylistList &v);
void encode(json::Writer &w, const PlaylistDetail &v);
void encode(json::Writer &w, const QueueResponse &v);
void encode(json::Writer &w, const LyricLineRecord &v);
void encode(json::Writer &w, const LyricsRecord &v);
// The catalogue's totals: {"artists","albums","tracks","duration_sec","size_bytes"}.
void encode(json::Writer &w, const catalogue::Totals &v);
// The scan status handleScanStatus answers.
void encode(json::Writer &w, const library::ScanStatus &v);

template <typename T> void encodeList(json::Writer &w, const std::vector<T> &items) {
  w.beginArray();
  for (const auto &item : items)
    encode(w, item);
  w.endArray();
}

template <typename T> void encode(json::Writer &w, const Page<T> &p) {
  w.beginObject().key("items");
  encodeList(w, p.Items);
  w.field("total", p.Total).field("limit", p.Limit).field("offset", p.Offset).endObject();
}

// ---- Writers ----

// Any record above as a JSON answer with the given status.
template <typename T> http::Response writeJSON(int status, const T &body) {
  json::Writer w;
  encode(w, body);
  return http::Response::json(status, std::move(w).finish());
}

http::Response writeErr(int status, std::string_view code, std::string_view message);

UserRecord userRecordFrom(const store::User &user);

// ---- Request readers ----

// The request's query parameters, as every handler reads them, or the 400
// bad_request answer "NAME must be valid UTF-8 without NUL" naming the first
// whose value is not such text (text::storable): no statement, and no log
// line, ever sees text the database refuses. A pair whose own name is not
// text names nothing and is passed over.
std::expected<http::Params, http::Response> readQuery(const http::Request &req);

struct Paging {
  std::int32_t Limit = 50;
  std::int32_t Offset = 0;
};

// The one paging error: "invalid limit or offset".
const Error &errBadPaging();

// "limit" (default 50, clamped to 1..200) and "offset" (default 0, at least
// 0), first values, trimmed, decimal with an optional sign in the 64-bit
// range. Offsets beyond what the queries take (2^31-1) are clamped to it.
Result<Paging> parsePaging(const http::Params &query);

// 36 characters (separator positions unexamined) or 32 hexadecimal digits.
std::optional<Uuid> parseUUID(std::string_view text);
// Lower-case 8-4-4-4-12; "" for an absent identifier.
std::string uuidToString(const Uuid &id);
std::string uuidToString(const std::optional<Uuid> &id);

using text::trimSpace;

// "2024-05-01T12:34:56Z", with an optional fraction (kept to the
// microsecond) and "Z" or a "+hh:mm"/"-hh:mm" offset; nullopt for anything
// else, including dates and times that do not exist.
std::optional<Timestamp> parseRFC3339(std::string_view text);

// The longest name of a client kept, as now playing keeps it.
inline constexpr std::size_t kMaxClientName = userstate::kMaxPlayerNameBytes;
// The request's User-Agent trimmed of white space and cut to at most
// kMaxClientName bytes, ending before any byte that is not valid UTF-8 or
// is NUL, so it can always be stored.
std::string clientName(const http::Request &req);

// ---- Sessions ----

// Bodies larger than this are refused before decoding.
inline constexpr std::size_t kMaxLoginBody = 64 * 1024;

// Decodes a login body the way Go's encoding/json Decoder does: only the
// first JSON value counts (anything after it is ignored), null leaves both
// fields empty, keys match case-insensitively (exact match preferred),
// unknown keys are ignored, a non-string value for a field fails, invalid
// UTF-8 and lone surrogates inside strings become U+FFFD, nesting deeper than
// 10000 fails. nullopt on any failure.
std::optional<LoginRequest> decodeLoginRequest(std::string_view body);

// The Set-Cookie value of the session cookie: set (token, 30 days) or
// cleared (empty value, Max-Age=0).
std::string sessionCookie(std::string_view token, bool secure);
std::string clearedSessionCookie();

// The token a request carries: a non-empty session cookie, else the bearer
// credential; "" when neither.
std::string sessionTokenFromHTTP(const http::Request &req);

// ---- Accounts ----

// Bodies of the account routes larger than this are refused before decoding.
inline constexpr std::size_t kMaxAccountBody = 64 * 1024;

// Reads an account route's JSON object into fields; false for a body over
// kMaxAccountBody, one that is not valid UTF-8 (so no name silently becomes
// U+FFFD), broken JSON, or a field of the wrong type.
bool decodeAccountBody(std::string_view body, std::span<const json::Field> fields);

// ---- Per-user state ----

// Bodies carrying lists of track identifiers (playlists, the queue) larger
// than this are refused before decoding, as the server's own body limit.
inline constexpr std::size_t kMaxListBody = 1 << 20;

// Reads a JSON object body into fields; false for a body over maxSize, one
// that is not valid UTF-8, broken JSON, or a field of the wrong type.
bool decodeStateBody(std::string_view body, std::span<const json::Field> fields,
                     std::size_t maxSize);

// The caller's stars, ratings and plays on the references of one answer:
// add every reference (the records must not move until fill), then fill
// reads them with one statement per kind present.
class Annotator {
public:
  void add(ArtistRef &artist) { artists_.push_back(&artist); }
  void add(AlbumRef &album) { albums_.push_back(&album); }
  void add(TrackRef &track) { tracks_.push_back(&track); }
  void add(ArtistDetail &artist); // and its albums
  void add(AlbumDetail &album);   // and its tracks
  template <typename Record> void addAll(std::vector<Record> &records) {
    for (auto &r : records)
      add(r);
  }
  template <typename Record> void addAll(Page<Record> &page) { addAll(page.Items); }

  Status fill(std::stop_token stop, db::DBTX &db, const Uuid &userID);

private:
  std::vector<ArtistRef *> artists_;
  std::vector<AlbumRef *> albums_;
  std::vector<TrackRef *> tracks_;
};

PlaylistRecord playlistRecordFrom(const store::Playlist &playlist);

// The answer to a refused request about per-user state: 404 for what is not
// there, 403 for someone else's playlist, 400 for a bad index or value, and
// for a failure of the store a 500 with `answer`, logged as `what`.
http::Response stateRefusal(const logging::Logger &logger, const userstate::Refused &refused,
                            std::string_view what, std::string_view answer);

// Track identifiers of a body; nullopt when one does not parse.
std::optional<std::vector<Uuid>> trackIDsFrom(const std::vector<std::string> &texts);

// ---- References ----

ArtistRef artistRefFrom(const store::Artist &artist, std::int64_t albumCount);
AlbumRef albumRefFrom(const store::Album &album, std::string_view artistName,
                      std::int64_t trackCount, std::int64_t durationSec,
                      const catalogue::AlbumLists &lists = {});
// A track names its own artist (catalogue::trackArtist), also in an album of
// another artist's.
TrackRef trackRefFrom(const store::Track &track, std::string_view albumTitle,
                      const catalogue::TrackLists &lists = {});
int yearFromDate(const std::optional<Date> &date);
// The album's cover; an artist's picture.
std::string coverURL(const Uuid &albumID);
std::string imageURL(const Uuid &artistID);
std::string streamURL(const Uuid &trackID);
// Rounded to the nearest second, halves up, in wrapping 32-bit arithmetic.
std::int32_t durationMsToSec(std::int32_t ms);

// The references of artist rows with their album counts (one statement).
Result<std::vector<ArtistRef>> artistRefsWithAlbumCounts(std::stop_token stop,
                                                         const catalogue::Catalogue &cat,
                                                         std::vector<store::Artist> artists);

// ---- Handlers ----

struct Handlers;
// The administrators' user routes, inside the guarded /api/admin group.
void mountUserAdmin(http::Router &admin, const Handlers &h);
// The handlers over their dependencies; a missing throttle is made here.
Handlers newHandlers(std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger, MountDeps deps);
// The cross-origin middleware of the API's routers, over MountDeps::Cors;
// it goes first, so a preflight is answered before any guard.
http::Middleware crossOrigin(const MountDeps &deps);

struct Handlers {
  std::shared_ptr<db::DBTX> pool;
  logging::LoggerPtr logger;
  std::optional<accounts::Secrets> secrets;            // absent: passwords cannot be set
  std::shared_ptr<accounts::LoginThrottle> throttle;   // never null once mounted
  std::shared_ptr<const media::Covers> covers;         // never null once mounted
  std::shared_ptr<const media::Transcoder> transcoder; // never null once mounted
  std::shared_ptr<const library::Roots> roots;         // never null once mounted

  http::Response login(http::Request &req) const;
  http::Response logout(http::Request &req) const;
  http::Response me(http::Request &req) const;

  http::Response listArtists(http::Request &req) const;
  // The headings of the alphabetical artist list (catalogue::artistIndex).
  http::Response artistIndex(http::Request &req) const;
  http::Response getArtist(http::Request &req) const;
  http::Response getAlbum(http::Request &req) const;
  http::Response getTrack(http::Request &req) const;
  // The first set of the track's lyrics (media::trackLyrics); no lines when
  // it has none.
  http::Response getTrackLyrics(http::Request &req) const;
  // The image of what the path's {id} names, as that subject: 404 when it
  // has none, the image scaled to ?size=N (1..2048) or as it is otherwise.
  http::Response cover(http::Request &req, media::CoverSubject subject) const;

  http::Response search(http::Request &req) const;

  // The track's audio for a caller who may stream: the file with ranges, or
  // a transcode when ?format=, ?max_bitrate= (kbit/s) or ?offset_sec= ask
  // (media::planStream).
  http::Response streamTrack(http::Request &req) const;

  // The caller's own state (annotations.cpp, lists.cpp, playlists.cpp,
  // queue.cpp).
  http::Response star(http::Request &req, store::ItemKind kind) const;
  http::Response unstar(http::Request &req, store::ItemKind kind) const;
  http::Response setRating(http::Request &req, store::ItemKind kind) const;
  http::Response recordPlay(http::Request &req) const;
  http::Response announceNowPlaying(http::Request &req) const;
  http::Response starred(http::Request &req) const;
  http::Response listAlbums(http::Request &req) const;
  http::Response listPlaylists(http::Request &req) const;
  http::Response createPlaylist(http::Request &req) const;
  http::Response getPlaylist(http::Request &req) const;
  http::Response updatePlaylist(http::Request &req) const;
  http::Response replacePlaylistTracks(http::Request &req) const;
  http::Response appendPlaylistTracks(http::Request &req) const;
  http::Response deletePlaylist(http::Request &req) const;
  http::Response getQueue(http::Request &req) const;
  http::Response saveQueue(http::Request &req) const;

  // Every signed-in user's own account, below /api/me.
  http::Response changePassword(http::Request &req) const;
  http::Response listSessions(http::Request &req) const;
  http::Response endSession(http::Request &req) const;
  // A new API token for the caller, as an administrator's newAPIToken.
  http::Response newOwnAPIToken(http::Request &req) const;

  // The catalogue's totals, below /api/admin (admin.cpp).
  http::Response catalogueStats(http::Request &req) const;

  // The administrators' user routes, below /api/admin/users.
  http::Response listUsers(http::Request &req) const;
  http::Response createUser(http::Request &req) const;
  http::Response getUser(http::Request &req) const;
  http::Response updateUser(http::Request &req) const;
  http::Response deleteUser(http::Request &req) const;
  http::Response newAPIToken(http::Request &req) const;

  // Album references with artist names and track counts, "duration_sec" 0;
  // a failure is logged here.
  Result<std::vector<AlbumRef>> resolveAlbumRefs(std::stop_token stop,
                                                 const catalogue::Catalogue &cat,
                                                 std::vector<store::Album> albums) const;
  // Track references with album titles and the tracks' own artist names; a
  // failure is logged here.
  Result<std::vector<TrackRef>> resolveTrackRefs(std::stop_token stop,
                                                 const catalogue::Catalogue &cat,
                                                 std::vector<store::Track> tracks) const;

  // body as a 200 answer once the caller's state is filled into the records
  // the annotator holds (which are body's); a failure to read it is logged
  // and answered 500 with failure as its message.
  template <typename T>
  http::Response annotated(const http::Request &req, Annotator &annotations, const T &body,
                           std::string_view failure = "lookup failed", int status = 200) const {
    if (auto st = fillAnnotations(req, annotations); !st)
      return writeErr(500, "server_error", failure);
    return writeJSON(status, body);
  }
  // Fills the annotator for the request's user; a failure is logged here.
  Status fillAnnotations(const http::Request &req, Annotator &annotations) const;
};

using HandlerMethod = http::Response (Handlers::*)(http::Request &) const;
// A route's handler: a copy of the dependencies and the member that answers.
http::Handler bindHandler(const Handlers &h, HandlerMethod method);

} // namespace tamberlo::api
