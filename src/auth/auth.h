// Accounts and authentication: the first administrator, the session tokens of
// the native API, the guards that put the authenticated user into a request,
// and the key that keeps Subsonic passwords encrypted at rest.
#pragma once

#include "common/crypto.h"
#include "common/error.h"
#include "config/config.h"
#include "db/db.h"
#include "db/dbq.h"
#include "http/http.h"
#include "logging/logging.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::auth {

// ---- Secrets at rest ----

// The sealing key for Subsonic passwords. Copies share one key in memory.
class Secrets {
public:
  explicit Secrets(const crypto::Key &key);

  // "v1:" + base64url(nonce || ciphertext || tag), a fresh nonce each call.
  Result<std::string> seal(std::string_view plaintext) const;
  // Stored values without the "v1:" prefix predate sealing and come back as
  // they are; a sealed value that does not authenticate is an error.
  Result<std::string> open(std::string_view stored) const;

private:
  std::shared_ptr<const crypto::SecretBox> box_;
};

// Reads the key file named by cfg.SecretKeyFile (config::defaultSecretKeyFile()
// when empty), creating it (0600, folder 0700) when it does not exist. A file
// that cannot be read or has the wrong size is an error "load secret key: ...".
Result<Secrets> LoadSecrets(const config::AuthConfig &cfg);

// The user's Subsonic password in the clear; nullopt when the user has none.
// Error: "auth: open subsonic password: ...".
Result<std::optional<std::string>> SubsonicPassword(const Secrets &secrets, const dbq::User &user);

// ---- Administrator bootstrap ----

// Receives the whole banner in one call; write errors are the sink's to ignore.
using BannerSink = std::function<void(std::string_view)>;
BannerSink stderrBanner();

// n bytes of the secure random source as unpadded URL-safe base64
// (ceil(4n/3) characters). Fails only when the random source does.
Result<std::string> randomToken(std::size_t n);

// Creates the first administrator when a username is configured and the users
// table is empty, seals its password as the Subsonic password, logs "admin
// bootstrapped" and writes the credentials banner once. Does nothing otherwise.
// Errors: "auth: count users: ...", "auth: generate password: ...",
// "auth: hash password: ...", "auth: generate api token: ...",
// "auth: seal subsonic password: ...", "auth: insert admin: ...",
// "auth: set subsonic password: ...".
Status Bootstrap(std::stop_token stop, db::DBTX &db, const Secrets &secrets,
                 std::string_view username, std::string_view password,
                 const logging::LoggerPtr &logger, const BannerSink &banner = stderrBanner());

// ---- Session tokens ----

inline constexpr std::string_view kSessionCookie = "tamberlo_session";

// 43 characters: 32 random bytes as unpadded URL-safe base64.
Result<std::string> MintSessionToken();
// SHA-256 over the token's characters.
crypto::Digest HashSessionToken(std::string_view token);

// A non-empty session cookie (the first of its name) wins; otherwise the
// bearer credential of the first Authorization header. Empty when neither.
std::string sessionTokenFromRequest(const http::Request &req);
// "Bearer" in any letter case, exactly one blank, then the token trimmed of
// white space; empty for anything else.
std::string extractBearerToken(std::string_view header);

// The user a guard stored in the request, if any.
std::optional<dbq::User> UserFromContext(const http::Request &req);
// Stores a copy of user under this package's private request key.
void setUser(http::Request &req, dbq::User user);

// ---- Passwords and guards ----

// True exactly when hash is a bcrypt hash of plaintext.
bool VerifyPassword(std::string_view hash, std::string_view plaintext);

// The administrator guard: X-API-Token must name an administrator. Answers
// plain text 401 "missing X-API-Token" / "invalid token", 403 "admin
// required", 500 "auth lookup failed"; logs nothing.
http::Middleware RequireAdmin(std::shared_ptr<db::DBTX> db);

// The session guard of the native API: a session token (cookie or bearer)
// whose session row and owner exist. Answers plain text 401 "unauthenticated"
// or 500 "auth lookup failed"; logs its failures through logging::Default().
http::Middleware RequireUser(std::shared_ptr<db::DBTX> db);

} // namespace tamberlo::auth
