// Routing of the Subsonic API under /rest and its system endpoints (ping,
// music folders, user). Every path below /rest passes the authentication
// middleware first, unknown ones included; each endpoint answers GET and POST
// at its name and at its name followed by ".view"; any other path answers
// 0 "Method not implemented", any other method on an endpoint 405.
#pragma once

#include "auth/auth.h"
#include "db/db.h"
#include "db/dbq.h"
#include "http/http.h"
#include "http/router.h"
#include "library/library.h"
#include "logging/logging.h"
#include "subsonic/browse.h"
#include "subsonic/middleware.h"
#include "subsonic/records.h"

#include <functional>
#include <memory>
#include <string_view>

namespace tamberlo::subsonic {

inline constexpr std::string_view kRestPrefix = "/rest";

inline constexpr std::string_view kMsgMethodNotImplemented = "Method not implemented";
inline constexpr std::string_view kMsgNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kMsgOtherUsers = "Not authorized to view other users";
inline constexpr std::string_view kMsgUserNotFound = "User not found";
inline constexpr std::string_view kMsgFailedToLoadUser = "Failed to load user";

// Attaches the whole API to router at /rest: the catalogue, media, client and
// system endpoints behind the middleware. The logger is accepted for symmetry
// with the other front ends; nothing here logs. scans (the process's scan
// jobs) serve getScanStatus and startScan and may be null (no scans from
// here). Called once, before serving.
void Mount(http::Router &router, db::PoolPtr pool, logging::LoggerPtr logger, Config cfg,
           auth::Secrets secrets, std::shared_ptr<library::ScanJobs> scans);

// Fills the /rest router: the middleware, ping and getMusicFolders, then
// whatever `endpoints` registers, then getUser, then the not-found answer.
// Mount passes the catalogue and media endpoints; tests may pass their own.
void mountCore(http::Router &rest, const browseHandlers &browse, Config cfg, auth::Secrets secrets,
               const std::function<void(http::Router &)> &endpoints = {});

// Four routes for one handler: GET and POST of path and of path + ".view".
void registerEndpoint(http::Router &router, std::string_view path, http::Handler handler);

// The envelope alone, status "ok".
http::Response handlePing(http::Request &req);

// The one music folder: id 1, "Music". No store access.
http::Response getMusicFolders(http::Request &req);

// The caller's own record; with "username" naming someone else, that
// account's record for an administrator (70 "User not found" when no account
// has the name) and 50 for anyone else.
http::Response handleGetUser(http::Request &req, db::DBTX &db);

// The Subsonic user record of an account.
User userPayload(const dbq::User &account);

} // namespace tamberlo::subsonic
