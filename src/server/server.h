// The one HTTP handler the process serves: the root router with the
// request-identifier and recovery middleware, the liveness check, and the
// mount points of the native API, the administrator group and Subsonic.
#pragma once

#include "auth/auth.h"
#include "db/db.h"
#include "http/http.h"
#include "http/router.h"
#include "logging/logging.h"
#include "server/admin.h"
#include "subsonic/middleware.h"

#include <memory>
#include <optional>

namespace tamberlo::server {

struct Server {
  logging::LoggerPtr Logger;
  db::PoolPtr Pool;                          // may be absent: only /healthz is served
  ScanTrigger Scanner;                       // may be absent: no scan route
  std::shared_ptr<library::Scanner> Library; // scan status for the Subsonic API
  std::optional<auth::Secrets> Secrets;      // opens stored Subsonic passwords
  subsonic::Config SubsonicCfg;

  std::unique_ptr<http::Router> Router() const;
  static http::Response handleHealthz(http::Request &req);
};

} // namespace tamberlo::server
