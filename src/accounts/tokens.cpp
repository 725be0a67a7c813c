#include "accounts/accounts.h"

namespace tamberlo::accounts {

Result<std::string> randomToken(std::size_t n) {
  auto bytes = crypto::randomBytes(n);
  if (!bytes)
    return fail(std::move(bytes.error()));
  return crypto::base64UrlNoPad(*bytes);
}

Result<std::string> generatePassword() {
  return randomToken(18);
}

Result<std::string> MintSessionToken() {
  return randomToken(32);
}

crypto::Digest HashSessionToken(std::string_view token) {
  return crypto::sha256(token);
}

bool VerifyPassword(std::string_view hash, std::string_view plaintext) {
  return crypto::bcryptVerify(hash, plaintext);
}

std::string apiTokenDigest(std::string_view apiToken) {
  return crypto::sha256Hex(apiToken);
}

} // namespace tamberlo::accounts
