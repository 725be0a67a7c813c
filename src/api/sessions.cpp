#include "accounts/accounts.h"
#include "api/guards.h"
#include "api/handlers.h"
#include "common/json_decode.h"

namespace tamberlo::api {
namespace {

constexpr int kSessionMaxAgeSeconds = 30 * 24 * 60 * 60;

http::Response invalidCredentials() {
  return writeErr(401, "invalid_credentials", "invalid username or password");
}

// The User-Agent as a session keeps it: up to the first byte that is not
// valid UTF-8 or is NUL, so that an odd header never fails a login.
std::string storableAgent(std::string_view agent) {
  std::size_t end = 0;
  while (end < agent.size()) {
    char32_t code = 0;
    const std::size_t len = text::decodeUtf8(agent, end, code);
    if (len == 0 || code == 0)
      break;
    end += len;
  }
  return std::string(agent.substr(0, end));
}

} // namespace

std::string sessionCookie(std::string_view token, bool secure) {
  std::string out(kSessionCookie);
  out += '=';
  out += token;
  out += "; Path=/; Max-Age=" + std::to_string(kSessionMaxAgeSeconds) + "; HttpOnly";
  if (secure)
    out += "; Secure";
  out += "; SameSite=Strict";
  return out;
}

std::string clearedSessionCookie() {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

std::string sessionTokenFromHTTP(const http::Request &req) {
  return sessionTokenFromRequest(req);
}

std::optional<LoginRequest> decodeLoginRequest(std::string_view body) {
  std::optional<std::string> username, password;
  const json::Field fields[] = {{"username", &username}, {"password", &password}};
  if (!json::decodeObject(body, fields))
    return std::nullopt;
  return LoginRequest{username.value_or(""), password.value_or("")};
}

http::Response Handlers::login(http::Request &req) const {
  if (req.body.size() > kMaxLoginBody)
    return writeErr(400, "bad_request", "invalid JSON body");
  auto body = decodeLoginRequest(req.body);
  if (!body)
    return writeErr(400, "bad_request", "invalid JSON body");
  if (body->Username.empty() || body->Password.empty())
    return writeErr(400, "bad_request", "username and password required");

  auto user =
      accounts::login(req.stop, *pool, *throttle, body->Username, body->Password, req.clientHost());
  if (!user) {
    switch (user.error().Why) {
    case accounts::LoginRefused::Reason::WrongCredentials:
      return invalidCredentials();
    case accounts::LoginRefused::Reason::Throttled: {
      http::Response res =
          writeErr(429, "too_many_requests", "too many failed logins; try again later");
      res.headers.add("Retry-After", std::to_string(user.error().RetryAfter.count()));
      return res;
    }
    case accounts::LoginRefused::Reason::Failed:
      break;
    }
    logger->error("api: user lookup failed", {{"err", user.error().Cause}});
    return writeErr(500, "server_error", "lookup failed");
  }

  const std::string userAgent = storableAgent(req.headers.get("User-Agent").value_or(""));
  auto token = accounts::openSession(req.stop, *pool, user->ID, userAgent);
  if (!token) {
    const bool minting = token.error().message().starts_with(accounts::kMintStep);
    logger->error(minting ? "api: mint session token failed" : "api: insert session failed",
                  {{"err", token.error()}});
    return writeErr(500, "server_error", minting ? "mint failed" : "insert failed");
  }

  http::Response res = writeJSON(200, LoginResponse{*token, userRecordFrom(*user)});
  res.headers.add("Set-Cookie", sessionCookie(*token, req.tls));
  return res;
}

http::Response Handlers::logout(http::Request &req) const {
  if (const std::string token = sessionTokenFromHTTP(req); !token.empty()) {
    if (auto done = accounts::closeSession(req.stop, *pool, token); !done)
      logger->warn("api: delete session failed", {{"err", done.error()}});
  }
  http::Response res = http::Response::empty(204);
  res.headers.add("Set-Cookie", clearedSessionCookie());
  return res;
}

http::Response Handlers::me(http::Request &req) const {
  auto user = UserFromContext(req);
  if (!user) {
    logger->error("api: /me reached without authenticated user");
    return writeErr(500, "server_error", "missing auth context");
  }
  return writeJSON(200, userRecordFrom(*user));
}

} // namespace tamberlo::api
