// The native JSON API under /api: username/password login issuing session
// tokens (cookie or bearer), logout, the current user, the paged artist list,
// one artist, album or track, and search.
//
// Everything answers JSON ("application/json", compact, one line feed at the
// end, error body {"error":{"code":...,"message":...}}) except the session
// guard in front of every route but login, which answers plain text.
#pragma once

#include "db/db.h"
#include "http/router.h"
#include "logging/logging.h"

#include <memory>

namespace tamberlo::api {

// Registers the API on router below "/api": login unguarded, then a group
// behind auth::RequireUser(pool) with logout, /me and the catalogue and search
// routes. Unknown paths and wrong methods get the router's own 404 and 405,
// without passing the guard. pool must be set; a null logger discards.
void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger);

} // namespace tamberlo::api
