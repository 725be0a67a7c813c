#include "accounts/accounts.h"
#include "common/text.h"

namespace tamberlo::accounts {

namespace {

// Compared against when the name has no account, so that a login for an
// unknown name costs the same bcrypt work as a wrong password (cost 10, as
// stored passwords are hashed).
constexpr std::string_view kDummyHash =
    "$2b$10$wdMBjb6jh4wgX9IapC4cAOVwaEW2YlzyhEWrScrC8MAKP5Bpl9CCG";

Error wrongCredentials() {
  return Error("invalid username or password", ErrorKind::NotFound);
}

} // namespace

Result<store::User> userByAPIToken(std::stop_token stop, db::DBTX &db, std::string_view token) {
  const std::string digest = apiTokenDigest(token);
  auto user = store::Users(db).byAPITokenDigest(std::move(stop), digest);
  if (!user)
    return user;
  // The database matched on the digest; confirm it without leaking timing.
  if (!crypto::constantTimeEquals(digest, user->ApiTokenDigest))
    return fail(Error("no rows in result set", ErrorKind::NotFound));
  return user;
}

namespace {

// How a login's name and password were found wanting.
enum class Miss { None, UnknownName, WrongPassword };

// checkLogin, telling apart what it answers alike.
Result<store::User> verifyLogin(std::stop_token stop, db::DBTX &db, std::string_view username,
                                std::string_view password, Miss &miss) {
  miss = Miss::None;
  // libpq would cut the name at a NUL byte and the server refuses invalid
  // UTF-8; neither can name an account.
  auto user = text::storable(username)
                  ? store::Users(db).byFoldedName(std::move(stop), foldName(username))
                  : Result<store::User>(fail(Error("no rows in result set", ErrorKind::NotFound)));
  if (!user) {
    if (!user.error().is(ErrorKind::NotFound))
      return user;
    (void)VerifyPassword(kDummyHash, password);
    miss = Miss::UnknownName;
    return fail(wrongCredentials());
  }
  if (!VerifyPassword(user->PasswordHash, password)) {
    miss = Miss::WrongPassword;
    return fail(wrongCredentials());
  }
  return user;
}

} // namespace

Result<store::User> checkLogin(std::stop_token stop, db::DBTX &db, std::string_view username,
                               std::string_view password) {
  Miss miss;
  return verifyLogin(std::move(stop), db, username, password, miss);
}

std::expected<store::User, LoginRefused> login(std::stop_token stop, db::DBTX &db,
                                               LoginThrottle &throttle, std::string_view username,
                                               std::string_view password,
                                               std::string_view address) {
  if (auto wait = throttle.refusedFor(username, address))
    return std::unexpected(
        LoginRefused{LoginRefused::Reason::Throttled, Error("too many failed logins"), *wait});
  Miss miss;
  auto user = verifyLogin(std::move(stop), db, username, password, miss);
  if (user) {
    throttle.succeeded(username, address);
    return std::move(*user);
  }
  if (miss == Miss::None)
    return std::unexpected(LoginRefused{LoginRefused::Reason::Failed, std::move(user.error())});
  if (miss == Miss::UnknownName)
    throttle.unknownName(username, address);
  else
    throttle.failed(username, address);
  return std::unexpected(
      LoginRefused{LoginRefused::Reason::WrongCredentials, std::move(user.error())});
}

Result<std::string> openSession(std::stop_token stop, db::DBTX &db, const Uuid &userID,
                                std::string_view userAgent) {
  auto token = MintSessionToken();
  if (!token)
    return fail(std::move(token.error()).wrap(kMintStep));
  const crypto::Digest digest = HashSessionToken(*token);
  auto inserted = store::Sessions(db).insert(
      std::move(stop), {.UserID = userID,
                        .TokenHash = store::Bytes(digest.begin(), digest.end()),
                        .UserAgent = std::string(userAgent)});
  if (!inserted)
    return fail(std::move(inserted.error()).wrap("insert session"));
  return token;
}

Status closeSession(std::stop_token stop, db::DBTX &db, std::string_view token) {
  return store::Sessions(db).removeByTokenHash(std::move(stop), HashSessionToken(token));
}

std::expected<SessionUser, SessionFailure> sessionUser(std::stop_token stop, db::DBTX &db,
                                                       std::string_view token) {
  const store::Store q(db);
  const crypto::Digest digest = HashSessionToken(token);
  auto session = q.sessions.byTokenHash(stop, digest);
  if (!session)
    return std::unexpected(SessionFailure{SessionStep::Session, std::move(session.error())});
  if (!crypto::constantTimeEquals(crypto::ByteView(session->TokenHash), crypto::ByteView(digest)))
    return std::unexpected(SessionFailure{SessionStep::Session, wrongCredentials()});
  if (std::chrono::system_clock::now() - session->LastSeenAt > kSessionIdleLimit) {
    (void)q.sessions.remove(stop, session->ID);
    return std::unexpected(
        SessionFailure{SessionStep::Session, Error("session expired", ErrorKind::NotFound)});
  }
  auto user = q.users.byID(stop, session->UserID);
  if (!user) {
    if (user.error().is(ErrorKind::NotFound))
      (void)q.sessions.remove(stop, session->ID); // the owner is gone
    return std::unexpected(SessionFailure{SessionStep::Owner, std::move(user.error())});
  }
  SessionUser out{std::move(*user), session->ID, std::nullopt};
  if (auto touched = q.sessions.touch(stop, session->ID); !touched)
    out.TouchFailed = std::move(touched.error());
  return out;
}

Result<std::vector<store::Session>> sessionsOf(std::stop_token stop, db::DBTX &db,
                                               const Uuid &userID) {
  return store::Sessions(db).ofUser(std::move(stop), userID);
}

Status endSessionOf(std::stop_token stop, db::DBTX &db, const Uuid &userID, const Uuid &sessionID) {
  return store::Sessions(db).removeOfUser(std::move(stop), userID, sessionID);
}

} // namespace tamberlo::accounts
