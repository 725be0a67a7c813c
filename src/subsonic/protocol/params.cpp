#include "subsonic/protocol/params.h"

#include "common/text.h"
#include "http/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace tamberlo::subsonic {
namespace {

// The decimal integer with its magnitude held at 2^63, so that any number
// of digits reads as the 64-bit bound of its sign; nothing when text is not
// a decimal integer.
std::optional<std::int64_t> saturatedDecimal(std::string_view text) {
  text = text::trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }
  if (negative)
    return magnitude == kCap ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(magnitude);
  return magnitude == kCap ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(magnitude);
}

} // namespace

std::string uuidToID(const std::optional<Uuid> &id) {
  return id ? id->toString() : std::string();
}

std::optional<Uuid> parseUUID(std::string_view text) {
  return Uuid::parse(text);
}

std::int64_t atoiDefault(std::string_view text, std::int64_t fallback) {
  text = text::trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars alone would take a second sign or none of the digits.
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return fallback;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size())
    return fallback;
  constexpr auto kMaxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1)
      return fallback;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive)
    return fallback;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t clampInt(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo)
    return lo;
  if (v > hi)
    return hi;
  return v;
}

std::optional<std::int32_t> optionalInt32(const http::Params &p, std::string_view key) {
  constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
  const auto v = atoiDefault(p.get(key), kUnset);
  if (v == kUnset)
    return std::nullopt;
  return static_cast<std::int32_t>(clampInt(v, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t boundedInt(const http::Params &p, std::string_view key, std::int64_t fallback,
                        std::int64_t lo, std::int64_t hi) {
  return clampInt(saturatedDecimal(p.get(key)).value_or(fallback), lo, hi);
}

std::optional<std::string_view> firstInvalidText(const http::Params &p,
                                                 std::span<const std::string_view> skip) {
  for (const auto &[key, value] : p.all()) {
    if (!text::storable(key) || std::ranges::find(skip, key) != skip.end())
      continue;
    if (!text::storable(value))
      return std::string_view(key);
  }
  return std::nullopt;
}

std::string timestamptzToRFC3339(const std::optional<Timestamp> &ts) {
  return ts ? rfc3339(*ts) : std::string();
}

} // namespace tamberlo::subsonic
