/*
 * Turns client requests into enveloped answers. A handler checks the parameters it needs, runs its
 * statements on the shared pool and passes a payload to answer() or Write(), returning a WriteFail
 * response at the first failure. newClientHandlers gathers the pool, the now-playing map, the scan
 * jobs and the clock in one struct, and registerClientEndpoints binds a copy of that struct to
 * each path, so the struct must be complete before registration. The handlers are const and keep
 * their results in locals; what they share between requests sits behind the struct's pointers.
 */
#include "subsonic/clients.h"

#include "subsonic/browse.h"
#include "subsonic/helpers.h"
#include "subsonic/middleware.h"
#include "subsonic/system.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace tamberlo::subsonic {
namespace {

// The response is an aggregate, so the braces fill it in order: the envelope base first, then the
// key, then the payload. The key is kept as a view and not copied, which the string literals
// passed by the handlers outlive.
template <Describable Payload>
http::Response answer(const http::Request &req, std::string_view key, Payload value) {
  return Write(req, PayloadResponse<Payload>{NewEnvelope(kStatusOK), key, std::move(value)});
}

// The "id" of an info lookup, which must name a row of the catalogue: the
// failure to answer, or nothing when the row exists.
template <typename Lookup>
std::optional<http::Response> requireRow(const http::Request &req, std::string_view notFound,
                                         std::string_view failed, Lookup lookup) {
  // Holds the parameters for as long as idText, a view into them, is in use.
  const auto p = params(req);
  const auto idText = p->get("id");
  if (idText.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  // Text that is no UUID cannot name a row, so it gets the same "not found" answer as an unknown
  // id, without a statement being run.
  const auto id = parseUUID(idText);
  if (!id)
    return WriteFail(req, kErrNotFound, notFound);
  // Only the existence of the row matters and its contents are dropped. A NotFound error blames
  // the request, while another error, such as a failed statement, is reported as a load failure.
  auto row = lookup(*id);
  if (!row)
    return row.error().is(ErrorKind::NotFound) ? WriteFail(req, kErrNotFound, notFound)
                                               : WriteFail(req, kErrGeneric, failed);
  return std::nullopt;
}

// The cast cuts off whatever the system clock counts below a microsecond, because chrono does not
// convert to a coarser unit implicitly.
Timestamp systemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

} // namespace

// ---- construction and routes ----

std::vector<OpenSubsonicExtension> openSubsonicExtensions() {
  return {{"apiKeyAuthentication", {1}}, {"formPost", {1}}};
}

clientHandlers newClientHandlers(db::PoolPtr pool, std::shared_ptr<nowPlayingMap> nowPlaying,
                                 std::shared_ptr<library::ScanJobs> scans) {
  clientHandlers h;
  h.pool = std::move(pool);
  h.nowPlaying = std::move(nowPlaying);
  h.scans = std::move(scans);
  // Must be set before getNowPlaying runs: calling an empty std::function throws
  // std::bad_function_call.
  h.now = systemNow;
  return h;
}

void registerClientEndpoints(http::Router &router, const clientHandlers &h) {
  using Method = http::Response (clientHandlers::*)(http::Request &) const;
  const std::pair<std::string_view, Method> endpoints[] = {
      {"/getLicense", &clientHandlers::getLicense},
      {kCredentialFreePath, &clientHandlers::getOpenSubsonicExtensions},
      {"/tokenInfo", &clientHandlers::tokenInfo},
      {"/getMusicDirectory", &clientHandlers::getMusicDirectory},
      {"/getAlbumList", &clientHandlers::getAlbumList},
      {"/search2", &clientHandlers::search2},
      {"/getGenres", &clientHandlers::getGenres},
      {"/getRandomSongs", &clientHandlers::getRandomSongs},
      {"/getArtistInfo", &clientHandlers::getArtistInfo},
      {"/getArtistInfo2", &clientHandlers::getArtistInfo2},
      {"/getAlbumInfo", &clientHandlers::getAlbumInfo},
      {"/getAlbumInfo2", &clientHandlers::getAlbumInfo2},
      {"/getTopSongs", &clientHandlers::getTopSongs},
      {"/getSimilarSongs", &clientHandlers::getSimilarSongs},
      {"/getSimilarSongs2", &clientHandlers::getSimilarSongs2},
      {"/getStarred", &clientHandlers::getStarred},
      {"/getStarred2", &clientHandlers::getStarred2},
      {"/getPlaylists", &clientHandlers::getPlaylists},
      {"/getPlayQueue", &clientHandlers::getPlayQueue},
      {"/getNowPlaying", &clientHandlers::getNowPlaying},
      {"/getScanStatus", &clientHandlers::getScanStatus},
      {"/startScan", &clientHandlers::startScan},
  };
  // bind_front stores its own copy of h with each method, so the routes do not depend on the
  // caller's object staying alive. A later change to that object does not reach the routes already
  // registered. A handler added to the struct is reachable only once it has a row in the table.
  for (const auto &[path, method] : endpoints)
    registerEndpoint(router, path, std::bind_front(method, h));
}

// ---- connect ----

http::Response clientHandlers::getLicense(http::Request &req) const {
  return answer(req, "license", License{.Valid = true});
}

http::Response clientHandlers::getOpenSubsonicExtensions(http::Request &req) const {
  OpenSubsonicExtensionsResponse resp{NewEnvelope(kStatusOK)};
  resp.Extensions = openSubsonicExtensions();
  return Write(req, resp);
}

http::Response clientHandlers::tokenInfo(http::Request &req) const {
  // The middleware has matched the key; without one there is no token to
  // describe.
  if (params(req)->get("apiKey").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingAPIKey);
  // The key is tested before the user, so a request that has a user in its context but no apiKey
  // still gets the "missing parameter" failure.
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  return answer(req, "tokenInfo", TokenInfo{.Username = user->Username});
}

// ---- home and detail screens ----

http::Response clientHandlers::getGenres(http::Request &req) const {
  // Names and both counts arrive in the same rows, so no further statement is needed per genre.
  auto rows = dbq::Queries(*pool).ListGenresWithCounts(req.stop);
  if (!rows)
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadGenres);
  GenresContainer genres;
  genres.Genres.reserve(rows->size());
  for (auto &row : *rows)
    genres.Genres.push_back({std::move(row.Genre), row.SongCount, row.AlbumCount});
  return answer(req, "genres", std::move(genres));
}

