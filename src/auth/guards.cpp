/*
 * Builds the two middlewares that let a request through only with a known credential. Each closes
 * over the shared database handle, reads the token, looks up its owner, puts that user into the
 * request and calls next. The other paths return an error response and never reach the wrapped
 * handler. A row that is not found counts as a bad credential and gives 401, while any other
 * failed lookup gives 500.
 */
#include "auth/auth.h"

namespace tamberlo::auth {

namespace {

http::Response unauthenticated() {
  return http::plainError(401, "unauthenticated");
}

http::Response lookupFailed() {
  return http::plainError(500, "auth lookup failed");
}

} // namespace

http::Middleware RequireAdmin(std::shared_ptr<db::DBTX> db) {
  return [db = std::move(db)](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::Request &req) -> http::Response {
      auto token = req.headers.get("X-API-Token").value_or("");
      if (token.empty())
        return http::plainError(401, "missing X-API-Token");
      if (!db)
        return lookupFailed();
      auto user = dbq::Queries(*db).GetUserByAPIToken(req.stop, token);
      if (!user)
        return user.error().is(ErrorKind::NotFound) ? http::plainError(401, "invalid token")
                                                    : lookupFailed();
      // The database matched on the digest; confirm it without leaking timing.
      if (!crypto::constantTimeEquals(dbq::HashAPIToken(token), user->ApiToken))
        return http::plainError(401, "invalid token");
      // Checked last, so 403 goes only to a caller whose token is genuine; an unknown token gets
      // 401.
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
      dbq::Queries q(*db);
      // Sessions are found by the token's hash; the token itself goes into no query and no log
      // line here.
      const crypto::Digest digest = HashSessionToken(token);
      auto session = q.GetSessionByTokenHash(req.stop, digest);
      if (!session) {
        if (session.error().is(ErrorKind::NotFound))
          return unauthenticated();
        log.error("api: session lookup failed", {{"err", session.error()}});
        return lookupFailed();
      }
      if (!crypto::constantTimeEquals(crypto::ByteView(session->TokenHash),
                                      crypto::ByteView(digest)))
        return unauthenticated();
      auto user = q.GetUserByID(req.stop, session->UserID);
      if (!user) {
        if (user.error().is(ErrorKind::NotFound)) {
          (void)q.DeleteSession(req.stop, session->ID); // the owner is gone
          return unauthenticated();
        }
        log.error("api: user lookup failed", {{"err", user.error()}});
        return lookupFailed();
      }
      // Failing to record the last use does not end the request: it is logged and the user is
      // still let in.
      if (auto touched = q.TouchSessionLastSeen(req.stop, session->ID); !touched)
        log.warn("api: touch session last_seen failed", {{"err", touched.error()}});
      // UserFromContext finds nothing until this is stored, so it must come before next.
      setUser(req, std::move(*user));
      return next(req);
    };
  };
}

} // namespace tamberlo::auth
