#include "auth/auth.h"

#include <array>

namespace tamberlo::auth {

namespace {

// The request key of the authenticated user. Only this file knows its
// address, so no other package can write or read the entry by accident.
enum class ctxKey : int {};
constexpr ctxKey userKey = ctxKey{1};

// The UTF-8 encodings of the non-ASCII white space characters.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character text starts with, 0 when none.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty())
    return 0;
  if (isAsciiSpace(text.front()))
    return 1;
  for (auto s : unicodeSpaces)
    if (text.starts_with(s))
      return s.size();
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  if (text.empty())
    return 0;
  if (isAsciiSpace(text.back()))
    return 1;
  for (auto s : unicodeSpaces)
    if (text.ends_with(s))
      return s.size();
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  while (auto n = leadingSpace(text))
    text.remove_prefix(n);
  while (auto n = trailingSpace(text))
    text.remove_suffix(n);
  return text;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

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
  constexpr std::string_view scheme = "bearer ";
  if (header.size() < scheme.size())
    return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (asciiLower(header[i]) != scheme[i])
      return {};
  return std::string(trimSpace(header.substr(scheme.size())));
}

std::string sessionTokenFromRequest(const http::Request &req) {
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
