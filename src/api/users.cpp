// User management: the administrators' routes below /api/admin/users and
// every user's own password and sessions below /api/me.
#include "accounts/accounts.h"
#include "api/guards.h"
#include "api/handlers.h"
#include "common/text.h"

namespace tamberlo::api {
namespace {

http::Response badBody() {
  return writeErr(400, "bad_request", "invalid JSON body");
}

http::Response userNotFound() {
  return writeErr(404, "not_found", std::string(accounts::kNoSuchUser));
}

http::Response missingUser(const logging::Logger &logger) {
  logger.error("api: user route reached without authenticated user");
  return writeErr(500, "server_error", "missing auth context");
}

// Only a misconfigured server runs without the sealing key; it must not
// store a password it cannot also seal for Subsonic.
http::Response noSecrets(const logging::Logger &logger) {
  logger.error("api: no secret key to seal passwords");
  return writeErr(500, "server_error", "passwords cannot be set");
}

// The answer to an accounts failure: its own message for the kinds a client
// can act on, a logged 500 for the store's.
http::Response accountFailure(const logging::Logger &logger, std::string_view what,
                              std::string_view answer, const Error &err) {
  if (err.is(ErrorKind::Invalid))
    return writeErr(400, "bad_request", err.message());
  if (err.is(ErrorKind::Conflict))
    return writeErr(409, "conflict", err.message());
  if (err.is(ErrorKind::NotFound))
    return userNotFound();
  logger.error(what, {{"err", err}});
  return writeErr(500, "server_error", answer);
}

// The account fields an administrator may set, in one place for both
// creating and changing an account.
struct AccountFields {
  std::optional<std::string> Username, Password;
  std::optional<bool> IsAdmin, CanStream, CanDownload, CanChangePassword, CanScrobble;

