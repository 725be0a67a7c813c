#include "common/uuid.h"
#include "common/hex.h"

namespace tamberlo {

std::string Uuid::toString() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

// Read in place: lists decode one identifier per row, so a copy of the
// digits per call showed in every long answer.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32)
    return std::nullopt;
  Uuid u;
  std::size_t at = 0;
  const auto digit = [&] {
    // The four separators of the 36-character form are skipped unread.
    if (dashed && (at == 8 || at == 13 || at == 18 || at == 23))
      ++at;
    return hex::digitValue(text[at++]);
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = digit(), lo = digit();
    if (hi < 0 || lo < 0)
      return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

} // namespace tamberlo
