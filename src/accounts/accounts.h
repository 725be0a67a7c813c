// Accounts: the users of this server and how they prove who they are. The
// first administrator, passwords, API tokens (stored as digests), session
// tokens (stored as hashes), and the key that keeps Subsonic passwords
// encrypted at rest. No HTTP here: the front ends read credentials from
// their requests and ask these functions.
#pragma once

#include "common/crypto.h"
#include "common/error.h"
#include "db/db.h"
#include "logging/logging.h"
#include "store/store.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::accounts {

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

// Reads the key file at path, creating it (0600, folder 0700) when it does
// not exist. A file that cannot be read or has the wrong size is an error
// "load secret key: ...".
Result<Secrets> LoadSecrets(const std::string &path);

// The user's Subsonic password in the clear; nullopt when the user has none.
// Error: "auth: open subsonic password: ...".
Result<std::optional<std::string>> SubsonicPassword(const Secrets &secrets,
                                                    const store::User &user);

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

// ---- Passwords and API tokens ----

// True exactly when hash is a bcrypt hash of plaintext.
bool VerifyPassword(std::string_view hash, std::string_view plaintext);

// The lower-case hexadecimal SHA-256 digest of an API token, as stored; the
// clear token never reaches the database.
std::string apiTokenDigest(std::string_view apiToken);

// The user holding this API token; NotFound for an unknown token.
Result<store::User> userByAPIToken(std::stop_token stop, db::DBTX &db, std::string_view token);

// The user of this name when password is theirs. An unknown name costs the
// same bcrypt work as a wrong password and gives the same NotFound, so the
// answer tells nothing about which names exist. Other kinds are the store's
// failures.
Result<store::User> checkLogin(std::stop_token stop, db::DBTX &db, std::string_view username,
                               std::string_view password);

// ---- Sessions of the native API ----

// 43 characters: 32 random bytes as unpadded URL-safe base64.
Result<std::string> MintSessionToken();
// SHA-256 over the token's characters.
crypto::Digest HashSessionToken(std::string_view token);

// A new session for the user; its token, to hand to the client once.
// Errors: "mint session token: ..." (kMintStep), "insert session: ...".
inline constexpr std::string_view kMintStep = "mint session token";
Result<std::string> openSession(std::stop_token stop, db::DBTX &db, const Uuid &userID,
                                std::string_view userAgent);
// Ends the session of this token, if there is one.
Status closeSession(std::stop_token stop, db::DBTX &db, std::string_view token);

// Where resolving a session token failed; a NotFound cause means the client
// is not signed in.
enum class SessionStep { Session, Owner };
struct SessionFailure {
  SessionStep At;
  Error Cause;
};
struct SessionUser {
  store::User User;
  std::optional<Error> TouchFailed; // recording the use failed; the session still holds
};

// The user of a session token. A session whose owner is gone is removed;
// a session in use has its last use recorded.
std::expected<SessionUser, SessionFailure> sessionUser(std::stop_token stop, db::DBTX &db,
                                                       std::string_view token);

} // namespace tamberlo::accounts
