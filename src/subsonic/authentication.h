// Authentication of Subsonic requests. Three credential forms, tried in this
// order: the OpenSubsonic API key ("apiKey", which comes alone: with any of
// the other credentials it is 43, and a key that opens nothing is 44), the
// token form ("u", "t" = MD5 of the Subsonic password followed by the salt
// "s") and, when switched on, the plain password form ("u", "p", clear or
// "enc:" + hexadecimal). The two Subsonic forms check the account's separate
// Subsonic password, never the login password. Every request authenticates
// anew: no sessions, no cache.
#pragma once

#include "accounts/accounts.h"
#include "common/error.h"
#include "db/db.h"
#include "http/http.h"
#include "store/store.h"

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlo::subsonic {

// The Subsonic settings, copied from the configuration when the API is
// mounted.
struct Config {
  bool AllowPlaintextPassword = false;
};

// Why credentials were refused: the Subsonic error code and message the
// client receives.
struct authFailure {
  int code = 0;
  std::string message;

  bool operator==(const authFailure &) const = default;
};

inline constexpr std::string_view kMsgAuthLookupFailed = "Auth lookup failed";
inline constexpr std::string_view kMsgMissingUser = "Missing required parameter: u or apiKey";
inline constexpr std::string_view kMsgMissingCredentials =
    "Missing required parameter: p, t+s, or apiKey";
inline constexpr std::string_view kMsgInvalidAPIKey = "Invalid API key";
inline constexpr std::string_view kMsgConflictingCredentials =
    "Multiple conflicting authentication mechanisms provided";

// The parameters authentication reads. Their values are judged here, not
// as text: a name of bytes no account has is a wrong name, a secret of bytes
// no account holds a wrong secret.
inline constexpr std::array<std::string_view, 5> kCredentialParameters = {"apiKey", "u", "p", "t",
                                                                          "s"};
inline constexpr std::string_view kMsgWrongCredentials = "Wrong username or password";
inline constexpr std::string_view kMsgMalformedPassword = "Malformed password";
inline constexpr std::string_view kMsgTokenNotConfigured =
    "Subsonic token auth not configured; use apiKey or set a Subsonic password";
inline constexpr std::string_view kMsgPlaintextDisabled =
    "Plaintext password auth is disabled; use apiKey or t+s";
inline constexpr std::string_view kMsgPasswordNotConfigured =
    "Subsonic password not configured for this user";

// The account the request's credentials name, or the failure to answer.
// Runs one or two store lookups with the request's stop token; the stored
// Subsonic password is decrypted with secrets (a value that does not decrypt
// counts as a failed lookup). With a throttle, a name or client address with
// too many recent wrong credentials is refused (code 40, as for a wrong
// password) before anything is checked; wrong credentials count against
// both, a name without an account against the name and the address's
// unknown names (accounts::LoginThrottle), and a success clears the name and
// the address's wrong credentials. API keys are not counted: an unknown key
// costs only a digest.
std::expected<store::User, authFailure> authenticate(const http::Request &req, db::DBTX &db,
                                                     const Config &cfg,
                                                     const accounts::Secrets &secrets,
                                                     accounts::LoginThrottle *throttle = nullptr);

// The password a "p" parameter carries: "enc:" followed by an even number of
// hexadecimal digits (either case) is decoded, anything else is taken as it
// is. A bad hexadecimal part is an error of kind Invalid.
Result<std::string> decodePassword(std::string_view p);

// Authenticates every request before it is routed; a failure is answered
// with its code and message (status 200, the requested encoding) and the
// next handler does not run. On success the account row is stored in the
// request for UserFromContext. The one exception is credentialFree.
http::Middleware Middleware(std::shared_ptr<db::DBTX> db, Config cfg, accounts::Secrets secrets,
                            std::shared_ptr<accounts::LoginThrottle> throttle = nullptr);

// The one endpoint that answers without credentials: OpenSubsonic clients ask
// it which extensions (API keys, form POST) they may use before they log in.
inline constexpr std::string_view kCredentialFreePath = "/getOpenSubsonicExtensions";

// True when the path still to be routed below /rest is kCredentialFreePath or
// that path followed by ".view" (exactly, case-sensitive). Credentials sent
// with such a request are not looked at, and no user is stored.
bool credentialFree(const http::Request &req);

// The account the middleware authenticated, under this package's own request
// key (the native API's entry is not visible here, nor this one there).
std::optional<store::User> UserFromContext(const http::Request &req);
// Stores a copy of user under that key.
void setUser(http::Request &req, store::User user);

} // namespace tamberlo::subsonic
