#include "subsonic/authentication.h"

#include "common/crypto.h"
#include "common/text.h"
#include "subsonic/protocol/envelope.h"

#include <utility>

namespace tamberlo::subsonic {
namespace {

// The address of this object is the request key of the authenticated row;
// no other package can name it.
enum class ctxKey : int { user = 1 };
constexpr ctxKey userKey = ctxKey::user;

// The bare unexpected converts to any expected that has authFailure as its error, so functions
// with different value types can return it directly.
std::unexpected<authFailure> refuse(int code, std::string_view message) {
  return std::unexpected(authFailure{code, std::string(message)});
}

// A failed lookup is "no such account" only when the store says so; anything
// else (connection, cancellation) is the generic failure.
std::unexpected<authFailure> lookupFailure(const Error &err, std::string_view notFoundMessage) {
  if (err.is(ErrorKind::NotFound))
    return refuse(kErrWrongCredentials, notFoundMessage);
  return refuse(kErrGeneric, kMsgAuthLookupFailed);
}

// The account's Subsonic password in the clear. Only called once the row is
// known to hold one; a value that does not decrypt is a lookup failure.
std::expected<std::string, authFailure> clearPassword(const accounts::Secrets &secrets,
                                                      const store::User &user) {
  auto clear = accounts::SubsonicPassword(secrets, user);
  // Two layers are tested: the outer one is a failed decryption, the inner one a missing value.
  // Both get the same answer.
  if (!clear || !*clear)
    return refuse(kErrGeneric, kMsgAuthLookupFailed);
  return std::move(**clear);
}

} // namespace

Result<std::string> decodePassword(std::string_view p) {
  constexpr std::string_view kPrefix = "enc:";
  // The prefix match is case-sensitive: "enc:736573616d65" gives "sesame", while
  // "ENC:736573616d65" is taken literally.
  if (!p.starts_with(kPrefix))
    return std::string(p);
  auto bytes = crypto::hexDecode(p.substr(kPrefix.size()));
  if (!bytes)
    return fail("decode password: malformed hexadecimal", ErrorKind::Invalid);
  return std::string(bytes->begin(), bytes->end());
}

// unknownName is set when the refusal is for a name without an account,
// which the answer does not tell from a wrong password.
static std::expected<store::User, authFailure> checkCredentials(const http::Request &req,
                                                                db::DBTX &db, const Config &cfg,
                                                                const accounts::Secrets &secrets,
                                                                bool &unknownName) {
  const auto query = params(req);
  // The API key alone decides, and must come alone: with a name or a secret
  // beside it the request does not say which mechanism it means.
  if (auto apiKey = query->get("apiKey"); !apiKey.empty()) {
    for (const std::string_view other : {"u", "p", "t", "s"})
      if (!query->get(other).empty())
        return refuse(kErrConflictingCredentials, kMsgConflictingCredentials);
    auto user = accounts::userByAPIToken(req.stop, db, apiKey);
    if (!user)
      return user.error().is(ErrorKind::NotFound) ? refuse(kErrInvalidAPIKey, kMsgInvalidAPIKey)
                                                  : refuse(kErrGeneric, kMsgAuthLookupFailed);
    return std::move(*user);
  }

  const auto username = query->get("u");
  if (username.empty())
    return refuse(kErrMissingParameter, kMsgMissingUser);
  auto user = accounts::userByName(req.stop, db, username);
  if (!user) {
    unknownName = user.error().is(ErrorKind::NotFound);
    return lookupFailure(user.error(), kMsgWrongCredentials);
  }

  const auto token = query->get("t");
  const auto salt = query->get("s");
  if (!token.empty() && !salt.empty()) {
    if (!user->SubsonicPassword)
      return refuse(kErrCredentialFormUnavailable, kMsgTokenNotConfigured);
    auto secret = clearPassword(secrets, *user);
    if (!secret)
      return std::unexpected(std::move(secret.error()));
    secret->append(salt);
    // Case-sensitive on purpose: the digest is defined as lower-case hex.
    if (!crypto::constantTimeEquals(token, crypto::md5Hex(*secret)))
      return refuse(kErrWrongCredentials, kMsgWrongCredentials);
    return std::move(*user);
  }

  const auto password = query->get("p");
  if (password.empty())
    return refuse(kErrMissingParameter, kMsgMissingCredentials);
  if (!cfg.AllowPlaintextPassword)
    return refuse(kErrCredentialFormUnavailable, kMsgPlaintextDisabled);
  if (!user->SubsonicPassword)
    return refuse(kErrCredentialFormUnavailable, kMsgPasswordNotConfigured);
  auto decoded = decodePassword(password);
  if (!decoded)
    return refuse(kErrWrongCredentials, kMsgMalformedPassword);
  auto secret = clearPassword(secrets, *user);
  if (!secret)
    return std::unexpected(std::move(secret.error()));
  if (!crypto::constantTimeEquals(*decoded, *secret))
    return refuse(kErrWrongCredentials, kMsgWrongCredentials);
  return std::move(*user);
}

std::expected<store::User, authFailure> authenticate(const http::Request &req, db::DBTX &db,
                                                     const Config &cfg,
                                                     const accounts::Secrets &secrets,
                                                     accounts::LoginThrottle *throttle) {
  const auto query = params(req);
  const auto username = query->get("u");
  const bool counted = throttle && query->get("apiKey").empty() && !username.empty();
  if (counted && throttle->refusedFor(username, req.clientHost()))
    return refuse(kErrWrongCredentials, kMsgWrongCredentials);
  bool unknownName = false;
  auto user = checkCredentials(req, db, cfg, secrets, unknownName);
  if (counted) {
    if (user)
      throttle->succeeded(username, req.clientHost());
    else if (unknownName)
      throttle->unknownName(username, req.clientHost());
    else if (user.error().code == kErrWrongCredentials)
      throttle->failed(username, req.clientHost());
  }
  return user;
}

http::Middleware Middleware(std::shared_ptr<db::DBTX> db, Config cfg, accounts::Secrets secrets,
                            std::shared_ptr<accounts::LoginThrottle> throttle) {
  // Each wrapped handler gets its own copy of the settings and secrets, but the shared pointers
  // keep one pool and one throttle for them all.
  return [db = std::move(db), cfg, secrets = std::move(secrets),
          throttle = std::move(throttle)](http::Handler next) {
    return http::Handler([db, cfg, secrets, throttle, next = std::move(next)](http::Request &req) {
      // Parsed once here for authentication, the handler and the encoding
      // of the answer.
      storeParams(req);
      if (credentialFree(req))
        return next(req);
      // Comes after the credential-free test, so that endpoint answers even without a database.
      // The dereference below relies on it.
      if (!db)
        return WriteFail(req, kErrGeneric, kMsgAuthLookupFailed);
      auto user = authenticate(req, *db, cfg, secrets, throttle.get());
      if (!user)
        return WriteFail(req, user.error().code, user.error().message);
      setUser(req, std::move(*user));
      return next(req);
    });
  };
}

bool credentialFree(const http::Request &req) {
  const std::string_view path = req.routePath;
  // The rest after the prefix must be empty or exactly ".view"; a longer name that merely begins
  // the same way still needs credentials.
  return path.starts_with(kCredentialFreePath) &&
         (path.size() == kCredentialFreePath.size() ||
          path.substr(kCredentialFreePath.size()) == ".view");
}

std::optional<store::User> UserFromContext(const http::Request &req) {
  // Empty when setUser has not run for this request, as on the credential-free endpoint, so
  // handlers must test the result.
  if (const auto *user = req.value<store::User>(&userKey))
    return *user;
  return std::nullopt;
}

void setUser(http::Request &req, store::User user) {
  req.user = user.Username;
  req.setValue(&userKey, std::move(user));
}

} // namespace tamberlo::subsonic
