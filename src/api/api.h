// The native JSON API under /api: username/password login issuing session
// tokens (cookie or bearer), logout, the current user with their password and
// sessions, the paged artist list, one artist, album or track, search, and
// the administrators' scan and user management.
//
// Everything answers JSON ("application/json", compact, one line feed at the
// end, error body {"error":{"code":...,"message":...}}) except the session
// guard in front of every route but login, which answers plain text.
#pragma once

#include "accounts/accounts.h"
#include "db/db.h"
#include "http/router.h"
#include "library/library.h"
#include "logging/logging.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tamberlo::api {

// Registers the API on router below "/api": login unguarded, then a group
// behind RequireUser(pool) with logout, /me (with its password and sessions)
// and the catalogue and search routes. Unknown paths and wrong methods get the router's own 404 and
// 405, without passing the guard. pool must be set; a null logger discards.
struct AccountDeps {
  std::optional<accounts::Secrets> Secrets;          // seals new passwords
  std::shared_ptr<accounts::LoginThrottle> Throttle; // shared with Subsonic; made when absent
};
void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger,
           AccountDeps deps = {});

// ---- the operator's on-demand scan: POST /api/admin/scan ----

// Runs one complete scan and reports its counters and error, if any.
using ScanTrigger = std::function<library::ScanOutcome(std::stop_token)>;

// A trigger that runs scans through the process's scan jobs.
ScanTrigger scanTriggerFor(std::shared_ptr<library::ScanJobs> scans);

// Runs the scan inside the request (the request's stop token stops it) and
// answers 200 with the counters, or 500 with {"error":…,"stats":{…}} after
// logging "admin scan failed".
http::Response handleAdminScan(const ScanTrigger &scan, const logging::Logger &logger,
                               http::Request &req);

// handleAdminScan bound to its collaborators, ready for the router.
http::Handler adminScanHandler(ScanTrigger scan, logging::LoggerPtr logger);

// Registers the administrator group below "/api/admin": the guard runs
// before routing inside the group, so unknown paths and wrong methods are
// only revealed to administrators. Without a trigger there is no scan route.
void MountAdmin(http::Router &router, std::shared_ptr<db::DBTX> pool, ScanTrigger scan,
                logging::LoggerPtr logger, AccountDeps deps = {});

} // namespace tamberlo::api
