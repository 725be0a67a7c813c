#include "app/app.h"

#include "api/guards.h"
#include "app/readiness.h"
#include "common/json.h"
#include "http/compress.h"
#include "subsonic/subsonic.h"

namespace tamberlo::app {

http::Response App::handleHealthz(http::Request &) {
  return http::Response::json(200, "{\"status\":\"ok\"}\n");
}

namespace {

http::Response notReady(std::string_view reason) {
  json::Writer w;
  w.beginObject().field("status", "unavailable").field("reason", reason).endObject();
  http::Response r = http::Response::json(503, std::move(w).finish());
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// The reason an unauthenticated caller is shown: what is wrong, not where
// the database lives.
std::string publicReason(const Error &error) {
  if (error.is(ErrorKind::Timeout) || error.is(ErrorKind::Invalid))
    return error.message();
  return "database unavailable";
}

} // namespace

http::Handler readinessHandler(db::PoolPtr pool, logging::LoggerPtr logger) {
  auto probe =
      pool ? std::make_shared<ReadinessProbe>(std::move(pool), std::move(logger), kReadyWithin)
           : nullptr;
  return [probe](http::Request &) -> http::Response {
    if (!probe)
      return notReady("no database");
    Status ready = probe->check();
    if (!ready)
      return notReady(publicReason(ready.error()));
    json::Writer w;
    w.beginObject()
        .field("status", "ready")
        .field("schema_version", db::LatestMigrationVersion())
        .endObject();
    http::Response r = http::Response::json(200, std::move(w).finish());
    r.headers.set("Cache-Control", "no-store");
    return r;
  };
}

http::Handler metricsHandler(std::shared_ptr<Telemetry> telemetry, db::PoolPtr db) {
  return [telemetry = std::move(telemetry),
          db = std::move(db)](http::Request &req) -> http::Response {
    if (db) {
      std::string token = std::string(req.headers.get("X-API-Token").value_or(""));
      if (token.empty())
        token = api::extractBearerToken(req.headers.get("Authorization").value_or(""));
      if (token.empty()) {
        http::Response r = http::plainError(401, "missing API token");
        r.headers.set("WWW-Authenticate", "Bearer");
        return r;
      }
      auto user = accounts::userByAPIToken(req.stop, *db, token);
      if (!user)
        return user.error().is(ErrorKind::NotFound) ? http::plainError(401, "invalid token")
                                                    : http::plainError(500, "auth lookup failed");
      if (!user->IsAdmin)
        return http::plainError(403, "admin required");
      req.user = user->Username;
    }
    http::Response r = http::Response::text(200, telemetry->registry().render(),
                                            std::string(metrics::kContentType));
    r.headers.set("Cache-Control", "no-store");
    // Prometheus asks for gzip; the text of many routes' histograms shrinks
    // tenfold. Not left to compressAnswers: it takes JSON and XML only, and
    // the metrics listener has no middleware.
    r.headers.set("Vary", "Accept-Encoding");
    if (http::acceptsEncoding(req.headers.get("Accept-Encoding").value_or(""), "gzip"))
      if (auto packed = http::gzip(r.body)) {
        r.body = std::move(*packed);
        r.headers.set("Content-Encoding", "gzip");
      }
    return r;
  };
}

std::unique_ptr<http::Router> App::Router() const {
  auto r = std::make_unique<http::Router>();
  r->use(http::requestId());
  r->use(http::recoverer());
  r->use(http::compressAnswers());
  r->handleInline("GET", "/healthz", &App::handleHealthz);
  r->get("/readyz", readinessHandler(Pool, Logger));
  // Without a database no token can be checked, so no metrics here then.
  if (Metrics && Pool)
    r->get("/metrics", metricsHandler(Metrics, Pool));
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
