/*
 * Makes, hashes and finds session tokens, and carries the authenticated user through a request.
 * RequireUser takes the token from sessionTokenFromRequest, looks it up by its HashSessionToken
 * digest and calls setUser, after which UserFromContext returns a copy of that user.
 */
#include "auth/auth.h"
#include "common/text.h"

#include <array>

namespace tamberlo::auth {

namespace {

// The request key of the authenticated user. Only this file knows its
// address, so no other package can write or read the entry by accident.
enum class ctxKey : int {};
constexpr ctxKey userKey = ctxKey{1};

} // namespace

Result<std::string> randomToken(std::size_t n) {
  auto bytes = crypto::randomBytes(n);
  if (!bytes)
    return fail(std::move(bytes.error()));
  return crypto::base64UrlNoPad(*bytes);
}

Result<std::string> MintSessionToken() {
  return randomToken(32);
}

crypto::Digest HashSessionToken(std::string_view token) {
  return crypto::sha256(token);
}

std::string extractBearerToken(std::string_view header) {
  // The blank is part of the scheme, so "Bearer" alone is too short and gives an empty result;
  // "BEARER  abc " matches in its first seven characters and the rest trims to "abc".
  constexpr std::string_view scheme = "bearer ";
  if (header.size() < scheme.size() ||
      !http::equalsIgnoreCase(header.substr(0, scheme.size()), scheme))
    return {};
  return std::string(text::trimSpace(header.substr(scheme.size())));
}

std::string sessionTokenFromRequest(const http::Request &req) {
  // An empty cookie counts as none, so the header is still tried.
  if (auto cookie = req.cookie(kSessionCookie); cookie && !cookie->empty())
    return *cookie;
  return extractBearerToken(req.headers.get("Authorization").value_or(""));
}

std::optional<dbq::User> UserFromContext(const http::Request &req) {
  if (const auto *user = req.value<dbq::User>(&userKey))
    return *user;
  return std::nullopt;
}

void setUser(http::Request &req, dbq::User user) {
  req.setValue(&userKey, std::move(user));
}

bool VerifyPassword(std::string_view hash, std::string_view plaintext) {
  return crypto::bcryptVerify(hash, plaintext);
}

} // namespace tamberlo::auth