http::Response clientHandlers::getRandomSongs(http::Request &req) const {
  const auto p = params(req);
  // The size is clamped before the window is derived from it, which keeps both in 32-bit range. No
  // size gives 10 songs from a window of 40 tracks, size=0 gives 1 from 4, and size=9999 gives 500
  // from 2000.
  const auto size = static_cast<std::int32_t>(
      clampInt(atoiDefault(p->get("size"), kRandomSongsDefaultSize), 1, kRandomSongsMaxSize));
  dbq::ListRandomTracksParams arg;
  arg.Limit = size;
  arg.Window = static_cast<std::int32_t>(size * kRandomWindowFactor);
  // An absent and an empty genre are alike: the filter is left unset. The text is copied because
  // genre is only a view into p.
  if (const auto genre = p->get("genre"); !genre.empty())
    arg.Genre = std::string(genre);
  arg.FromYear = optionalInt32(*p, "fromYear");
  arg.ToYear = optionalInt32(*p, "toYear");

  const catalogue::Catalogue cat(*pool);
  auto tracks = cat.queries().ListRandomTracks(req.stop, arg);
  if (!tracks)
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadSongs);
  // The rows lack album titles and artist names, so songRefs reads those for the whole batch. If
  // that fails, the request fails instead of listing songs without them.
  auto songs = songRefs(req.stop, cat, std::move(*tracks));
  if (!songs)
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadSongs);
  return answer(req, "randomSongs", SongList{std::move(*songs)});
}

// The answer is empty for an artist that exists, yet the row is still looked up, so that an
// unknown id gives "not found" and not an empty success.
http::Response clientHandlers::getArtistInfo(http::Request &req) const {
  dbq::Queries q(*pool);
  if (auto failure = requireRow(req, "Artist not found", "Failed to load artist",
                                [&](const Uuid &id) { return q.GetArtistByID(req.stop, id); }))
    return std::move(*failure);
  return answer(req, "artistInfo", ArtistInfo{});
}

http::Response clientHandlers::getArtistInfo2(http::Request &req) const {
  dbq::Queries q(*pool);
  if (auto failure = requireRow(req, "Artist not found", "Failed to load artist",
                                [&](const Uuid &id) { return q.GetArtistByID(req.stop, id); }))
    return std::move(*failure);
  return answer(req, "artistInfo2", ArtistInfo{});
}

http::Response clientHandlers::getAlbumInfo(http::Request &req) const {
  dbq::Queries q(*pool);
  if (auto failure = requireRow(req, "Album not found", "Failed to load album",
                                [&](const Uuid &id) { return q.GetAlbumByID(req.stop, id); }))
    return std::move(*failure);
  return answer(req, "albumInfo", AlbumInfo{});
}

http::Response clientHandlers::getAlbumInfo2(http::Request &req) const {
  dbq::Queries q(*pool);
  if (auto failure = requireRow(req, "Album not found", "Failed to load album",
                                [&](const Uuid &id) { return q.GetAlbumByID(req.stop, id); }))
    return std::move(*failure);
  // Both album forms answer under "albumInfo", unlike the artist and similar-song pairs, where the
  // second form's key ends in 2.
  return answer(req, "albumInfo", AlbumInfo{});
}

http::Response clientHandlers::getTopSongs(http::Request &req) const {
  // Top songs need play statistics from outside the library: none yet.
  if (params(req)->get("artist").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingArtist);
  return answer(req, "topSongs", SongList{});
}

