/*
 * Seals and opens stored Subsonic passwords and signs links, all from one key file. LoadSecrets
 * turns the file's key into a Secrets, which SubsonicPassword then uses to open a user's stored
 * value.
 */
#include "accounts/accounts.h"

#include <openssl/crypto.h>

namespace tamberlo::accounts {

Secrets::Secrets(const crypto::Key &key)
    : box_(std::make_shared<const crypto::SecretBox>(key)),
      linkKey_(crypto::hmacSha256(key, "tamberlo link signatures")) {}

std::string Secrets::signLink(std::string_view what) const {
  // The first 16 of the 32 MAC bytes are kept: 128 bits at 6 per character give 22 characters.
  const auto mac = crypto::hmacSha256(linkKey_, what);
  // 128 bits are beyond guessing and keep the links short.
  return crypto::base64UrlNoPad(crypto::ByteView(mac).first(16));
}

bool Secrets::linkSigned(std::string_view what, std::string_view signature) const {
  return crypto::constantTimeEquals(signLink(what), signature);
}

Result<std::string> Secrets::seal(std::string_view plaintext) const {
  return box_->seal(plaintext);
}

Result<std::string> Secrets::open(std::string_view stored) const {
  return box_->open(stored);
}

Result<Secrets> LoadSecrets(const std::string &path) {
  auto key = crypto::loadOrCreateKey(path);
  if (!key)
    return fail(std::move(key.error())); // already "load secret key: ..."
  Secrets secrets(*key);
  // Must follow the construction above, which reads the key. OPENSSL_cleanse is used because a
  // plain memset on a dying buffer may be optimised away.
  OPENSSL_cleanse(key->data(), key->size());
  return secrets;
}

Result<std::optional<std::string>> SubsonicPassword(const Secrets &secrets,
                                                    const store::User &user) {
  // Having no password is a success holding an empty optional, distinct from a value that fails to
  // open.
  if (!user.SubsonicPassword)
    return std::optional<std::string>();
  auto plain = secrets.open(*user.SubsonicPassword);
  if (!plain)
    return fail(std::move(plain.error()).wrap("auth: open subsonic password"));
  return std::optional<std::string>(std::move(*plain));
}

} // namespace tamberlo::accounts
