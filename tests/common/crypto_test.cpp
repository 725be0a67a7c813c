/*
 * Pins down the crypto helpers: digests and encodings against known vectors, bcrypt hashing and
 * verifying, sealing of short secrets, and the key file that supplies the sealing key. Most tests
 * walk a table of inputs and wanted results; the sealing tests use fixed keys from a small
 * generator, and the key file tests work in a temporary folder of their own. The parts build on
 * each other: sealed values are taken apart with the base64url decoder, and a key loaded twice
 * from disk must open what it sealed.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace tamberlo::crypto {
namespace {

namespace fs = std::filesystem;

// Copies the text byte for byte, NUL bytes included, so a test can give the same data to the text
// and the byte overloads.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(bytesOf("abc")), sha256Hex("abc"));
  auto raw = sha256("abc");
  // Ties the raw digest to the hex form above, which starts with ba and ends with ad.
  EXPECT_EQ(raw.front(), 0xba);
  EXPECT_EQ(raw.back(), 0xad);

  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The Subsonic token: MD5 of the password followed by the salt.
  EXPECT_EQ(md5Hex(std::string("sesame") + "c19b2d"), "26719a1196d2a940705a59634eb18eab");

  // RFC 4231, test case 2.
  EXPECT_EQ(hexEncode(ByteView(hmacSha256(bytesOf("Jefe"), "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64Url, KnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  // The lengths cover each remainder modulo 3: one leftover byte gives two characters, two give
  // three, none gives four. The bytes fb ff split into the six-bit values 62, 63 and 60, which are
  // '-', '_' and '8'. The zero bytes need an explicit length, or the string would end at the first
  // one.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"}, // "+/8=" in the standard alphabet
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(base64UrlNoPad(tc.bytes), tc.text);
    EXPECT_EQ(base64UrlNoPad(bytesOf(tc.bytes)), tc.text);
    auto back = decodeBase64UrlNoPad(tc.text);
    ASSERT_TRUE(back) << tc.text;
    EXPECT_EQ(*back, bytesOf(tc.bytes));
  }
  // Token lengths: ceil(4n/3).
  EXPECT_EQ(base64UrlNoPad(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(base64UrlNoPad(std::string(18, 'x')).size(), 24u);
}

TEST(Base64Url, RejectsForeignText) {
  // The decoder is strict: it refuses padding, the '+' and '/' of the standard alphabet, and white
  // space, even a trailing newline. "Z" and "Zm9vY" leave one character over, whose six bits
  // cannot fill a byte.
  for (std::string text : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm9v+", "Zm9v/", "Zm 9v", "Zm9v\n", "*"})
    EXPECT_FALSE(decodeBase64UrlNoPad(text)) << text;
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(hexEncode("sesame"), "736573616d65");
  EXPECT_EQ(hexEncode(""), "");
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  // Both letter cases decode, and empty text is a valid empty value, not a failure. "abc" fails
  // for its odd length; "zz", "0x10" and " a" have even lengths and fail for their characters.
  const std::vector<Case> cases = {
      {"", Bytes{}},
      {"00abff10", Bytes{0x00, 0xab, 0xff, 0x10}},
      {"00ABFF10", Bytes{0x00, 0xab, 0xff, 0x10}},
      {"aB", Bytes{0xab}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0x10", std::nullopt},
      {" a", std::nullopt},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(hexDecode(tc.text), tc.want) << tc.text;
}

TEST(ConstantTimeEquals, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "a" and "ab" appear in both orders, so a comparison that stops at the end of the shorter value
  // would be caught.
  const std::vector<Case> cases = {
      {"", "", true},        {"a", "a", true},      {"abc", "abc", true},
      {"a", "b", false},     {"a", "ab", false},    {"ab", "a", false},
      {"abc", "abd", false}, {"Abc", "abc", false}, {"", "a", false},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(constantTimeEquals(tc.a, tc.b), tc.equal) << tc.a << " vs " << tc.b;
    EXPECT_EQ(constantTimeEquals(bytesOf(tc.a), bytesOf(tc.b)), tc.equal);
  }
}

TEST(RandomBytes, SizesAndFreshness) {
  // Zero bytes is a valid request that succeeds with an empty result.
  for (std::size_t n : {0u, 1u, 32u, 1000u}) {
    auto got = randomBytes(n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), n);
  }
  // The set drops duplicates, so its size reaches 16 only if no two draws were equal.
  std::set<Bytes> seen;
  for (int i = 0; i < 16; ++i)
    seen.insert(*randomBytes(32));
  EXPECT_EQ(seen.size(), 16u);
}

TEST(Bcrypt, RoundTrip) {
  auto hash = bcryptHash("correct horse", 4);
  ASSERT_TRUE(hash) << hash.error().message();
  // The cost is written with two digits. The 60 characters are 7 of prefix, 22 of salt and 31 of
  // digest.
  EXPECT_TRUE(hash->starts_with("$2b$04$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(bcryptVerify(*hash, "correct horse"));
  for (std::string wrong : {"correct hors", "correct horse ", "Correct horse", ""})
    EXPECT_FALSE(bcryptVerify(*hash, wrong)) << wrong;

  // A fresh salt every time.
  auto again = bcryptHash("correct horse", 4);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);

  // Without a cost argument the default is 10, which means 2^10 rounds instead of 2^4, so this
  // part is 64 times the work.
  auto standard = bcryptHash("sesame");
  ASSERT_TRUE(standard);
  EXPECT_TRUE(standard->starts_with("$2b$10$")) << *standard;
  EXPECT_TRUE(bcryptVerify(*standard, "sesame"));
}

TEST(Bcrypt, KnownHashes) {
  struct Case {
    std::string hash, password;
  };
  // The 2y and 2b rows repeat the salt and digest of the first 2a row: all three prefixes must
  // verify alike.
  const std::vector<Case> cases = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      // Only the first 72 bytes count.
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
       "chars after 72 are ignored"},
  };
  for (const auto &tc : cases) {
    EXPECT_TRUE(bcryptVerify(tc.hash, tc.password)) << tc.hash;
    // The extra letter goes in front on purpose. Added at the end of the last, overlong password
    // it would fall beyond byte 72 and the hash would still match.
    EXPECT_FALSE(bcryptVerify(tc.hash, "x" + tc.password)) << tc.hash;
  }
}

TEST(Bcrypt, NoMatchForAnythingElse) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Besides cut and extended hashes, this holds a cost of 99, above bcrypt's limit of 31, and the
  // variant letter x, which is refused although the rest equals a good hash.
  const std::vector<std::string> hashes = {
      "",
      "U*U",
      "$2b$",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.",
      good.substr(0, 59),
      good + "x",
      "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      // Other crypt schemes of the same password are not bcrypt.
      "$1$abcdefgh$MgWcALXH6GdKt4lgu3JCA/",
      "$6$abcdefgh$NOHHDcgukJUKILPyP0piFtQ99qnEzQLL.JBvq/"
      "QdI6zXZR1OtGI1h1CA5KxdrbZpVhBu2fYkMmGaH7hoPGFGR/",
  };
  for (const auto &hash : hashes)
    EXPECT_FALSE(bcryptVerify(hash, "U*U")) << hash;
  // A NUL byte would cut the password short in the C interface.
  EXPECT_FALSE(bcryptVerify(good, std::string("U*U\0tail", 8)));
}

TEST(Bcrypt, Refusals) {
  auto at72 = bcryptHash(std::string(72, 'a'), 4);
  ASSERT_TRUE(at72) << at72.error().message();
  EXPECT_TRUE(bcryptVerify(*at72, std::string(72, 'a')));

  // Hashing refuses what verifying tolerates: a 73-byte password is an error here, while the known
  // hashes above show bcryptVerify ignoring bytes after the 72nd.
  auto at73 = bcryptHash(std::string(73, 'a'), 4);
  ASSERT_FALSE(at73);
  EXPECT_EQ(at73.error().message(), "password length exceeds 72 bytes");
  EXPECT_TRUE(at73.error().is(ErrorKind::Invalid));
  // Bytes, not characters: 37 two-byte letters are 74 bytes.
  EXPECT_FALSE(bcryptHash(std::string(37 * 2, '\xc3'), 4));

  EXPECT_FALSE(bcryptHash(std::string("a\0b", 3), 4));
  // Costs 3 and 32 lie just outside the accepted range of 4 to 31.
  EXPECT_FALSE(bcryptHash("pw", 3));
  EXPECT_FALSE(bcryptHash("pw", 32));
}

// Fills the key with consecutive bytes starting at the seed, so seed 1 gives 1, 2, 3 and so on.
// The same seed gives the same key, and different seeds differ in every byte.
Key testKey(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

TEST(SecretBox, RoundTrip) {
  SecretBox box(testKey(1));
  // The text that itself starts with "v1:" must be sealed like any other and come back whole, not
  // be taken for an already sealed value.
  for (std::string plain :
       {std::string(), std::string("sesame"), std::string("p\u00e4ss \U0001F3B5"),
        std::string("v1:looks sealed"), std::string(1000, 'z'), std::string("nul\0byte", 8)}) {
    auto sealed = box.seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // For "sesame" the size check below works out as 12 + 6 + 16 = 34 bytes, which take 46
    // characters, plus 3 for the prefix: 49.
    EXPECT_TRUE(sealed->starts_with("v1:")) << *sealed;
    // nonce + ciphertext + tag, unpadded base64.
    EXPECT_EQ(sealed->size(), 3 + (4 * (12 + plain.size() + 16) + 2) / 3);
    // An empty string is found in any text at position 0, so the check would fail for it.
    if (plain.size() > 3) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = box.open(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBox, FreshNonceEverySeal) {
  SecretBox box(testKey(1));
  std::set<Bytes> nonces;
  for (int i = 0; i < 8; ++i) {
    auto sealed = box.seal("sesame");
    ASSERT_TRUE(sealed);
    // The three characters of "v1:" are not base64url data and must be cut off before decoding.
    auto raw = decodeBase64UrlNoPad(sealed->substr(3));
    ASSERT_TRUE(raw);
    // The nonce is the first 12 bytes of the decoded value.
    nonces.insert(Bytes(raw->begin(), raw->begin() + 12));
  }
  EXPECT_EQ(nonces.size(), 8u);
}

TEST(SecretBox, LegacyPlainTextReadAsIs) {
  SecretBox box(testKey(1));
  // Only an exact "v1:" at the very start marks a sealed value. Anything else, such as a capital
  // V, a leading blank or "v1" without the colon, is returned unchanged as a success.
  for (std::string stored : {"", "sesame", "v1", "V1:abc", " v1:abc", "v2:abc"}) {
    auto opened = box.open(stored);
    ASSERT_TRUE(opened) << stored;
    EXPECT_EQ(*opened, stored);
  }
}

TEST(SecretBox, TamperedOrForeignValuesFail) {
  SecretBox box(testKey(1));
  auto sealed = box.seal("sesame");
  ASSERT_TRUE(sealed);
  // Decoded once so the cases below can alter single bytes: 12 of nonce, 6 of ciphertext and 16 of
  // tag, 34 in all.
  auto raw = *decodeBase64UrlNoPad(sealed->substr(3));

  std::vector<std::string> bad;
  // One flipped bit anywhere: nonce, ciphertext, tag.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto changed = raw;
    changed[i] ^= 0x01;
    bad.push_back("v1:" + base64UrlNoPad(changed));
  }
  bad.push_back("v1:" + base64UrlNoPad(Bytes(raw.begin(), raw.end() - 1)));    // tag cut
  // Nonce and tag alone take 28 bytes, so 27 is one short of the smallest possible value.
  bad.push_back("v1:" + base64UrlNoPad(Bytes(raw.begin(), raw.begin() + 27))); // too short
  // With the prefix present there is no fallback to plain text: a missing or undecodable remainder
  // is an error.
  bad.push_back("v1:");
  bad.push_back("v1:!!!!");
  // The added character is valid base64url: 47 characters decode to 35 bytes instead of 34, so the
  // refusal has to come from opening the box, not from decoding.
  bad.push_back(*sealed + "A");
  for (const auto &value : bad) {
    auto opened = box.open(value);
    ASSERT_FALSE(opened) << value;
    // The error must not give away the sealed text.
    EXPECT_EQ(opened.error().message().find("sesame"), std::string::npos);
  }

  // Another key cannot open it.
  EXPECT_FALSE(SecretBox(testKey(2)).open(*sealed));
}

// Gives each test a new, empty folder and removes it afterwards, so key files from one test cannot
// be picked up by another.
class KeyFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the real
    // name is in pattern only after the call.
    std::string pattern = (fs::path(::testing::TempDir()) / "tamberlo-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static unsigned modeOf(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would show
    // up as a wrong mode. If stat fails, the zeroed struct makes the result 0.
    return st.st_mode & 07777;
  }
  static std::string contentOf(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(KeyFileTest, CreatedPrivateThenReused) {
  // Neither "state" nor "tamberlo" exists yet, so the call has to create both folders as well as
  // the file.
  auto path = dir_ / "state" / "tamberlo" / "secret.key";
  auto first = loadOrCreateKey(path.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(dir_ / "state"), 0700u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // The file holds the raw key bytes, with no encoding or trailing newline.
  EXPECT_EQ(contentOf(path), std::string(first->begin(), first->end()));
  EXPECT_NE(*first, Key{});
  // Nothing else left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  auto second = loadOrCreateKey(path.string());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);

  // A value sealed under the first load opens under the second.
  auto sealed = SecretBox(*first).seal("sesame");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(SecretBox(*second).open(*sealed).value_or(""), "sesame");
}

TEST_F(KeyFileTest, ExistingFolderKeepsItsMode) {
  // Sets mode 0750, wider than the 0700 given to folders the call creates itself. It must leave
  // this folder alone and still make the file 0600.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto key = loadOrCreateKey((dir_ / "secret.key").string());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(modeOf(dir_), 0750u);
  EXPECT_EQ(modeOf(dir_ / "secret.key"), 0600u);
}

TEST_F(KeyFileTest, ConcurrentCallersAgree) {
  for (int round = 0; round < 5; ++round) {
    // A new folder name each round, so the threads race to create the folder as well as the file.
    auto path = (dir_ / ("race" + std::to_string(round)) / "secret.key").string();
    // Sized before the threads start: each thread writes its own slot, so no lock is needed and
    // the references stay valid.
    std::vector<Result<Key>> results(8);
    std::vector<std::thread> threads;
    for (auto &slot : results)
      threads.emplace_back([&slot, &path] { slot = loadOrCreateKey(path); });
    // The results may be read only after every thread has finished.
    for (auto &t : threads)
      t.join();
    for (const auto &r : results) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *results.front());
    }
    EXPECT_EQ(fs::file_size(path), 32u);
  }
}

TEST_F(KeyFileTest, UnusableFilesFail) {
  struct Case {
    std::string name;
    std::string content;
    std::string reason; // after "load secret key: <path>"
  };
  const std::vector<Case> cases = {
      {"empty", "", ": holds 0 bytes, want 32"},
      {"short", std::string(31, 'k'), ": holds 31 bytes, want 32"},
      {"long", std::string(33, 'k'), ": holds 33 bytes, want 32"},
  };
  for (const auto &tc : cases) {
    auto path = (dir_ / tc.name).string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the key is loaded.
    std::ofstream(path, std::ios::binary) << tc.content;
    auto key = loadOrCreateKey(path);
    ASSERT_FALSE(key) << tc.name;
    EXPECT_EQ(key.error().message(), "load secret key: " + path + tc.reason);
    EXPECT_EQ(contentOf(path), tc.content) << "the file is never replaced";
  }

  // A folder in place of the file is reported by the read step, whereas a plain file used as a
  // parent folder, further down, already fails at the open step.
  auto folder = dir_ / "folder.key";
  fs::create_directory(folder);
  auto key = loadOrCreateKey(folder.string());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "load secret key: read " + folder.string() + ": is a directory");

  auto file = dir_ / "plain";
  std::ofstream(file) << "x";
  key = loadOrCreateKey((file / "secret.key").string());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "load secret key: open " + (file / "secret.key").string() + ": not a directory");
}

} // namespace
} // namespace tamberlo::crypto
