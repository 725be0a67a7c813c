#include "api/guards.h"

#include "accounts/accounts.h"
#include "common/text.h"
#include "logging/logging.h"

#include <expected>
#include <utility>

namespace tamberlo::api {

namespace {

// The request keys of the authenticated user and their session. Only this
// file knows their addresses, so no other package can write or read the
// entries by accident.
enum class ctxKey : int {};
constexpr ctxKey userKey = ctxKey{1};
constexpr ctxKey sessionKey = ctxKey{2};

http::Response unauthenticated() {
  return http::plainError(401, "unauthenticated");
}

http::Response lookupFailed() {
  return http::plainError(500, "auth lookup failed");
}

// A browser sends the session cookie with any site's form or simple request;
// it sends a JSON content type or a header of its own only from this
// site's script. So a change made by the cookie alone must carry one.
bool crossSiteChange(const http::Request &req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" &&
      req.method != "DELETE")
    return false;
  if (req.cookie(kSessionCookie).value_or("").empty())
    return false;
  if (req.headers.has("X-Requested-With"))
    return false;
  const auto type = req.headers.get("Content-Type").value_or("");
  const auto media = text::trimSpace(type.substr(0, type.find(';')));
  return !http::equalsIgnoreCase(media, "application/json");
}

http::Response crossSiteRefused() {
  return http::plainError(403, "cross-site request refused");
}

// The owner of a session token, or the answer refusing it. Store failures
// are logged here, once.
std::expected<accounts::SessionUser, http::Response>
resolveSession(db::DBTX &db, const http::Request &req, std::string_view token) {
  const auto &log = logging::Default();
  auto found = accounts::sessionUser(req.stop, db, token);
  if (!found) {
    if (found.error().Cause.is(ErrorKind::NotFound))
      return std::unexpected(unauthenticated());
    log.error(found.error().At == accounts::SessionStep::Session ? "api: session lookup failed"
                                                                 : "api: user lookup failed",
              {{"err", found.error().Cause}});
    return std::unexpected(lookupFailed());
  }
  if (found->TouchFailed)
    log.warn("api: touch session last_seen failed", {{"err", *found->TouchFailed}});
  return std::move(*found);
}

} // namespace

std::string extractBearerToken(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() < scheme.size() ||
      !http::equalsIgnoreCase(header.substr(0, scheme.size()), scheme))
    return {};
  return std::string(text::trimSpace(header.substr(scheme.size())));
}

std::string sessionTokenFromRequest(const http::Request &req) {
  if (auto cookie = req.cookie(kSessionCookie); cookie && !cookie->empty())
    return *cookie;
  return extractBearerToken(req.headers.get("Authorization").value_or(""));
}

std::optional<store::User> UserFromContext(const http::Request &req) {
  if (const auto *user = req.value<store::User>(&userKey))
    return *user;
  return std::nullopt;
}

void setUser(http::Request &req, store::User user) {
  req.user = user.Username;
  req.setValue(&userKey, std::move(user));
}

std::optional<Uuid> SessionIDFromContext(const http::Request &req) {
  if (const auto *id = req.value<Uuid>(&sessionKey))
    return *id;
  return std::nullopt;
}

void setSessionID(http::Request &req, const Uuid &id) {
  req.setValue(&sessionKey, id);
}

std::expected<store::User, http::Response> adminByAPIToken(db::DBTX &db, const http::Request &req,
                                                           std::string_view token) {
  auto user = accounts::userByAPIToken(req.stop, db, token);
  if (!user)
    return std::unexpected(user.error().is(ErrorKind::NotFound)
                               ? http::plainError(401, "invalid token")
                               : lookupFailed());
  if (!user->IsAdmin)
    return std::unexpected(http::plainError(403, "admin required"));
  return std::move(*user);
}

http::Middleware RequireAdmin(std::shared_ptr<db::DBTX> db) {
  return [db = std::move(db)](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request &req) -> http::Response {
      auto apiToken = req.headers.get("X-API-Token").value_or("");
      if (apiToken.empty()) {
        // An administrator signed in through the web client has no API
        // token at hand, only their session.
        const std::string session = sessionTokenFromRequest(req);
        if (session.empty())
          return http::plainError(401, "missing X-API-Token");
        if (crossSiteChange(req))
          return crossSiteRefused();
        if (!db)
          return lookupFailed();
        auto found = resolveSession(*db, req, session);
        if (!found)
          return std::move(found.error());
        if (!found->User.IsAdmin)
          return http::plainError(403, "admin required");
        setUser(req, std::move(found->User));
        setSessionID(req, found->SessionID);
        return next(req);
      }
      if (!db)
        return lookupFailed();
      auto user = adminByAPIToken(*db, req, apiToken);
      if (!user)
        return std::move(user.error());
      setUser(req, std::move(*user));
      return next(req);
    };
  };
}

http::Middleware RequireUser(std::shared_ptr<db::DBTX> db) {
  return [db = std::move(db)](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request &req) -> http::Response {
      const std::string token = sessionTokenFromRequest(req);
      if (token.empty() || !db)
        return unauthenticated();
      if (crossSiteChange(req))
        return crossSiteRefused();
      auto found = resolveSession(*db, req, token);
      if (!found)
        return std::move(found.error());
      setUser(req, std::move(found->User));
      setSessionID(req, found->SessionID);
      return next(req);
    };
  };
}

} // namespace tamberlo::api
