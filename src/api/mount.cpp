#include "api/guards.h"
#include "api/handlers.h"

#include <functional>
#include <stdexcept>

namespace tamberlo::api {
namespace {

using Method = http::Response (Handlers::*)(http::Request &) const;

// Handlers are bound as the Subsonic ones are: a copy of the dependencies
// and the member that answers.
http::Handler bind(const Handlers &h, Method method) {
  return std::bind_front(method, h);
}

} // namespace

void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger) {
  if (!pool)
    throw std::invalid_argument("api: Mount needs a database pool");
  const Handlers h{pool, logger ? std::move(logger) : logging::Discard()};
  router.route("/api", [&](http::Router &api) {
    api.post("/auth/login", bind(h, &Handlers::login));
    api.group([&](http::Router &guarded) {
      guarded.use(RequireUser(pool));
      guarded.post("/auth/logout", bind(h, &Handlers::logout));
      guarded.get("/me", bind(h, &Handlers::me));
      guarded.get("/artists", bind(h, &Handlers::listArtists));
      guarded.get("/artists/{id}", bind(h, &Handlers::getArtist));
      guarded.get("/albums/{id}", bind(h, &Handlers::getAlbum));
      guarded.get("/tracks/{id}", bind(h, &Handlers::getTrack));
      guarded.get("/search", bind(h, &Handlers::search));
    });
  });
}

} // namespace tamberlo::api
