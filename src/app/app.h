// The composition root: the one HTTP handler the process serves. The root
// router with the request-identifier and recovery middleware, the liveness
// and readiness checks, the metrics, and the mount points of the native API,
// its administrator group and Subsonic, each given its dependencies here and
// nowhere else.
#pragma once

#include "accounts/accounts.h"
#include "api/api.h"
#include "app/telemetry.h"
#include "db/db.h"
#include "http/cors.h"
#include "http/http.h"
#include "http/router.h"
#include "library/library.h"
#include "logging/logging.h"
#include "media/covers.h"
#include "media/transcoder.h"
#include "subsonic/authentication.h"
#include "web/assets.h"

#include <memory>
#include <optional>

namespace tamberlo::app {

struct App {
  logging::LoggerPtr Logger;
  db::PoolPtr Pool;         // may be absent: only /healthz is served
  api::ScanTrigger Scanner; // may be absent: no POST scan route
  // Scan status for both front ends and startScan for Subsonic; may be absent.
  std::shared_ptr<library::ScanJobs> Scans;
  std::optional<accounts::Secrets> Secrets; // opens stored Subsonic passwords
  // Failed logins of both front ends, counted together.
  std::shared_ptr<accounts::LoginThrottle> Throttle = std::make_shared<accounts::LoginThrottle>();
  subsonic::Config SubsonicCfg;
  // Cover images for both front ends; made without a cache when absent.
  std::shared_ptr<const media::Covers> Covers;
  // Transcodes for streams; made with the defaults when absent.
  std::shared_ptr<const media::Transcoder> Transcoder;
  // The music folders (library.scan_paths) every file served is opened
  // inside; absent: no file is served.
  std::shared_ptr<const library::Roots> Roots;
  // The web player, answering every path no API takes; none when absent.
  std::shared_ptr<const web::Assets> Web;
  // The metrics /metrics shows; without it /metrics is not served.
  std::shared_ptr<Telemetry> Metrics;
  // The origins whose pages may call the native API with credentials
  // (server.cors_origins); the Subsonic API is open to every origin.
  http::CorsOrigins CorsOrigins;

  std::unique_ptr<http::Router> Router() const;
  static http::Response handleHealthz(http::Request &req);
};

// How long /readyz waits for the database.
inline constexpr std::chrono::milliseconds kReadyWithin{1000};

// GET /readyz: 200 {"status":"ready","schema_version":N} when the database
// answers within kReadyWithin and its schema is this build's; else 503
// {"status":"unavailable","reason":"..."}. One check at a time, its result
// reused for a second (ReadinessProbe); each change of state is logged.
http::Handler readinessHandler(db::PoolPtr pool, logging::LoggerPtr logger);

// GET /metrics as text. With a database, only for an administrator's API
// token (Authorization: Bearer, or X-API-Token): 401 or 403 otherwise. The
// listener of its own (metrics.address) serves it with db null: open.
http::Handler metricsHandler(std::shared_ptr<Telemetry> telemetry, db::PoolPtr db);

} // namespace tamberlo::app
