// Mount wires the catalogue, media and client handlers in; it is built only
// once their sources are part of the library.
#include "subsonic/browse.h"
#include "subsonic/clients.h"
#include "subsonic/media.h"
#include "subsonic/system.h"

#include <functional>
#include <memory>
#include <utility>

namespace tamberlo::subsonic {

// Builds the three handler sets and registers their endpoints below kRestPrefix. Both lambdas
// capture locals of this function by reference, so route and mountCore must run them before Mount
// returns; a callback kept for later would read dead objects.
void Mount(http::Router &router, db::PoolPtr pool, logging::LoggerPtr /*logger*/, Config cfg,
           auth::Secrets secrets, std::shared_ptr<library::ScanJobs> scans) {
  const browseHandlers browse{pool};
  // Built before the client handlers, because its nowPlaying pointer is handed to them.
  const mediaHandlers media = newMediaHandlers(pool);
  // The client endpoints read the now-playing map that scrobble fills.
  const clientHandlers clients = newClientHandlers(pool, media.nowPlaying, std::move(scans));
  router.route(kRestPrefix, [&](http::Router &rest) {
    mountCore(rest, browse, cfg, secrets, [&](http::Router &r) {
      // bind_front stores a copy of browse in the callable, so the endpoint stays usable after the
      // local is gone. Binding a pointer or std::ref instead would leave it dangling.
      registerEndpoint(r, "/getIndexes", std::bind_front(&browseHandlers::getIndexes, browse));
      registerEndpoint(r, "/getArtists", std::bind_front(&browseHandlers::getArtists, browse));
      registerEndpoint(r, "/getArtist", std::bind_front(&browseHandlers::getArtist, browse));
      registerEndpoint(r, "/getAlbum", std::bind_front(&browseHandlers::getAlbum, browse));
      registerEndpoint(r, "/getAlbumList2",
                       std::bind_front(&browseHandlers::getAlbumList2, browse));
      registerEndpoint(r, "/getSong", std::bind_front(&browseHandlers::getSong, browse));
      registerEndpoint(r, "/search3", std::bind_front(&browseHandlers::search3, browse));
      registerEndpoint(r, "/stream", std::bind_front(&mediaHandlers::handleStream, media));
      registerEndpoint(r, "/download", std::bind_front(&mediaHandlers::handleDownload, media));
      registerEndpoint(r, "/getCoverArt",
                       std::bind_front(&mediaHandlers::handleGetCoverArt, media));
      // The bound copies of media hold the same shared_ptr, so a scrobble writes to the map the
      // client handlers were given.
      registerEndpoint(r, "/scrobble", std::bind_front(&mediaHandlers::handleScrobble, media));
      registerClientEndpoints(r, clients);
    });
  });
}

} // namespace tamberlo::subsonic