http::Response clientHandlers::getSimilarSongs(http::Request &req) const {
  // Only the presence of the id is checked. It is neither parsed nor looked up, so an unknown id
  // also gets the empty list.
  if (params(req)->get("id").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  return answer(req, "similarSongs", SongList{});
}

http::Response clientHandlers::getSimilarSongs2(http::Request &req) const {
  if (params(req)->get("id").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  return answer(req, "similarSongs2", SongList{});
}

// Stars, playlists and play queues are per-user state that is not kept yet;
// until it is, clients get valid empty answers rather than a failure that
// some of them refuse to get past.

http::Response clientHandlers::getStarred(http::Request &req) const {
  return answer(req, "starred", StarredContainer{});
}

http::Response clientHandlers::getStarred2(http::Request &req) const {
  return answer(req, "starred2", Starred2Container{});
}

http::Response clientHandlers::getPlaylists(http::Request &req) const {
  return answer(req, "playlists", PlaylistsContainer{});
}

http::Response clientHandlers::getPlayQueue(http::Request &req) const {
  // No saved queue: the envelope without a payload.
  return Write(req, PingResponse{NewEnvelope(kStatusOK)});
}

// Filters the announcements by age, sorts them, loads their tracks in one batch and then joins
// songs and users back in the sorted order. The time is read once, so the filter and the minutes
// shown agree. Without a map the list is simply empty.
http::Response clientHandlers::getNowPlaying(http::Request &req) const {
  const Timestamp at = now();
  struct Playing {
    Uuid userID;
    nowPlayingMap::Entry entry;
  };
  std::vector<Playing> recent;
  if (nowPlaying)
    for (const auto &[key, entry] : nowPlaying->snapshot())
      if (at - entry.at <= kNowPlayingWindow)
        if (auto userID = parseUUID(key))
          recent.push_back({*userID, entry});
  // The newest notice first.
  std::sort(recent.begin(), recent.end(),
            [](const Playing &a, const Playing &b) { return a.entry.at > b.entry.at; });

  // The same catalogue serves the track, parent and user reads below.
  const catalogue::Catalogue cat(*pool);
  const auto &q = cat.queries();
  std::vector<Uuid> trackIDs;
  trackIDs.reserve(recent.size());
  for (const auto &p : recent)
    trackIDs.push_back(p.entry.trackID);
  auto tracks = q.GetTracksByIDs(req.stop, trackIDs);
  if (!tracks)
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadNowPlaying);
  auto songs = songRefs(req.stop, cat, std::move(*tracks));
  if (!songs)
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadNowPlaying);
  // The batch need not return tracks in the order asked for, nor twice when two users play the
  // same one, so songs are looked up by id. The pointers refer into songs, which must not change
  // while the map is in use.
  std::map<std::string, const SongRef *> songByID;
  for (const auto &song : *songs)
    songByID.emplace(song.ID, &song);

  NowPlayingContainer out;
  for (const auto &p : recent) {
    // A scrobble names a track without looking it up, and an account may be
    // gone: such notices are left out.
    auto song = songByID.find(uuidToID(p.entry.trackID));
    if (song == songByID.end())
      continue;
    // The user is read only after the song was found, which spares a statement for entries that
    // are dropped anyway. A missing account skips one entry, but another error fails the whole
    // list.
    auto user = q.GetUserByID(req.stop, p.userID);
    if (!user) {
      if (user.error().is(ErrorKind::NotFound))
        continue;
      return WriteFail(req, kErrGeneric, kMsgFailedToLoadNowPlaying);
    }
    // Whole minutes, rounded down: 90 seconds ago gives 1. An announcement stamped 30 seconds
    // ahead of this clock passes the window test and floors to -1, which the max below turns into
    // 0.
    const auto minutes = std::chrono::floor<std::chrono::minutes>(at - p.entry.at).count();
    out.Entries.push_back({*song->second, user->Username, std::max<std::int64_t>(minutes, 0), 0});
  }
  return answer(req, "nowPlaying", std::move(out));
}

http::Response clientHandlers::getScanStatus(http::Request &req) const {
  ScanStatus status;
  if (scans) {
    status.Scanning = scans->scanning();
    status.Count = scans->count();
  }
  return answer(req, "scanStatus", status);
}

http::Response clientHandlers::startScan(http::Request &req) const {
  // The right to scan is checked before the scan jobs, so a caller who is not an administrator
  // gets "not authorized" even where scanning is not configured.
  const auto user = UserFromContext(req);
  if (!user || !user->IsAdmin)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorizedToScan);
  if (!scans)
    return WriteFail(req, kErrGeneric, kMsgScanUnavailable);
  ScanStatus status;
  // The result of start() is what the client sees as "scanning", and the count is read after that
  // call.
  status.Scanning = scans->start();
  status.Count = scans->count();
  return answer(req, "scanStatus", status);
}

} // namespace tamberlo::subsonic
