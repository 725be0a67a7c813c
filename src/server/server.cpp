#include "server/server.h"

#include "api/api.h"
#include "subsonic/subsonic.h"

namespace tamberlo::server {

http::Response Server::handleHealthz(http::Request &) {
  return http::Response::json(200, "{\"status\":\"ok\"}\n");
}

std::unique_ptr<http::Router> Server::Router() const {
  auto r = std::make_unique<http::Router>();
  r->use(http::requestId());
  r->use(http::recoverer());
  r->handleInline("GET", "/healthz", &Server::handleHealthz);
  if (!Pool)
    return r;

  api::Mount(*r, Pool, Logger);
  r->route("/api/admin", [&](http::Router &admin) {
    // The guard runs before routing inside the group, so unknown paths and
    // wrong methods are only revealed to administrators.
    admin.use(auth::RequireAdmin(Pool));
    if (Scanner)
      admin.post("/scan", adminScanHandler(Scanner, Logger));
  });
  // Subsonic logins need the key that opens the stored Subsonic passwords.
  if (Secrets)
    subsonic::Mount(*r, Pool, Logger, SubsonicCfg, *Secrets, Library);
  return r;
}

} // namespace tamberlo::server
