#include "api/handlers.h"
#include "auth/auth.h"

namespace tamberlo::api {
namespace {

constexpr int kSessionMaxAgeSeconds = 30 * 24 * 60 * 60;

// Compared against when the name has no account, so that a login for an
// unknown name costs the same bcrypt work as a wrong password (cost 10, as
// stored passwords are hashed).
constexpr std::string_view kDummyHash =
    "$2b$10$wdMBjb6jh4wgX9IapC4cAOVwaEW2YlzyhEWrScrC8MAKP5Bpl9CCG";

http::Response invalidCredentials() {
  return writeErr(401, "invalid_credentials", "invalid username or password");
}

} // namespace

std::string sessionCookie(std::string_view token, bool secure) {
  std::string out(auth::kSessionCookie);
  out += '=';
  out += token;
  out += "; Path=/; Max-Age=" + std::to_string(kSessionMaxAgeSeconds) + "; HttpOnly";
  if (secure)
    out += "; Secure";
  out += "; SameSite=Strict";
  return out;
}

std::string clearedSessionCookie() {
  return std::string(auth::kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

std::string sessionTokenFromHTTP(const http::Request &req) {
  return auth::sessionTokenFromRequest(req);
}

http::Response Handlers::login(http::Request &req) const {
  if (req.body.size() > kMaxLoginBody)
    return writeErr(400, "bad_request", "invalid JSON body");
  auto body = decodeLoginRequest(req.body);
  if (!body)
    return writeErr(400, "bad_request", "invalid JSON body");
  if (body->Username.empty() || body->Password.empty())
    return writeErr(400, "bad_request", "username and password required");

  dbq::Queries q(*pool);
  Result<dbq::User> user = [&]() -> Result<dbq::User> {
    if (auto ok = checkDatabaseText(body->Username); !ok)
      return fail(ok.error());
    return q.GetUserByUsername(req.stop, body->Username);
  }();
  if (!user) {
    if (user.error().is(ErrorKind::NotFound)) {
      (void)auth::VerifyPassword(kDummyHash, body->Password);
      return invalidCredentials();
    }
    logger->error("api: user lookup failed", {{"err", user.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  if (!auth::VerifyPassword(user->PasswordHash, body->Password))
    return invalidCredentials();

  auto token = auth::MintSessionToken();
  if (!token) {
    logger->error("api: mint session token failed", {{"err", token.error()}});
    return writeErr(500, "server_error", "mint failed");
  }
  const std::string userAgent(req.headers.get("User-Agent").value_or(""));
  const crypto::Digest digest = auth::HashSessionToken(*token);
  Result<dbq::Session> inserted = [&]() -> Result<dbq::Session> {
    if (auto ok = checkDatabaseText(userAgent); !ok)
      return fail(ok.error());
    return q.InsertSession(req.stop, {.UserID = user->ID,
                                      .TokenHash = dbq::Bytes(digest.begin(), digest.end()),
                                      .UserAgent = userAgent});
  }();
  if (!inserted) {
    logger->error("api: insert session failed", {{"err", inserted.error()}});
    return writeErr(500, "server_error", "insert failed");
  }

  http::Response res =
      writeJSON(200, LoginResponse{*token, UserView{user->ID, user->Username, user->IsAdmin}});
  res.headers.add("Set-Cookie", sessionCookie(*token, req.tls));
  return res;
}

http::Response Handlers::logout(http::Request &req) const {
  if (const std::string token = sessionTokenFromHTTP(req); !token.empty()) {
    const crypto::Digest digest = auth::HashSessionToken(token);
    if (auto done = dbq::Queries(*pool).DeleteSessionByTokenHash(req.stop, digest); !done)
      logger->warn("api: delete session failed", {{"err", done.error()}});
  }
  http::Response res = http::Response::empty(204);
  res.headers.add("Set-Cookie", clearedSessionCookie());
  return res;
}

http::Response Handlers::me(http::Request &req) const {
  auto user = auth::UserFromContext(req);
  if (!user) {
    logger->error("api: /me reached without authenticated user");
    return writeErr(500, "server_error", "missing auth context");
  }
  return writeJSON(200, UserView{user->ID, user->Username, user->IsAdmin});
}

} // namespace tamberlo::api
