#include "server/server.h"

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

  r->route("/api/admin", [&](http::Router &admin) {
    // The guard runs before routing inside the group, so unknown paths and
    // wrong methods are only revealed to administrators.
    admin.use(auth::RequireAdmin(Pool));
    if (Scanner)
      admin.post("/scan", adminScanHandler(Scanner, Logger));
  });
  return r;
}

} // namespace tamberlo::server
