// Accounts: the users of this server and how they prove who they are. The
// first administrator, passwords, API tokens (stored as digests), session
// tokens (stored as hashes), and the key that keeps Subsonic passwords
// encrypted at rest. No HTTP here: the front ends read credentials from
// their requests and ask these functions.
#pragma once

#include "accounts/throttle.h"
#include "common/crypto.h"
#include "common/error.h"
#include "db/db.h"
#include "logging/logging.h"
#include "store/store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::accounts {

// ---- Names ----

// The key user names are compared by: two names are one account's exactly
// when their folds are equal, whatever the database's locale. Canonical
// caseless matching (canonical decomposition, full Unicode case folding,
// decomposition again), with one addition: a dot above on an "i" is dropped,
// so the dotted capital I (U+0130, which folds to "i" and a combining dot)
// matches "i" as a reader sees it; the result is in NFC. Bytes that are not
// UTF-8 count as U+FFFD. Both the stored key and the login throttle's keys
// are this.
std::string foldName(std::string_view name);

// Gives each user stored without a folded name (made before there was one)
// theirs: at start-up, after the migrations and before any name is looked
// up. In one transaction that holds off every other change of users, so
// instances starting together fill once and a user made meanwhile waits.
// When names fold alike nothing is written: the error (kind Conflict) names
// every such group of users with their ids and says how to rename one, and
// no user is dropped or changed. Logs "user names folded" with the count when
// it filled any. Errors otherwise: "count unfolded names: ...", "begin: ...",
// "lock users: ...", "read names: ...", "set folded names: ...",
// "commit: ...".
Status foldStoredNames(std::stop_token stop, db::Pool &pool, const logging::LoggerPtr &logger);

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

  // Links handed to clients that fetch them without credentials (artist
  // pictures in getArtistInfo2): a signature over what the link names, under
  // a key of its own derived from the sealing key, 22 URL-safe characters.
  std::string signLink(std::string_view what) const;
  bool linkSigned(std::string_view what, std::string_view signature) const;

private:
  std::shared_ptr<const crypto::SecretBox> box_;
  crypto::Digest linkKey_;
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

// A password made for someone who did not choose one (the bootstrap banner,
// the administration command): 18 random bytes, 24 URL-safe characters.
Result<std::string> generatePassword();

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

// The user of this name (in any spelling foldName takes as one) when
// password is theirs. An unknown name costs the same bcrypt work as a wrong
// password and gives the same NotFound, so the answer tells nothing about
// which names exist; so does a name that cannot be stored (NUL, invalid
// UTF-8). Other kinds are the store's failures.
Result<store::User> checkLogin(std::stop_token stop, db::DBTX &db, std::string_view username,
                               std::string_view password);

// checkLogin behind the throttle: a name or address with too many recent
// failures is refused before any password is checked; a wrong password
// counts against both, a name without an account against the name and the
// address's unknown names (see LoginThrottle), a right password clears the
// name and the address's wrong passwords.
struct LoginRefused {
  enum class Reason { WrongCredentials, Throttled, Failed } Why;
  Error Cause;                       // for Failed: the store's error
  std::chrono::seconds RetryAfter{}; // for Throttled
};
std::expected<store::User, LoginRefused> login(std::stop_token stop, db::DBTX &db,
                                               LoginThrottle &throttle, std::string_view username,
                                               std::string_view password, std::string_view address);

// ---- Managing users ----

// 1 to 64 characters of valid UTF-8, none of them a control character.
// Error kind Invalid with the reason.
Status checkUsername(std::string_view username);
// 1 to 72 bytes (what bcrypt reads), no NUL. Error kind Invalid with the reason.
Status checkPassword(std::string_view password);

// Whether the user holds the permission (&store::User::CanStream, ...);
// administrators hold every one whatever their row says.
inline bool allowed(const store::User &user, bool store::User::*permission) {
  return user.IsAdmin || user.*permission;
}

struct Permissions {
  bool Stream = true;
  bool Download = true;
  bool ChangePassword = true;
  bool Scrobble = true;
};