  bool decode(std::string_view body) {
    const json::Field fields[] = {
        {"username", &Username},        {"password", &Password},
        {"is_admin", &IsAdmin},         {"can_stream", &CanStream},
        {"can_download", &CanDownload}, {"can_change_password", &CanChangePassword},
        {"can_scrobble", &CanScrobble},
    };
    return decodeAccountBody(body, fields);
  }
};

} // namespace

bool decodeAccountBody(std::string_view body, std::span<const json::Field> fields) {
  return decodeStateBody(body, fields, kMaxAccountBody);
}

// ---- Every user's own account ----

http::Response Handlers::changePassword(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  std::optional<std::string> current, next;
  const json::Field fields[] = {{"current_password", &current}, {"new_password", &next}};
  if (!decodeAccountBody(req.body, fields))
    return badBody();
  if (!current || !next)
    return writeErr(400, "bad_request", "current_password and new_password required");
  if (!accounts::allowed(*user, &store::User::CanChangePassword))
    return writeErr(403, "forbidden", "this account may not change its password");
  // The guard read the user just now, so the stored hash is current.
  if (!accounts::VerifyPassword(user->PasswordHash, *current))
    return writeErr(401, "invalid_credentials", "current password is wrong");
  if (!secrets)
    return noSecrets(*logger);
  if (auto done = accounts::changePassword(req.stop, *pool, *secrets, user->ID, *next,
                                           SessionIDFromContext(req));
      !done)
    return accountFailure(*logger, "api: change password failed", "update failed", done.error());
  return http::Response::empty(204);
}

http::Response Handlers::listSessions(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  auto sessions = accounts::sessionsOf(req.stop, *pool, user->ID);
  if (!sessions) {
    logger->error("api: list sessions failed", {{"err", sessions.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  const auto current = SessionIDFromContext(req);
  SessionList out;
  out.Sessions.reserve(sessions->size());
  for (const auto &s : *sessions)
    out.Sessions.push_back({s.ID, s.UserAgent, s.CreatedAt, s.LastSeenAt, s.ID == current});
  return writeJSON(200, out);
}

http::Response Handlers::endSession(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  auto notFound = [] { return writeErr(404, "not_found", "session not found"); };
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return notFound();
  if (auto done = accounts::endSessionOf(req.stop, *pool, user->ID, *id); !done) {
    if (done.error().is(ErrorKind::NotFound))
      return notFound();
    logger->error("api: delete session failed", {{"err", done.error()}});
    return writeErr(500, "server_error", "delete failed");
  }
  http::Response res = http::Response::empty(204);
  // Ending the session in use signs this client out, as logout does.
  if (id == SessionIDFromContext(req))
    res.headers.add("Set-Cookie", clearedSessionCookie());
  return res;
}

http::Response Handlers::newOwnAPIToken(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  auto token = accounts::regenerateAPIToken(req.stop, *pool, user->ID);
  if (!token)
    return accountFailure(*logger, "api: regenerate own api token failed", "update failed",
                          token.error());
  return writeJSON(200, APITokenAnswer{std::move(*token)});
}

// ---- The administrators' routes ----

http::Response Handlers::listUsers(http::Request &req) const {
  const auto query = readQuery(req);
  if (!query)
    return query.error();
  auto paging = parsePaging(*query);
  if (!paging)
    return writeErr(400, "bad_request", paging.error().message());
  auto page = accounts::listUsers(req.stop, *pool, {paging->Limit, paging->Offset});
  if (!page) {
    logger->error("api: list users failed", {{"err", page.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  Page<UserRecord> out{{}, page->Total, paging->Limit, paging->Offset};
  out.Items.reserve(page->Users.size());
  for (const auto &u : page->Users)
    out.Items.push_back(userRecordFrom(u));
  return writeJSON(200, out);
}

http::Response Handlers::createUser(http::Request &req) const {
  AccountFields body;
  if (!body.decode(req.body))
    return badBody();
  if (!body.Username || !body.Password)
    return writeErr(400, "bad_request", "username and password required");
  if (!secrets)
    return noSecrets(*logger);
  const accounts::NewAccount account{
      .Username = std::move(*body.Username),
      .Password = std::move(*body.Password),
      .IsAdmin = body.IsAdmin.value_or(false),
      .Can = {.Stream = body.CanStream.value_or(true),
              .Download = body.CanDownload.value_or(true),
              .ChangePassword = body.CanChangePassword.value_or(true),
              .Scrobble = body.CanScrobble.value_or(true)}};
  auto created = accounts::createUser(req.stop, *pool, *secrets, account);
  if (!created)
    return accountFailure(*logger, "api: create user failed", "insert failed", created.error());
  return writeJSON(201, CreatedUser{userRecordFrom(created->User), std::move(created->APIToken)});
}

http::Response Handlers::getUser(http::Request &req) const {
  // A malformed identifier names no user, so it is answered as one that is gone.
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return userNotFound();
  auto user = accounts::userByID(req.stop, *pool, *id);
  if (!user)
    return accountFailure(*logger, "api: get user failed", "lookup failed", user.error());
  return writeJSON(200, userRecordFrom(*user));
}

http::Response Handlers::updateUser(http::Request &req) const {
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return userNotFound();
  AccountFields body;
  if (!body.decode(req.body))
    return badBody();
  if (body.Password && !secrets)
    return noSecrets(*logger);
  // An administrator changing their own password keeps the session they do it from.
  const auto caller = UserFromContext(req);
  const std::optional<Uuid> keep =
      caller && caller->ID == *id ? SessionIDFromContext(req) : std::nullopt;
  auto user = accounts::updateUser(req.stop, *pool, secrets ? &*secrets : nullptr, *id,
                                   {.Username = std::move(body.Username),
                                    .Password = std::move(body.Password),
                                    .IsAdmin = body.IsAdmin,
                                    .CanStream = body.CanStream,
                                    .CanDownload = body.CanDownload,
                                    .CanChangePassword = body.CanChangePassword,
                                    .CanScrobble = body.CanScrobble},
                                   keep);
  if (!user)
    return accountFailure(*logger, "api: update user failed", "update failed", user.error());
  return writeJSON(200, userRecordFrom(*user));
}

http::Response Handlers::deleteUser(http::Request &req) const {
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return userNotFound();
  if (auto done = accounts::deleteUser(req.stop, *pool, *id); !done)
    return accountFailure(*logger, "api: delete user failed", "delete failed", done.error());
  return http::Response::empty(204);
}

http::Response Handlers::newAPIToken(http::Request &req) const {
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return userNotFound();
  auto token = accounts::regenerateAPIToken(req.stop, *pool, *id);
  if (!token)
    return accountFailure(*logger, "api: regenerate api token failed", "update failed",
                          token.error());
  return writeJSON(200, APITokenAnswer{std::move(*token)});
}

void mountUserAdmin(http::Router &admin, const Handlers &h) {
  admin.get("/users", bindHandler(h, &Handlers::listUsers));
  admin.post("/users", bindHandler(h, &Handlers::createUser));
  admin.get("/users/{id}", bindHandler(h, &Handlers::getUser));
  admin.handle("PATCH", "/users/{id}", bindHandler(h, &Handlers::updateUser));
  admin.handle("DELETE", "/users/{id}", bindHandler(h, &Handlers::deleteUser));
  admin.post("/users/{id}/api-token", bindHandler(h, &Handlers::newAPIToken));
}

} // namespace tamberlo::api
