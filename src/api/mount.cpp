#include "api/guards.h"
#include "api/handlers.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tamberlo::api {

// Handlers are bound as the Subsonic ones are: a copy of the dependencies
// and the member that answers.
http::Handler bindHandler(const Handlers &h, HandlerMethod method) {
  return std::bind_front(method, h);
}

Handlers newHandlers(std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger, MountDeps deps) {
  if (!pool)
    throw std::invalid_argument("api: Mount needs a database pool");
  if (!deps.Throttle)
    deps.Throttle = std::make_shared<accounts::LoginThrottle>();
  if (!deps.Roots)
    deps.Roots = std::make_shared<library::Roots>(std::vector<std::string>{});
  if (!deps.Covers)
    deps.Covers = std::make_shared<media::Covers>(nullptr, deps.Roots->paths());
  if (!deps.Transcoder)
    deps.Transcoder = std::make_shared<media::Transcoder>(media::TranscoderSettings{});
  return Handlers{std::move(pool),         logger ? std::move(logger) : logging::Discard(),
                  std::move(deps.Secrets), std::move(deps.Throttle),
                  std::move(deps.Covers),  std::move(deps.Transcoder),
                  std::move(deps.Roots)};
}

http::Middleware crossOrigin(const MountDeps &deps) {
  return http::credentialedCors(deps.Cors, "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
}

namespace {

using KindMethod = http::Response (Handlers::*)(http::Request &, store::ItemKind) const;

// A per-kind route's handler: the member with the kind its path names.
http::Handler bindKind(const Handlers &h, KindMethod method, store::ItemKind kind) {
  return [h, method, kind](http::Request &req) { return (h.*method)(req, kind); };
}

} // namespace

void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger,
           MountDeps deps) {
  auto cors = crossOrigin(deps);
  const Handlers h = newHandlers(pool, std::move(logger), std::move(deps));
  router.route("/api", [&](http::Router &api) {
    api.use(std::move(cors));
    api.post("/auth/login", bindHandler(h, &Handlers::login));
    api.group([&](http::Router &guarded) {
      guarded.use(RequireUser(pool));
      guarded.post("/auth/logout", bindHandler(h, &Handlers::logout));
      guarded.get("/me", bindHandler(h, &Handlers::me));
      guarded.handle("PUT", "/me/password", bindHandler(h, &Handlers::changePassword));
      guarded.get("/me/sessions", bindHandler(h, &Handlers::listSessions));
      guarded.handle("DELETE", "/me/sessions/{id}", bindHandler(h, &Handlers::endSession));
      guarded.post("/me/api-token", bindHandler(h, &Handlers::newOwnAPIToken));
      guarded.get("/artists", bindHandler(h, &Handlers::listArtists));
      guarded.get("/artists/index", bindHandler(h, &Handlers::artistIndex));
      guarded.get("/artists/{id}", bindHandler(h, &Handlers::getArtist));
      guarded.get("/albums/{id}", bindHandler(h, &Handlers::getAlbum));
      guarded.get("/tracks/{id}", bindHandler(h, &Handlers::getTrack));
      guarded.get("/tracks/{id}/lyrics", bindHandler(h, &Handlers::getTrackLyrics));
      guarded.get("/tracks/{id}/stream", bindHandler(h, &Handlers::streamTrack));
      guarded.get("/search", bindHandler(h, &Handlers::search));
      for (const auto &[path, subject] :
           {std::pair{"/albums/{id}/cover", media::CoverSubject::Album},
            std::pair{"/tracks/{id}/cover", media::CoverSubject::Track},
            std::pair{"/artists/{id}/image", media::CoverSubject::Artist}})
        guarded.get(path, [h, subject](http::Request &req) { return h.cover(req, subject); });

      // The caller's own state.
      using store::ItemKind;
      for (const auto &[prefix, kind] :
           {std::pair{"/tracks", ItemKind::Track}, std::pair{"/albums", ItemKind::Album},
            std::pair{"/artists", ItemKind::Artist}}) {
        const std::string base = std::string(prefix) + "/{id}";
        guarded.handle("PUT", base + "/star", bindKind(h, &Handlers::star, kind));
        guarded.handle("DELETE", base + "/star", bindKind(h, &Handlers::unstar, kind));
        guarded.handle("PUT", base + "/rating", bindKind(h, &Handlers::setRating, kind));
      }
      guarded.post("/tracks/{id}/plays", bindHandler(h, &Handlers::recordPlay));
      guarded.post("/now-playing", bindHandler(h, &Handlers::announceNowPlaying));
      guarded.get("/me/starred", bindHandler(h, &Handlers::starred));
      guarded.get("/albums", bindHandler(h, &Handlers::listAlbums));
      guarded.get("/playlists", bindHandler(h, &Handlers::listPlaylists));
      guarded.post("/playlists", bindHandler(h, &Handlers::createPlaylist));
      guarded.get("/playlists/{id}", bindHandler(h, &Handlers::getPlaylist));
      guarded.handle("PATCH", "/playlists/{id}", bindHandler(h, &Handlers::updatePlaylist));
      guarded.handle("DELETE", "/playlists/{id}", bindHandler(h, &Handlers::deletePlaylist));
      guarded.handle("PUT", "/playlists/{id}/tracks",
                     bindHandler(h, &Handlers::replacePlaylistTracks));
      guarded.post("/playlists/{id}/tracks", bindHandler(h, &Handlers::appendPlaylistTracks));
      guarded.get("/me/queue", bindHandler(h, &Handlers::getQueue));
      guarded.handle("PUT", "/me/queue", bindHandler(h, &Handlers::saveQueue));
    });
  });
}

} // namespace tamberlo::api
