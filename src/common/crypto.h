// Cryptographic building blocks: secure random bytes, encodings, digests,
// constant-time comparison, bcrypt, and the sealed box that keeps the Subsonic
// passwords encrypted at rest.
#pragma once

#include "common/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// n bytes from the operating system's secure random source. Fails only when
// that source does.
Result<Bytes> randomBytes(std::size_t n);

// URL-safe base64 ("-" and "_") without "=" padding: ceil(4n/3) characters.
std::string base64UrlNoPad(ByteView bytes);
std::string base64UrlNoPad(std::string_view bytes);
// Refuses padding, characters outside the alphabet and impossible lengths.
std::optional<Bytes> decodeBase64UrlNoPad(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(ByteView bytes);
std::string hexEncode(std::string_view bytes);
// Digits of either case, an even count.
std::optional<Bytes> hexDecode(std::string_view text);

Digest sha256(ByteView bytes);
Digest sha256(std::string_view bytes);
std::string sha256Hex(ByteView bytes);
std::string sha256Hex(std::string_view bytes);
// 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);
// HMAC-SHA-256 of message under key.
Digest hmacSha256(ByteView key, std::string_view message);

// Equal length and equal bytes; the time taken depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);
bool constantTimeEquals(ByteView a, ByteView b);

// bcrypt ("$2b$") with a fresh salt. Refuses passwords over 72 bytes ("password
// length exceeds 72 bytes"), passwords holding a NUL byte and costs outside
// 4..31. Takes tens of milliseconds at cost 10: keep it off I/O threads.
Result<std::string> bcryptHash(std::string_view password, int cost = 10);
// True exactly when hash is a bcrypt hash ($2a$, $2b$, $2y$) of password; any
// failure counts as no match.
bool bcryptVerify(std::string_view hash, std::string_view password);

// AES-256-GCM under one key. Sealed values read "v1:" followed by the unpadded
// URL-safe base64 of nonce (12 bytes) || ciphertext || tag (16 bytes).
class SecretBox {
public:
  explicit SecretBox(const Key &key) : key_(key) {}
  SecretBox(const SecretBox &) = default;
  SecretBox &operator=(const SecretBox &) = default;
  ~SecretBox();

  // A fresh random nonce on every call. Fails only when the random source or
  // the cipher does.
  Result<std::string> seal(std::string_view plaintext) const;
  // A value without the "v1:" prefix is returned unchanged (stored before
  // sealing existed); a sealed value that does not authenticate fails.
  Result<std::string> open(std::string_view stored) const;

  static constexpr std::string_view kPrefix = "v1:";

private:
  Key key_;
};

// Reads the 32-byte key at path, or creates it (folders 0700, file 0600) when
// it does not exist. Concurrent callers end up with the same key. Errors read
// "load secret key: <reason>" and never contain key material.
Result<Key> loadOrCreateKey(const std::string &path);

} // namespace tamberlo::crypto
