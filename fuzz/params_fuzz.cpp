// The small readers that see request text before anything else does: the
// identifier and integer readers of the Subsonic API, its "enc:" password
// decoder and stored-name check, the session credential readers of the
// native API, and percent-decoding. Each input is given to all of them.
//
// Besides memory errors, each reader is checked against a property a caller
// relies on or against a plain reference implementation.
#include "api/guards.h"
#include "api/handlers.h"
#include "common/text.h"
#include "http/http.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/params.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tamberlo;

void check(bool ok) {
  if (!ok)
    std::abort();
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string hexOf(std::string_view bytes, bool upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void uuidReader(std::string_view text) {
  auto id = subsonic::parseUUID(text);
  // Reference: the hexadecimal digits outside the separator positions.
  std::string digits;
  bool shape = false;
  if (text.size() == 36) {
    shape = true;
    for (std::size_t i = 0; i < 36; ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23)
        digits += text[i];
  } else if (text.size() == 32) {
    shape = true;
    digits = text;
  }
  bool want = shape;
  for (char c : digits)
    want = want && isHex(c);
  check(id.has_value() == want);
  if (!id)
    return;
  std::string canonical = subsonic::uuidToID(id);
  check(canonical.size() == 36);
  std::string lowered;
  for (char c : digits)
    lowered += lower(c);
  std::string back;
  for (char c : canonical)
    if (c != '-')
      back += c;
  check(back == lowered);
  check(subsonic::parseUUID(canonical) == id);
}

void pagingReader(std::string_view text) {
  http::Params query;
  query.add("limit", std::string(text));
  query.add("offset", std::string(text));
  auto paging = api::parsePaging(query);
  // The native API reads integers as the Subsonic API does, after trimming.
  const std::int64_t value = subsonic::atoiDefault(text, -1);
  const bool parsed = value != -1 || subsonic::atoiDefault(text, -2) == -1;
  const bool blank = api::trimSpace(text).empty();
  check(paging.has_value() == (parsed || blank));
  if (!paging) {
    check(paging.error().message() == "invalid limit or offset");
    return;
  }
  check(paging->Limit >= 1 && paging->Limit <= 200);
  check(paging->Offset >= 0);
  if (!blank) {
    check(paging->Limit == std::clamp<std::int64_t>(value, 1, 200));
    check(paging->Offset == std::clamp<std::int64_t>(value, 0, 0x7fffffff));
  }
  check(api::parseUUID(text) == subsonic::parseUUID(text));
}

void integerReader(std::string_view text) {
  const std::int64_t a = subsonic::atoiDefault(text, 1);
  const std::int64_t b = subsonic::atoiDefault(text, 2);
  // The fallback is returned only as the fallback, never mixed into a value.
  check(a == b || (a == 1 && b == 2));
  // Reference for plain digit strings short enough not to overflow.
  bool plain = !text.empty() && text.size() <= 18;
  for (char c : text)
    plain = plain && c >= '0' && c <= '9';
  if (plain)
    check(a == std::strtoll(std::string(text).c_str(), nullptr, 10));
  if (a == b) {
    // A value read back from its decimal form.
    check(subsonic::atoiDefault(std::to_string(a), 7) == a);
  }
}

void passwordReader(std::string_view text) {
  auto decoded = subsonic::decodePassword(text);
  if (!text.starts_with("enc:")) {
    check(decoded && *decoded == text);
  } else {
    std::string_view hex = text.substr(4);
    bool want = hex.size() % 2 == 0;
    for (char c : hex)
      want = want && isHex(c);
    check(decoded.has_value() == want);
    if (decoded) {
      std::string lowered;
      for (char c : hex)
        lowered += lower(c);
      check(hexOf(*decoded, false) == lowered);
    } else {
      check(decoded.error().is(ErrorKind::Invalid));
    }
  }
  // Any bytes survive the round trip through either letter case.
  for (bool upper : {false, true}) {
    auto round = subsonic::decodePassword("enc:" + hexOf(text, upper));
    check(round && *round == text);
  }
}

// Well-formed UTF-8 as Unicode's table 3-7 lists it.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c <= 0x7F)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      len = 3;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      len = 3;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    else
      return false;
    if (s.size() - i < len)
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char lim_lo = k == 1 ? lo : 0x80, lim_hi = k == 1 ? hi : 0xBF;
      if (b(k) < lim_lo || b(k) > lim_hi)
        return false;
    }
    i += len;
  }
  return true;
}

void nameCheck(std::string_view text) {
  const bool want = validUTF8(text) && text.find('\0') == std::string_view::npos;
  check(text::storable(text) == want);
}

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void bearerReader(std::string_view text) {
  std::string token = api::extractBearerToken(text);
  if (token.empty())
    return;
  bool scheme = text.size() >= 7;
  for (std::size_t i = 0; scheme && i < 7; ++i)
    scheme = lower(text[i]) == "bearer "[i];
  check(scheme);
  check(text.substr(7).find(token) != std::string_view::npos);
  check(!asciiSpace(token.front()) && !asciiSpace(token.back()));
  // Trimming is idempotent.
  check(api::extractBearerToken("Bearer " + token) == token);
}

void sessionReader(std::string_view text) {
  http::Request req;
  req.headers.add("Cookie", std::string(text));
  req.headers.add("Authorization", std::string(text));
  std::string token = api::sessionTokenFromRequest(req);
  auto cookie = req.cookie(api::kSessionCookie);
  if (cookie && !cookie->empty())
    check(token == *cookie);
  else
    check(token == api::extractBearerToken(text));
}

void percentReader(std::string_view text) {
  for (bool plus : {false, true}) {
    auto decoded = http::unescape(text, plus);
    if (decoded)
      check(decoded->size() <= text.size());
  }
  // Escaping every byte and decoding gives the bytes back.
  std::string escaped;
  for (unsigned char c : text) {
    escaped += '%';
    escaped += hexOf(std::string_view(reinterpret_cast<const char *>(&c), 1), c & 1);
  }
  auto back = http::unescape(escaped, true);
  check(back && *back == text);
  (void)http::parseQuery(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  uuidReader(text);
  integerReader(text);
  pagingReader(text);
  passwordReader(text);
  nameCheck(text);
  bearerReader(text);
  sessionReader(text);
  percentReader(text);
  return 0;
}
