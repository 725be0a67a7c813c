#include "store/store.h"

#include "common/text.h"

namespace tamberlo::store {
namespace {

// U+FDD0 in UTF-8.
constexpr std::string_view kEscape = "\xEF\xB7\x90";
constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

} // namespace

std::string storedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    char32_t code = 0;
    const std::size_t n = text::decodeUtf8(path, i, code);
    if (n == 0 || code == 0) {
      const auto byte = static_cast<unsigned char>(path[i]);
      out += kEscape;
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      ++i;
      continue;
    }
    if (code == U'\uFDD0')
      out += kEscape;
    out.append(path.substr(i, n));
    i += n;
  }
  return out;
}

std::string pathFromStored(std::string_view stored) {
  if (stored.find(kEscape) == std::string_view::npos)
    return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    if (stored.substr(i, kEscape.size()) != kEscape) {
      out += stored[i++];
      continue;
    }
    const std::string_view rest = stored.substr(i + kEscape.size());
    if (rest.starts_with(kEscape)) {
      out += kEscape;
      i += 2 * kEscape.size();
    } else if (rest.size() >= 2 && hexValue(rest[0]) >= 0 && hexValue(rest[1]) >= 0) {
      out += static_cast<char>(hexValue(rest[0]) * 16 + hexValue(rest[1]));
      i += kEscape.size() + 2;
    } else {
      // Not written by storedPath: kept as it is.
      out += kEscape;
      i += kEscape.size();
    }
  }
  return out;
}

} // namespace tamberlo::store
