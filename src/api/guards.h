// The native API's guards: they read credentials from a request, ask the
// accounts who holds them, and put the authenticated user into the request.
#pragma once

#include "common/uuid.h"
#include "db/db.h"
#include "http/http.h"
#include "store/store.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlo::api {

inline constexpr std::string_view kSessionCookie = "tamberlo_session";

// A non-empty session cookie (the first of its name) wins; otherwise the
// bearer credential of the first Authorization header. Empty when neither.
std::string sessionTokenFromRequest(const http::Request &req);
// "Bearer" in any letter case, exactly one blank, then the token trimmed of
// white space; empty for anything else.
std::string extractBearerToken(std::string_view header);

// The user a guard stored in the request, if any.
std::optional<store::User> UserFromContext(const http::Request &req);
// Stores a copy of user under this front end's private request key.
void setUser(http::Request &req, store::User user);

// The session a guard resolved, if the caller came with one (an API token
// names no session). Handlers need it to tell the caller's own session apart.
std::optional<Uuid> SessionIDFromContext(const http::Request &req);
void setSessionID(http::Request &req, const Uuid &id);

// The administrator holding this API token, or the answer refusing it:
// plain text 401 "invalid token", 403 "admin required", 500 "auth lookup
// failed", logging nothing.
std::expected<store::User, http::Response> adminByAPIToken(db::DBTX &db, const http::Request &req,
                                                           std::string_view token);

// The administrator guard. An X-API-Token, when sent, must name an
// administrator: plain text 401 "invalid token", 403 "admin required", 500
// "auth lookup failed", logging nothing. Without one, a session token (cookie
// or bearer) must belong to an administrator: 401 "unauthenticated", 403
// "admin required", 500 "auth lookup failed", logged as RequireUser does.
// With neither: 401 "missing X-API-Token".
http::Middleware RequireAdmin(std::shared_ptr<db::DBTX> db);

// The session guard of the native API: a session token (cookie or bearer)
// whose session row and owner exist; stores the user and the session. Answers plain text 401
// "unauthenticated" or 500 "auth lookup failed"; logs its failures through logging::Default().
http::Middleware RequireUser(std::shared_ptr<db::DBTX> db);

} // namespace tamberlo::api
