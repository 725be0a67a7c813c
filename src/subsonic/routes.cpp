// The one route table of the Subsonic API: every endpoint, the section that
// answers it, and how it is bound. Every answer below /rest, and of the
// signed image links, may be read by a page of any origin (the credentials
// are parameters, never cookies); an OPTIONS request there is a preflight,
// answered before authentication. Every other path below /rest passes the
// authentication middleware first, unknown ones included; each endpoint
// answers GET, POST, PUT and DELETE alike (and HEAD as GET) at its name and
// at its name followed by ".view"; any other path answers 0 "Method not
// implemented", any other method on an endpoint 405.
#include "http/cors.h"
#include "subsonic/handlers.h"
#include "subsonic/subsonic.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tamberlo::subsonic {
namespace {

using Method = http::Response (Handlers::*)(http::Request &) const;

// One row of the table. The path must start with a slash, because endpointNames cuts off the first
// character, and its text must outlive the table, since a string_view owns nothing. The method is
// a member pointer without an object, which bind supplies later.
struct Route {
  std::string_view path;
  Method method;
};

// ping, getMusicFolders and getUser are mounted by mountCore; the
// extensions answer without credentials (the middleware lets them pass).
constexpr Route kRoutes[] = {
    // system
    {"/getLicense", &Handlers::getLicense},
    {kCredentialFreePath, &Handlers::getOpenSubsonicExtensions},
    {"/tokenInfo", &Handlers::tokenInfo},
    // browsing
    {"/getIndexes", &Handlers::getIndexes},
    {"/getArtists", &Handlers::getArtists},
    {"/getArtist", &Handlers::getArtist},
    {"/getAlbum", &Handlers::getAlbum},
    {"/getSong", &Handlers::getSong},
    {"/getMusicDirectory", &Handlers::getMusicDirectory},
    {"/getGenres", &Handlers::getGenres},
    {"/getArtistInfo", &Handlers::getArtistInfo},
    {"/getArtistInfo2", &Handlers::getArtistInfo2},
    {"/getAlbumInfo", &Handlers::getAlbumInfo},
    {"/getAlbumInfo2", &Handlers::getAlbumInfo2},
    {"/getTopSongs", &Handlers::getTopSongs},
    {"/getSimilarSongs", &Handlers::getSimilarSongs},
    {"/getSimilarSongs2", &Handlers::getSimilarSongs2},
    // lists
    {"/getAlbumList", &Handlers::getAlbumList},
    {"/getAlbumList2", &Handlers::getAlbumList2},
    {"/getRandomSongs", &Handlers::getRandomSongs},
    {"/getSongsByGenre", &Handlers::getSongsByGenre},
    {"/getStarred", &Handlers::getStarred},
    {"/getStarred2", &Handlers::getStarred2},
    {"/getNowPlaying", &Handlers::getNowPlaying},
    // searching
    {"/search2", &Handlers::search2},
    {"/search3", &Handlers::search3},
    // media retrieval
    {"/stream", &Handlers::stream},
    {"/download", &Handlers::download},
    {"/getCoverArt", &Handlers::getCoverArt},
    {"/getLyrics", &Handlers::getLyrics},
    {"/getLyricsBySongId", &Handlers::getLyricsBySongId},
    // transcoding
    {"/getTranscodeDecision", &Handlers::getTranscodeDecision},
    {"/getTranscodeStream", &Handlers::getTranscodeStream},
    // annotation
    {"/scrobble", &Handlers::scrobble},
    {"/star", &Handlers::star},
    {"/unstar", &Handlers::unstar},
    {"/setRating", &Handlers::setRating},
    // playlists and bookmarks
    {"/getPlaylists", &Handlers::getPlaylists},
    {"/getPlaylist", &Handlers::getPlaylist},
    {"/createPlaylist", &Handlers::createPlaylist},
    {"/updatePlaylist", &Handlers::updatePlaylist},
    {"/deletePlaylist", &Handlers::deletePlaylist},
    {"/getPlayQueue", &Handlers::getPlayQueue},
    {"/savePlayQueue", &Handlers::savePlayQueue},
    {"/getPlayQueueByIndex", &Handlers::getPlayQueueByIndex},
    {"/savePlayQueueByIndex", &Handlers::savePlayQueueByIndex},
    {"/getBookmarks", &Handlers::getBookmarks},
    {"/createBookmark", &Handlers::createBookmark},
    {"/deleteBookmark", &Handlers::deleteBookmark},
    // user management (getUser is mounted by mountCore)
    {"/getUsers", &Handlers::getUsers},
    {"/createUser", &Handlers::createUser},
    {"/updateUser", &Handlers::updateUser},
    {"/deleteUser", &Handlers::deleteUser},
    {"/changePassword", &Handlers::changePassword},
    // scanning
    {"/getScanStatus", &Handlers::getScanStatus},
    {"/startScan", &Handlers::startScan},
};

// bind_front stores its own copy of h in the returned handler, so every registered route carries a
// separate Handlers. Changes made to the original after binding do not reach the routes, while
// objects held through shared pointers, such as the pool, stay common to all copies.
http::Handler bind(const Handlers &h, Method method) {
  return std::bind_front(method, h);
}

// What a preflight allows: every method an endpoint answers.
constexpr std::string_view kPreflightMethods = "GET, POST, PUT, DELETE, HEAD, OPTIONS";

// The cast truncates to whole microseconds: 1,234,567,891 ns after the epoch becomes 1,234,567 µs.
Timestamp systemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

} // namespace

