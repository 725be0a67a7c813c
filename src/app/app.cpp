#include "app/app.h"

#include "http/compress.h"
#include "subsonic/subsonic.h"

namespace tamberlo::app {

http::Response App::handleHealthz(http::Request &) {
  return http::Response::json(200, "{\"status\":\"ok\"}\n");
}

std::unique_ptr<http::Router> App::Router() const {
  auto r = std::make_unique<http::Router>();
  r->use(http::requestId());
  r->use(http::recoverer());
  r->use(http::compressAnswers());
  r->handleInline("GET", "/healthz", &App::handleHealthz);
  if (Web)
    r->notFound([web = Web](http::Request &req) { return web->serve(req); });
  if (!Pool)
    return r;

  api::Mount(*r, Pool, Logger, {Secrets, Throttle, Covers, Transcoder});
  api::MountAdmin(*r, Pool, Scanner, Scans ? api::scanStatusFor(Scans) : nullptr, Logger,
                  {Secrets, Throttle, Covers, Transcoder});
  // Subsonic logins need the key that opens the stored Subsonic passwords.
  if (Secrets)
    subsonic::Mount(*r, Pool, Logger, SubsonicCfg, *Secrets, Scans, Throttle, Covers, Transcoder);
  return r;
}

} // namespace tamberlo::app
