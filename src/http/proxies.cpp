#include "http/proxies.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace tamberlo::http {
namespace {

// IPv4 addresses become IPv4-mapped IPv6 ones, so that one range form
// covers both and a peer seen as ::ffff:10.0.0.1 matches 10.0.0.0/8.
std::optional<std::array<std::uint8_t, 16>> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// Some gateways forward "1.2.3.4:5678" or "[2001:db8::1]:5678"; the
// address is what counts.
std::string_view withoutPort(std::string_view hop) {
  if (hop.starts_with('[')) {
    const auto close = hop.find(']');
    return close == std::string_view::npos ? hop : hop.substr(1, close - 1);
  }
  const auto colon = hop.find(':');
  if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos)
    return hop.substr(0, colon); // one colon: IPv4 and a port
  return hop;
}

bool isMappedV4(const std::array<std::uint8_t, 16> &a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0)
      return false;
  return a[10] == 0xff && a[11] == 0xff;
}

} // namespace

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string> &entries) {
  TrustedProxies out;
  for (const auto &entry : entries) {
    const std::string_view text = entry;
    const auto slash = text.find('/');
    auto address = parseAddress(text.substr(0, slash));
    if (!address)
      return fail("trusted proxy " + std::string(text) + ": not an address or range",
                  ErrorKind::Invalid);
    Range range{*address, 128};
    const int width = isMappedV4(*address) ? 32 : 128;
    if (slash != std::string_view::npos) {
      const auto bits = text.substr(slash + 1);
      int prefix = -1;
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
          prefix > width)
        return fail("trusted proxy " + std::string(text) + ": bad prefix length",
                    ErrorKind::Invalid);
      range.prefix = prefix + (128 - width);
    }
    out.ranges_.push_back(range);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view text) const {
  const auto address = parseAddress(text);
  if (!address)
    return false;
  for (const auto &range : ranges_) {
    int bits = range.prefix;
    bool same = true;
    for (std::size_t i = 0; i < 16 && bits > 0 && same; ++i, bits -= 8) {
      const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
      same = ((*address)[i] & mask) == (range.address[i] & mask);
    }
    if (same)
      return true;
  }
  return false;
}

std::string TrustedProxies::clientOf(std::string_view peerHost, const Headers &headers) const {
  if (ranges_.empty() || !contains(peerHost))
    return {};
  // Every X-Forwarded-For field, as one list, read from the nearest hop.
  std::vector<std::string_view> hops;
  for (auto field : headers.values("X-Forwarded-For")) {
    while (!field.empty()) {
      const auto comma = field.find(',');
      hops.push_back(trimOWS(field.substr(0, comma)));
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const std::string_view hop = withoutPort(*it);
    if (!parseAddress(hop))
      return {}; // a hop that is no address: believe nothing further out
    if (!contains(hop) || std::next(it) == hops.rend())
      return std::string(hop);
  }
  return {};
}

} // namespace tamberlo::http