void registerEndpoint(http::Router &router, std::string_view path, http::Handler handler) {
  // Clients choose the method by what the call does (one deletes a
  // playlist with DELETE); the parameters are read the same way for all.
  for (const std::string &at : {std::string(path), std::string(path) + ".view"})
    for (const char *method : {"GET", "POST", "PUT", "DELETE"})
      router.handle(method, at, handler);
}

void mountCore(http::Router &rest, const Handlers &handlers, Config cfg, accounts::Secrets secrets,
               const std::function<void(http::Router &)> &endpoints) {
  rest.use(http::openCors(std::string(kPreflightMethods)));
  rest.use(TextParameters(kCredentialParameters));
  rest.use(Middleware(handlers.pool, cfg, std::move(secrets), handlers.throttle));
  registerEndpoint(rest, "/ping", bind(handlers, &Handlers::ping));
  registerEndpoint(rest, "/getMusicFolders", bind(handlers, &Handlers::getMusicFolders));
  if (endpoints)
    endpoints(rest);
  registerEndpoint(rest, "/getUser", bind(handlers, &Handlers::getUser));
  rest.notFound(
      [](http::Request &req) { return WriteFail(req, kErrGeneric, kMsgMethodNotImplemented); });
}

Handlers newHandlers(std::shared_ptr<db::DBTX> pool, std::shared_ptr<library::ScanJobs> scans,
                     logging::LoggerPtr logger) {
  // Without a cache folder images are made for each answer.
  return Handlers{std::move(pool),
                  std::move(scans),
                  systemNow,
                  std::move(logger),
                  std::nullopt,
                  std::make_shared<accounts::LoginThrottle>(),
                  std::make_shared<media::Covers>(nullptr, std::vector<std::string>{}),
                  std::make_shared<media::Transcoder>(media::TranscoderSettings{}),
                  std::make_shared<library::Roots>(std::vector<std::string>{})};
}

// Logs the cause together with the path and the message sent, but the client gets only the message
// with the generic code. Without a logger the answer is the same and the cause is dropped.
http::Response Handlers::failed(const http::Request &req, std::string_view message,
                                const Error &cause) const {
  if (logger)
    logger->warn("subsonic request failed",
                 {{"path", req.path}, {"answer", std::string(message)}, {"err", cause}});
  return WriteFail(req, kErrGeneric, message);
}

// A refusal with a Cause is an internal failure: it is logged, and its own Code gives way to
// kErrGeneric. One without a Cause goes out with its own code and message, unlogged.
http::Response Handlers::refuse(const http::Request &req, const Refusal &refusal) const {
  if (refusal.Cause)
    return failed(req, refusal.Message, *refusal.Cause);
  return WriteFail(req, refusal.Code, refusal.Message);
}

void registerEndpoints(http::Router &router, const Handlers &handlers) {
  for (const auto &route : kRoutes)
    registerEndpoint(router, route.path, bind(handlers, route.method));
}

std::string_view endpointOfRoute(std::string_view route) {
  if (!route.starts_with(kRestPrefix) || route.substr(kRestPrefix.size(), 1) != "/")
    return {};
  std::string_view name = route.substr(kRestPrefix.size() + 1);
  if (name == "*")
    return "unknown";
  if (name.ends_with(".view"))
    name.remove_suffix(5);
  return name;
}

// Gives the names without slash or ".view", so "/getLicense" becomes "getLicense". The first three
// are written by hand because mountCore registers them outside the table; another endpoint added
// there must be added here too. The views point into static text and stay valid after the return.
std::vector<std::string_view> endpointNames() {
  std::vector<std::string_view> names = {"ping", "getMusicFolders", "getUser"};
  for (const auto &route : kRoutes)
    names.push_back(route.path.substr(1));
  return names;
}

void Mount(http::Router &router, db::PoolPtr pool, logging::LoggerPtr logger, Config cfg,
           accounts::Secrets secrets, std::shared_ptr<library::ScanJobs> scans,
           std::shared_ptr<accounts::LoginThrottle> throttle,
           std::shared_ptr<const media::Covers> covers,
           std::shared_ptr<const media::Transcoder> transcoder,
           std::shared_ptr<const library::Roots> roots) {
  Handlers handlers = newHandlers(std::move(pool), std::move(scans), std::move(logger));
  handlers.secrets = secrets;
  if (throttle)
    handlers.throttle = std::move(throttle);
  if (roots)
    handlers.roots = std::move(roots);
  handlers.covers = covers ? std::move(covers)
                           : std::make_shared<media::Covers>(nullptr, handlers.roots->paths());
  if (transcoder)
    handlers.transcoder = std::move(transcoder);
  // Players load these pictures from other origins as they load covers.
  const std::string images = std::string(kSignedImagePrefix) + "{id}";
  const auto cors = http::openCors(std::string(kPreflightMethods));
  router.get(images, cors(bind(handlers, &Handlers::signedImage)));
  // Only for the path to take the method: the middleware answers preflights.
  router.handle("OPTIONS", images,
                cors([](http::Request &) { return http::Response::empty(204); }));
  router.route(kRestPrefix, [&](http::Router &rest) {
    mountCore(rest, handlers, cfg, secrets,
              [&](http::Router &r) { registerEndpoints(r, handlers); });
  });
}

} // namespace tamberlo::subsonic
