#include "app/app.h"

#include "api/guards.h"
#include "app/readiness.h"
#include "common/json.h"
#include "http/compress.h"
#include "subsonic/subsonic.h"

#include <optional>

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

namespace {

// The refusal of a caller who is no administrator with an API token, as a
// bearer token or X-API-Token; none when the caller is one.
std::optional<http::Response> refuseMetricsCaller(db::DBTX &db, http::Request &req) {
  std::string token = std::string(req.headers.get("X-API-Token").value_or(""));
  if (token.empty())
    token = api::extractBearerToken(req.headers.get("Authorization").value_or(""));
  if (token.empty()) {
    http::Response r = http::plainError(401, "missing API token");
    r.headers.set("WWW-Authenticate", "Bearer");
    return r;
  }
  auto user = api::adminByAPIToken(db, req, token);
  if (!user)
    return std::move(user.error());
  req.user = user->Username;
  return std::nullopt;
}

// Prometheus asks for gzip; the text of many routes' histograms shrinks
// tenfold. Not left to compressAnswers: it takes JSON and XML only, and the
// metrics listener has no middleware.
http::Response metricsText(const Telemetry &telemetry, const http::Request &req) {
  http::Response r =
      http::Response::text(200, telemetry.registry().render(), std::string(metrics::kContentType));
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Vary", "Accept-Encoding");
  if (http::acceptsEncoding(req.headers.get("Accept-Encoding").value_or(""), "gzip"))
    if (auto packed = http::gzip(r.body)) {
      r.body = std::move(*packed);
      r.headers.set("Content-Encoding", "gzip");
    }
  return r;
}

} // namespace

http::Handler metricsHandler(std::shared_ptr<Telemetry> telemetry, db::PoolPtr db) {
  return [telemetry = std::move(telemetry), db = std::move(db)](http::Request &req) {
    if (db)
      if (auto refused = refuseMetricsCaller(*db, req))
        return std::move(*refused);
    return metricsText(*telemetry, req);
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
  api::Mount(*r, Pool, Logger, {Secrets, Throttle, Covers, Transcoder, CorsOrigins, Roots});
  api::MountAdmin(*r, Pool, Scanner, Scans ? api::scanStatusFor(Scans) : nullptr, Logger,
                  {Secrets, Throttle, Covers, Transcoder, CorsOrigins, Roots});
  // Subsonic logins need the key that opens the stored Subsonic passwords.
  if (Secrets)
    subsonic::Mount(*r, Pool, Logger, SubsonicCfg, *Secrets, Scans, Throttle, Covers, Transcoder,
                    Roots);
  return r;
}

} // namespace tamberlo::app
