// The composition root: the one HTTP handler the process serves. The root
// router with the request-identifier and recovery middleware, the liveness
// check, and the mount points of the native API, its administrator group and
// Subsonic, each given its dependencies here and nowhere else.
#pragma once

#include "accounts/accounts.h"
#include "api/api.h"
#include "db/db.h"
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
  // The web player, answering every path no API takes; none when absent.
  std::shared_ptr<const web::Assets> Web;

  std::unique_ptr<http::Router> Router() const;
  static http::Response handleHealthz(http::Request &req);
};

} // namespace tamberlo::app
