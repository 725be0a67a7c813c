#include "api/handlers.h"
#include "auth/auth.h"

#include <stdexcept>

namespace tamberlo::api {
namespace {

using Method = http::Response (handlers::*)(http::Request &) const;

http::Handler call(const std::shared_ptr<const handlers> &h, Method method) {
  return [h, method](http::Request &req) { return ((*h).*method)(req); };
}

} // namespace

void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger) {
  if (!pool)
    throw std::invalid_argument("api: Mount needs a database pool");
  auto h = std::make_shared<const handlers>(
      handlers{pool, logger ? std::move(logger) : logging::Discard()});
  router.route("/api", [&](http::Router &api) {
    api.post("/auth/login", call(h, &handlers::handleLogin));
    api.group([&](http::Router &guarded) {
      guarded.use(auth::RequireUser(pool));
      guarded.post("/auth/logout", call(h, &handlers::handleLogout));
      guarded.get("/me", call(h, &handlers::handleGetMe));
      guarded.get("/artists", call(h, &handlers::handleListArtists));
      guarded.get("/artists/{id}", call(h, &handlers::handleGetArtist));
      guarded.get("/albums/{id}", call(h, &handlers::handleGetAlbum));
      guarded.get("/tracks/{id}", call(h, &handlers::handleGetTrack));
      guarded.get("/search", call(h, &handlers::handleSearch));
    });
  });
}

} // namespace tamberlo::api
