/*
 * Wraps OpenSSL and the crypt library behind value-returning functions, and keeps a secret key in
 * a file. Text overloads view their input as bytes and share the byte versions' code. SecretBox
 * joins several of the parts: seal() takes a nonce from randomBytes(), encrypts and encodes as
 * base64, and open() undoes this and checks the tag. loadOrCreateKey() supplies a key by reading
 * the file or by creating it in a way that lets one of several racing processes win. Working
 * buffers that held keys or passwords are wiped, while failures come back as Result values except
 * in the digest and HMAC code, which throws.
 */
#include "common/crypto.h"
#include "common/hex.h"
#include "common/unique_fd.h"

#include "common/oserror.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tamberlo::crypto {
namespace {

// A view without a copy: it is valid only as long as the text it was made from.
ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

// The position of c in kBase64Url, or -1 for a character outside it: 'a' gives 26, '0' gives 52.
// The two must stay in step.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-')
    return 62;
  if (c == '_')
    return 63;
  return -1;
}

// Digest algorithms come with every OpenSSL build; one missing means a broken
// installation, not a condition callers could handle.
template <std::size_t N> std::array<std::uint8_t, N> digest(const EVP_MD *md, ByteView bytes) {
  // N must be the algorithm's own digest size, 32 for SHA-256 or 16 for MD5, because EVP_Digest
  // writes that many bytes whatever N says.
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N)
    throw std::runtime_error("crypto: digest unavailable");
  return out;
}

// The crypt library picks its algorithm from the prefix, so this test keeps bcryptVerify() from
// running any other scheme.
bool isBcryptHash(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_data holds password-derived state; it is wiped after every use.
struct CryptScratch {
  // crypt_data takes tens of kilobytes, so it lives on the heap rather than on a thread's stack.
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof *data); }
};

// A std::string that is wiped when it goes away.
struct SecretString {
  // Only the current buffer is wiped. Do not grow text after filling it, since a reallocation
  // would leave the old copy behind.
  std::string text;
  ~SecretString() { OPENSSL_cleanse(text.data(), text.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Both sizes are part of the stored format, so changing one makes existing sealed values
// unreadable. Twelve bytes is also OpenSSL's default nonce length for GCM, which is why no call
// sets it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Works upwards until it meets a folder that exists, then creates on the way back. For /a/b/c with
// only /a present, it makes /a/b and then /a/b/c. Folders that already exist keep their mode.
Status mkdirAll(const std::filesystem::path &dir) {
  if (dir.empty())
    return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return fail(pathError("mkdir", dir.string(), ENOTDIR));
  }
  // The root is its own parent, so this comparison ends the recursion there.
  if (auto parent = dir.parent_path(); parent != dir)
    if (auto made = mkdirAll(parent); !made)
      return made;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved first because the stat below may overwrite errno. EEXIST with a folder in place means
    // another process made it in the meantime, which is as good as making it here.
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return fail(pathError("mkdir", dir.string(), err));
  }
  return {};
}

// The key at path; an empty optional when the file does not exist.
Result<std::optional<Key>> readKey(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file may lead to a new key. Any other failure, such as a denied permission,
    // is an error, because the key may well be there.
    if (errno == ENOENT)
      return std::optional<Key>();
    return fail(pathError("open", path, errno));
  }
  // One byte of room beyond the key tells a long file from a right one.
  std::array<std::uint8_t, sizeof(Key) + 1> buf{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until end of file or a full
  // buffer.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int err = errno;
      OPENSSL_cleanse(buf.data(), buf.size());
      return fail(pathError("read", path, err));
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof(Key)) {
    OPENSSL_cleanse(buf.data(), buf.size());
    // Reading stops at 33 bytes, so the real size for the message comes from fstat: a 100-byte
    // file is reported as 100, not 33. The count read is the fallback.
    struct stat st {};
    auto size = ::fstat(fd.get(), &st) == 0 ? std::to_string(st.st_size) : std::to_string(got);
    return fail(path + ": holds " + size + " bytes, want " + std::to_string(sizeof(Key)),
                ErrorKind::Invalid);
  }
  Key key;
  std::copy_n(buf.begin(), key.size(), key.begin());
  OPENSSL_cleanse(buf.data(), buf.size());
  return std::optional<Key>(key);
}