struct NewAccount {
  std::string Username;
  std::string Password;
  bool IsAdmin = false;
  Permissions Can;
};

struct CreatedAccount {
  store::User User;
  std::string APIToken; // in the clear, to show once
};

// Errors: Invalid (the reason), Conflict "username taken", or the store's.
Result<CreatedAccount> createUser(std::stop_token stop, db::DBTX &db, const Secrets &secrets,
                                  const NewAccount &account);

// Absent fields stay as they are. A new password also becomes the Subsonic
// password and ends every session of the user but keepSession.
struct AccountChanges {
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<bool> IsAdmin;
  std::optional<bool> CanStream;
  std::optional<bool> CanDownload;
  std::optional<bool> CanChangePassword;
  std::optional<bool> CanScrobble;
};

inline constexpr std::string_view kUsernameTaken = "username taken";
inline constexpr std::string_view kLastAdminDemoted = "cannot demote the last administrator";
inline constexpr std::string_view kLastAdminDeleted = "cannot delete the last administrator";
inline constexpr std::string_view kNoSuchUser = "user not found";

// secrets seals a new password and may be null when none is given.
// Errors: NotFound kNoSuchUser, Invalid, Conflict (kUsernameTaken,
// kLastAdminDemoted), or the store's.
Result<store::User> updateUser(std::stop_token stop, db::DBTX &db, const Secrets *secrets,
                               const Uuid &id, const AccountChanges &changes,
                               const std::optional<Uuid> &keepSession = std::nullopt);

// Deletes the user with their sessions and everything else they own.
// Errors: NotFound kNoSuchUser, Conflict kLastAdminDeleted, or the store's.
Status deleteUser(std::stop_token stop, db::DBTX &db, const Uuid &id);

// A new API token for the user (the old one stops working at once), in the
// clear, to show once. Errors: NotFound kNoSuchUser, or the store's.
Result<std::string> regenerateAPIToken(std::stop_token stop, db::DBTX &db, const Uuid &id);

// Sets a new password (login and Subsonic) and ends the user's other
// sessions; keepSession, if given, survives. Errors: Invalid, NotFound, or
// the store's.
Status changePassword(std::stop_token stop, db::DBTX &db, const Secrets &secrets,
                      const Uuid &userID, std::string_view newPassword,
                      const std::optional<Uuid> &keepSession = std::nullopt);

// One user; NotFound kNoSuchUser when there is none.
Result<store::User> userByID(std::stop_token stop, db::DBTX &db, const Uuid &id);
// In any spelling foldName takes as one; a name that cannot be stored names
// nobody.
Result<store::User> userByName(std::stop_token stop, db::DBTX &db, std::string_view name);
// Every user by folded name.
Result<std::vector<store::User>> allUsers(std::stop_token stop, db::DBTX &db);

struct UserPage {
  std::vector<store::User> Users;
  std::int64_t Total = 0;
};
// By folded name.
Result<UserPage> listUsers(std::stop_token stop, db::DBTX &db, store::Page page);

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
  Uuid SessionID;
  std::optional<Error> TouchFailed; // recording the use failed; the session still holds
};

// A session unused for this long is refused and removed; the session cookie
// lives as long.
inline constexpr std::chrono::days kSessionIdleLimit{30};

// The user of a session token. A session whose owner is gone, or unused for
// kSessionIdleLimit, is removed and refused (NotFound); a session in use has
// its last use recorded.
std::expected<SessionUser, SessionFailure> sessionUser(std::stop_token stop, db::DBTX &db,
                                                       std::string_view token);

// The user's sessions, most recently used first.
Result<std::vector<store::Session>> sessionsOf(std::stop_token stop, db::DBTX &db,
                                               const Uuid &userID);
// Ends one of the user's sessions; NotFound when it is not theirs.
Status endSessionOf(std::stop_token stop, db::DBTX &db, const Uuid &userID, const Uuid &sessionID);

} // namespace tamberlo::accounts
