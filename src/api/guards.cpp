#include "api/guards.h"

#include "accounts/accounts.h"
#include "common/text.h"
#include "logging/logging.h"

namespace tamberlo::api {

namespace {

// The request key of the authenticated user. Only this file knows its
// address, so no other package can write or read the entry by accident.
enum class ctxKey : int {};
constexpr ctxKey userKey = ctxKey{1};

http::Response unauthenticated() {
  return http::plainError(401, "unauthenticated");
}

http::Response lookupFailed() {
  return http::plainError(500, "auth lookup failed");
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
  req.setValue(&userKey, std::move(user));
}

http::Middleware RequireAdmin(std::shared_ptr<db::DBTX> db) {
  return [db = std::move(db)](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request &req) -> http::Response {
      auto token = req.headers.get("X-API-Token").value_or("");
      if (token.empty())
        return http::plainError(401, "missing X-API-Token");
      if (!db)
        return lookupFailed();
      auto user = accounts::userByAPIToken(req.stop, *db, token);
      if (!user)
        return user.error().is(ErrorKind::NotFound) ? http::plainError(401, "invalid token")
                                                    : lookupFailed();
      if (!user->IsAdmin)
        return http::plainError(403, "admin required");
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
      const auto &log = logging::Default();
      auto found = accounts::sessionUser(req.stop, *db, token);
      if (!found) {
        if (found.error().Cause.is(ErrorKind::NotFound))
          return unauthenticated();
        log.error(found.error().At == accounts::SessionStep::Session ? "api: session lookup failed"
                                                                     : "api: user lookup failed",
                  {{"err", found.error().Cause}});
        return lookupFailed();
      }
      if (found->TouchFailed)
        log.warn("api: touch session last_seen failed", {{"err", *found->TouchFailed}});
      setUser(req, std::move(found->User));
      return next(req);
    };
  };
}

} // namespace tamberlo::api