// A write may take only part of the data: if 20 of 32 bytes go out, the view shrinks to the last
// 12 and the loop tries again.
Status writeAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(errnoMessage(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a new key to a private temporary file and links it into place: the
// link fails when another process got there first, and nobody ever reads a
// half-written key.
Result<std::optional<Key>> createKey(const std::string &path) {
  std::filesystem::path target(path);
  if (auto made = mkdirAll(target.parent_path()); !made)
    return fail(made.error());
  auto fresh = randomBytes(sizeof(Key));
  if (!fresh)
    return fail(fresh.error());
  Key key;
  std::copy_n(fresh->begin(), key.size(), key.begin());
  OPENSSL_cleanse(fresh->data(), fresh->size());

  // The temporary file sits beside the target because a hard link cannot cross file systems.
  // mkostemp replaces the X's in place, so temp holds the real name afterwards.
  std::string temp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC)); // mode 0600
  if (fd.get() < 0)
    return fail(pathError("open", temp, errno));
  auto removeTemp = [&temp] { ::unlink(temp.c_str()); };
  if (auto written = writeAll(fd.get(), key); !written) {
    removeTemp();
    return fail("write " + temp + ": " + written.error().message());
  }
  // The contents must reach the disk before the final name exists, or a crash could leave a key
  // file without its key. release() gives up ownership, so the descriptor is not closed a second
  // time.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int err = errno;
    removeTemp();
    return fail(pathError("sync", temp, err));
  }
  // link rather than rename: rename would silently replace a key another process has just
  // installed. errno is saved before the unlink can change it, and removing the temporary name
  // leaves the linked file intact.
  int linked = ::link(temp.c_str(), path.c_str());
  int err = errno;
  removeTemp();
  if (linked != 0) {
    if (err == EEXIST)
      return std::optional<Key>(); // another process won: use its key
    return fail("link " + temp + " " + path + ": " + errnoMessage(err));
  }
  // Make the new name durable: losing the key loses every sealed password.
  auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // A bare file name has an empty parent path, hence "." above. This sync is best effort: the key
  // is returned even if the folder cannot be opened or synced.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0)
    ::fsync(dirFd.get());
  return std::optional<Key>(key);
}

} // namespace

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes an int count, so larger requests are split into pieces of at most INT_MAX
    // bytes. For n = 0 the loop does not run and the result is empty.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1)
      return fail("secure random source failed", ErrorKind::Unavailable);
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string base64UrlNoPad(ByteView bytes) {
  std::string out;
  // The integer form of ceil(4n/3): 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
    out += kBase64Url[v & 63];
  }
  // One or two bytes may be left over. They are padded with zero bits and give two or three
  // characters: the single byte 0xff becomes "_w", from the values 63 and 48.
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2)
      v |= bytes[i + 1] << 8;
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    if (rest == 2)
      out += kBase64Url[(v >> 6) & 63];
  }
  return out;
}

std::string base64UrlNoPad(std::string_view bytes) {
  return base64UrlNoPad(asBytes(bytes));
}

std::optional<Bytes> decodeBase64UrlNoPad(std::string_view text) {
  // A single character left after the groups of four carries 6 bits, too few for a byte, so no
  // encoder output has this length.
  if (text.size() % 4 == 1)
    return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0)
      return std::nullopt;
    // acc collects 6 bits per character and gives up a byte whenever 8 are there. For "_w" it
    // holds 63, then 63 * 64 + 48 = 4080 with 12 bits; shifting by 4 yields 255 and leaves 4 bits
    // over. Masking keeps only bits not yet used, so acc cannot overflow.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string hexEncode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  return hexEncode(asBytes(bytes));
}

// Two digits make a byte, high half first: "4F" gives 4 and 15, so 79. One bad digit rejects the
// whole text, and an empty text gives an empty result.
std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex::digitValue(text[i]);
    int lo = hex::digitValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Digest sha256(ByteView bytes) {
  return digest<32>(EVP_sha256(), bytes);
}
Digest sha256(std::string_view bytes) {
  return sha256(asBytes(bytes));
}
std::string sha256Hex(ByteView bytes) {
  return hexEncode(ByteView(sha256(bytes)));
}
std::string sha256Hex(std::string_view bytes) {
  return sha256Hex(asBytes(bytes));
}
Digest hmacSha256(ByteView key, std::string_view message) {
  // Failure throws, as in digest(). The key length is passed as an int, so the key must not exceed
  // INT_MAX bytes.
  Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char *>(message.data()), message.size(), out.data(),
           &len) == nullptr ||
      len != out.size())
    throw std::runtime_error("HMAC-SHA-256 failed");
  return out;
}

std::string md5Hex(std::string_view text) {
  return hexEncode(ByteView(digest<16>(EVP_md5(), asBytes(text))));
}

bool constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size())
    return false;
  // Unlike memcmp, this does not stop at the first difference, so timing does not show how much of
  // a secret matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  return constantTimeEquals(asBytes(a), asBytes(b));
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  // bcrypt uses only the first 72 bytes, so longer passwords sharing that beginning would all get
  // the same hash.
  if (password.size() > 72)
    return fail("password length exceeds 72 bytes", ErrorKind::Invalid);
  // The C interface ends the password at a NUL byte: refuse rather than hash
  // a shorter password than the caller gave.
  if (password.find('\0') != std::string_view::npos)
    return fail("password contains a NUL byte", ErrorKind::Invalid);
  if (cost < 4 || cost > 31)
    return fail("bcrypt cost " + std::to_string(cost) + " outside 4..31", ErrorKind::Invalid);
  // setting receives the prefix, the cost and a salt. Passing no random bytes makes the library
  // draw its own.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr)
    return fail("bcrypt: make salt: " + errnoMessage(errno));
  // The copy supplies the terminating NUL that a string_view does not promise, and is wiped on
  // return.
  SecretString phrase{std::string(password)};
  CryptScratch scratch;
  const char *hashed =
      crypt_rn(phrase.text.c_str(), setting, scratch.data.get(), sizeof *scratch.data);
  if (hashed == nullptr)
    return fail("bcrypt: hash: " + errnoMessage(errno));
  // hashed points into scratch, so it must be copied before scratch is wiped and freed.
  return std::string(hashed);
}

