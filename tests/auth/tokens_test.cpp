/*
 * Checks the helpers around session tokens and passwords: the shape and digest of tokens, finding
 * a token in a request, attaching a user to a request, and matching a password with a stored hash.
 * The table-driven tests pair inputs with wanted results, and in both extraction tests an empty
 * string means that no token was found. The tests share no state, so their order does not matter.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::auth {
namespace {

// Looks for a character outside the unpadded base64url alphabet. An empty string passes, while
// '=', '+' and '/' fail.
bool urlSafe(std::string_view text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

TEST(Tokens, RandomTokenLengthsAndAlphabet) {
  // Without padding, n bytes need 4n/3 characters rounded up: 18 bytes give exactly 24, and 32
  // bytes give 42.67, so 43.
  for (auto [bytes, chars] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 2}, {18, 24}, {32, 43}}) {
    auto token = randomToken(bytes);
    // An assertion, because the checks below dereference the result.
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
  // Equal text must give an equal digest, so no salt may enter; a change of letter case alone must
  // change it.
  EXPECT_EQ(HashSessionToken("tok"), HashSessionToken("tok"));
  EXPECT_NE(HashSessionToken("tok"), HashSessionToken("Tok"));
}

TEST(Tokens, ExtractBearerToken) {
  struct Case {
    std::string header;
    std::string want;
  };
  // The scheme matches in any letter case but must open the header and be followed by a space.
  // Trimming touches the ends only, so the blank inside "a b" stays.
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"bEaReR AbC", "AbC"},             // the token keeps its case
      {"Bearer    abc  ", "abc"},        // blanks around the token go
      {"Bearer \tabc\r\n", "abc"},       // so does other white space
      {"Bearer \u00a0abc\u3000", "abc"}, // Unicode white space too
      {"Bearer a b", "a b"},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearer    ", ""},
      {"Bearer\tabc", ""}, // a tab is not the separator
      {"Bearerabc", ""},
      {"Basic abc", ""},
      {"Token abc", ""},
      {" Bearer abc", ""},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(extractBearerToken(c.header), c.want) << '"' << c.header << '"';
}

TEST(Tokens, SessionTokenFromRequest) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"cookie", {{"Cookie", "tamberlo_session=c1"}}, "c1"},
      {"bearer", {{"Authorization", "Bearer b1"}}, "b1"},
      {"cookie beats bearer",
       {{"Authorization", "Bearer b1"}, {"Cookie", "tamberlo_session=c1"}},
       "c1"},
      {"empty cookie falls through",
       {{"Cookie", "tamberlo_session="}, {"Authorization", "Bearer b1"}},
       "b1"},
      {"first cookie of the name counts",
       {{"Cookie", "other=x; tamberlo_session=c1; tamberlo_session=c2"}},
       "c1"},
      {"first Authorization header counts",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer b2"}},
       ""},
      {"other cookies only", {{"Cookie", "session=c1"}}, ""},
      {"bearer scheme alone", {{"Authorization", "Bearer "}}, ""},
  };
  for (const auto &c : cases) {
    http::Request req;
    // Insertion order matters: in the case with two Authorization headers, "Basic x" comes first
    // and hides the bearer token behind it.
    for (const auto &[k, v] : c.headers)
      req.headers.add(k, v);
    EXPECT_EQ(sessionTokenFromRequest(req), c.want) << c.name;
  }
}

TEST(Tokens, UserTravelsOnlyUnderThePackageKey) {
  http::Request req;
  EXPECT_FALSE(UserFromContext(req));

  // Another package's entry holding a user is not ours.
  static const int foreignKey = 1;
  dbq::User foreign;
  foreign.Username = "intruder";
  // The value has the right type but sits under another key, so a lookup by type alone would
  // wrongly find it.
  req.setValue(&foreignKey, foreign);
  EXPECT_FALSE(UserFromContext(req));

  dbq::User user;
  user.Username = "ada";
  user.IsAdmin = true;
  // The foreign entry is still in the request, so the checks below also show that it does not
  // shadow this one.
  setUser(req, user);
  auto got = UserFromContext(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "ada");
  EXPECT_TRUE(got->IsAdmin);
}

TEST(Passwords, VerifyPassword) {
  // Cost 4 is the lowest bcrypt allows, which keeps the test quick.
  auto hash = crypto::bcryptHash("s3cret", 4);
  ASSERT_TRUE(hash) << hash.error().message();
  struct Case {
    std::string hash, plain;
    bool want;
  };
  // Equal strings are not enough: "s3cret" stored as plain text must not match itself, nor may two
  // empty strings.
  const std::vector<Case> cases = {
      {*hash, "s3cret", true}, {*hash, "s3cre", false},
      {*hash, "", false},      {"s3cret", "s3cret", false}, // a stored value that is no bcrypt hash
      {"", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(VerifyPassword(c.hash, c.plain), c.want) << c.hash << " / " << c.plain;
}

} // namespace
} // namespace tamberlo::auth
