// Which peers are reverse proxies whose X-Forwarded-For is believed, and the
// client address that header then names. Only a listed proxy's word counts:
// anyone else could write any address into the header.
#pragma once

#include "common/error.h"
#include "http/http.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::http {

class TrustedProxies {
public:
  TrustedProxies() = default;
  // Addresses ("127.0.0.1", "::1") and CIDR ranges ("10.0.0.0/8",
  // "fd00::/8"). Error kind Invalid naming the entry that is neither.
  static Result<TrustedProxies> parse(const std::vector<std::string> &entries);

  bool empty() const { return ranges_.empty(); }
  bool contains(std::string_view address) const;

  // The client a request from peerHost was made for: when the peer is
  // trusted, the right-most X-Forwarded-For address that is not itself a
  // trusted proxy (or the left-most when all are); empty when the peer is
  // not trusted or the header names no valid address.
  std::string clientOf(std::string_view peerHost, const Headers &headers) const;

private:
  struct Range {
    std::array<std::uint8_t, 16> address{}; // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<Range> ranges_;
};

} // namespace tamberlo::http