bool bcryptVerify(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash) || hash.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos)
    return false;
  SecretString phrase{std::string(password)};
  // The stored hash serves as the setting: it carries the salt and cost, so hashing the right
  // password with it reproduces the same string.
  std::string setting(hash);
  CryptScratch scratch;
  const char *hashed =
      crypt_rn(phrase.text.c_str(), setting.c_str(), scratch.data.get(), sizeof *scratch.data);
  return hashed != nullptr && constantTimeEquals(std::string_view(hashed), hash);
}

SecretBox::~SecretBox() {
  // Each copy of a box has its own key_ and wipes it separately.
  OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::string> SecretBox::seal(std::string_view plaintext) const {
  // OpenSSL takes lengths as int. Leaving room for nonce and tag keeps the whole box within the
  // INT_MAX limit that open() checks.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize)
    return fail("seal: value too long", ErrorKind::Invalid);
  auto nonce = randomBytes(kNonceSize);
  if (!nonce)
    return fail(std::move(nonce.error()).wrap("seal"));
  // A 5-byte value makes a box of 12 + 5 + 16 = 33 bytes, so 44 characters of base64 and 47 with
  // the prefix.
  Bytes box(kNonceSize + plaintext.size() + kTagSize);
  std::ranges::copy(*nonce, box.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                                      nonce->data()) == 1;
  // An empty value skips this step with len still 0, and its box holds just the nonce and tag.
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx.get(), box.data() + kNonceSize, &len, asBytes(plaintext).data(),
                           static_cast<int>(plaintext.size())) == 1;
  // GCM adds no padding, so the ciphertext is as long as the text. The tag exists only after the
  // final step, so it must be fetched last.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), box.data() + kNonceSize + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           box.data() + kNonceSize + plaintext.size()) == 1;
  if (!ok)
    return fail("seal: cipher failed");
  return std::string(kPrefix) + base64UrlNoPad(box);
}

Result<std::string> SecretBox::open(std::string_view stored) const {
  if (!stored.starts_with(kPrefix))
    return std::string(stored);
  auto box = decodeBase64UrlNoPad(stored.substr(kPrefix.size()));
  if (!box || box->size() < kNonceSize + kTagSize ||
      box->size() > static_cast<std::size_t>(INT_MAX))
    return fail("open sealed value: malformed", ErrorKind::Invalid);
  // The size check above keeps this from wrapping below zero; a 33-byte box gives 5.
  std::size_t textSize = box->size() - kNonceSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag;
  std::copy_n(box->end() - kTagSize, kTagSize, tag.begin());
  // Decryption fills this buffer before the tag is checked, so it stays local: on failure it is
  // wiped and no text reaches the caller.
  SecretString plain{std::string(textSize, '\0')};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), box->data()) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  if (ok && textSize > 0)
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t *>(plain.text.data()), &len,
                           box->data() + kNonceSize, static_cast<int>(textSize)) == 1;
  // Final checks the tag: a changed nonce, ciphertext or tag, or another key,
  // all end here.
  ok = ok && EVP_DecryptFinal_ex(
                 ctx.get(), reinterpret_cast<std::uint8_t *>(plain.text.data()) + len, &tail) == 1;
  if (!ok)
    return fail("open sealed value: authentication failed", ErrorKind::Invalid);
  return std::string(plain.text);
}

// readKey() and createKey() each have three outcomes: an error, a key, or an empty optional. Empty
// from the first means there is no file yet; empty from the second means another process linked
// its key first, so this process drops its own and reads that one.
Result<Key> loadOrCreateKey(const std::string &path) {
  auto wrap = [](Error e) { return fail(std::move(e).wrap("load secret key")); };
  auto existing = readKey(path);
  if (!existing)
    return wrap(std::move(existing.error()));
  if (*existing)
    return **existing;
  auto created = createKey(path);
  if (!created)
    return wrap(std::move(created.error()));
  if (*created)
    return **created;
  // Lost the race to another process: read what it wrote.
  auto raced = readKey(path);
  if (!raced)
    return wrap(std::move(raced.error()));
  // The file existed when the link failed but is gone now. That is reported as an error rather
  // than starting over with another key.
  if (!*raced)
    return wrap(Error(path + ": disappeared while being created"));
  return **raced;
}

} // namespace tamberlo::crypto
