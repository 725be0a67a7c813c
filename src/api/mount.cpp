#include "api/guards.h"
#include "api/handlers.h"

#include <functional>
#include <stdexcept>

namespace tamberlo::api {

// Handlers are bound as the Subsonic ones are: a copy of the dependencies
// and the member that answers.
http::Handler bindHandler(const Handlers &h, HandlerMethod method) {
  return std::bind_front(method, h);
}

Handlers newHandlers(std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger, AccountDeps deps) {
  if (!pool)
    throw std::invalid_argument("api: Mount needs a database pool");
  if (!deps.Throttle)
    deps.Throttle = std::make_shared<accounts::LoginThrottle>();
  return Handlers{std::move(pool), logger ? std::move(logger) : logging::Discard(),
                  std::move(deps.Secrets), std::move(deps.Throttle)};
}

void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger,
           AccountDeps deps) {
  const Handlers h = newHandlers(pool, std::move(logger), std::move(deps));
  router.route("/api", [&](http::Router &api) {
    api.post("/auth/login", bindHandler(h, &Handlers::login));
    api.group([&](http::Router &guarded) {
      guarded.use(RequireUser(pool));
      guarded.post("/auth/logout", bindHandler(h, &Handlers::logout));
      guarded.get("/me", bindHandler(h, &Handlers::me));
      guarded.handle("PUT", "/me/password", bindHandler(h, &Handlers::changePassword));
      guarded.get("/me/sessions", bindHandler(h, &Handlers::listSessions));
      guarded.handle("DELETE", "/me/sessions/{id}", bindHandler(h, &Handlers::endSession));
      guarded.get("/artists", bindHandler(h, &Handlers::listArtists));
      guarded.get("/artists/{id}", bindHandler(h, &Handlers::getArtist));
      guarded.get("/albums/{id}", bindHandler(h, &Handlers::getAlbum));
      guarded.get("/tracks/{id}", bindHandler(h, &Handlers::getTrack));
      guarded.get("/search", bindHandler(h, &Handlers::search));
    });
  });
}

} // namespace tamberlo::api
