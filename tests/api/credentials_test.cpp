// The credential readers of the native API's guards.
#include "api/guards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::api {
namespace {

// The scheme is matched in any case and must be followed by a space; what remains is then trimmed.
// A wrong scheme and an empty token both give an empty string, so a caller cannot tell them apart.
TEST(Tokens, ExtractBearerToken) {
  struct Case {
    std::string header;
    std::string want;
  };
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

// A cookie with a value comes before the Authorization header, and an empty one counts as absent.
// Only the first header is read: Basic x followed by Bearer b2 gives nothing.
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
    // Added one by one in the listed order, as the cases with repeated names depend on it.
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
  // The same type as our own entry, so only the key, an address, can tell the two apart.
  store::User foreign;
  foreign.Username = "intruder";
  req.setValue(&foreignKey, foreign);
  EXPECT_FALSE(UserFromContext(req));

  store::User user;
  user.Username = "ada";
  user.IsAdmin = true;
  // Stored while the foreign entry is still on the request, so the name read back shows that
  // neither replaces the other.
  setUser(req, user);
  auto got = UserFromContext(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "ada");
  EXPECT_TRUE(got->IsAdmin);
}

} // namespace
} // namespace tamberlo::api
