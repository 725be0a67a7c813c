#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::accounts {
namespace {

bool urlSafe(std::string_view text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

TEST(Tokens, RandomTokenLengthsAndAlphabet) {
  for (auto [bytes, chars] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 2}, {18, 24}, {32, 43}}) {
    auto token = randomToken(bytes);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->size(), chars) << bytes;
    EXPECT_TRUE(urlSafe(*token)) << *token;
  }
}

TEST(Tokens, MintedSessionTokensAreFreshAndWellFormed) {
  auto a = MintSessionToken();
  auto b = MintSessionToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_TRUE(urlSafe(*a)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Tokens, HashIsSha256OfTheTokenText) {
  // The digest covers the characters, not the decoded bytes.
  EXPECT_EQ(crypto::hexEncode(HashSessionToken("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashSessionToken("tok"), HashSessionToken("tok"));
  EXPECT_NE(HashSessionToken("tok"), HashSessionToken("Tok"));
}

TEST(Passwords, VerifyPassword) {
  auto hash = crypto::bcryptHash("s3cret", 4);
  ASSERT_TRUE(hash) << hash.error().message();
  struct Case {
    std::string hash, plain;
    bool want;
  };
  const std::vector<Case> cases = {
      {*hash, "s3cret", true}, {*hash, "s3cre", false},
      {*hash, "", false},      {"s3cret", "s3cret", false}, // a stored value that is no bcrypt hash
      {"", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(VerifyPassword(c.hash, c.plain), c.want) << c.hash << " / " << c.plain;
}

} // namespace
} // namespace tamberlo::accounts
