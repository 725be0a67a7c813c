// Subsonic authentication against a real database: the credential forms,
// their order and every refusal, through the /rest router.
#include "api/guards.h"
#include "common/crypto.h"
#include "common/text.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "system_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

std::string hexOf(std::string_view text, bool upper = false) {
  auto hex = crypto::hexEncode(text);
  if (upper)
    for (auto &c : hex)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string upper(std::string text) {
  for (auto &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::string kAlice(kAlicePassword);
const std::string kRoot(kRootPassword);
const std::string kAliceP = "p=" + queryEscape(kAlice);

struct AuthCase {
  std::string name;
  std::string query;
  bool plaintext;   // the plain-password switch
  std::string user; // who is authenticated; empty when refused
  int code = -1;
  std::string_view message = {};
};

std::vector<AuthCase> authCases() {
  const std::string aliceToken = tokenQuery("alice", kAlice);
  const std::string rootToken = tokenQuery("root", kRoot);
  const std::string md5 = crypto::md5Hex(kAlice + "c19b2d");
  return {
      // The API key alone decides, and comes alone.
      {"api key", "apiKey=alice-key", false, "alice"},
      {"api key with u and p", "apiKey=alice-key&u=root&p=nope", true, "", 43,
       kMsgConflictingCredentials},
      {"api key with its own user's name", "apiKey=alice-key&u=alice", false, "", 43,
       kMsgConflictingCredentials},
      {"api key with a valid token of another user", "apiKey=alice-key&" + rootToken, false, "", 43,
       kMsgConflictingCredentials},
      {"api key with a password alone", "apiKey=alice-key&" + kAliceP, true, "", 43,
       kMsgConflictingCredentials},
      {"api key with a token and salt alone", "apiKey=alice-key&t=" + md5 + "&s=c19b2d", false, "",
       43, kMsgConflictingCredentials},
      {"unknown api key with valid token", "apiKey=guess&" + aliceToken, false, "", 43,
       kMsgConflictingCredentials},
      {"empty u beside an api key is no u", "apiKey=alice-key&u=", false, "alice"},
      {"api key of a user without a Subsonic password", "apiKey=nopw-key", false, "nopw"},
      {"unknown api key", "apiKey=guess", false, "", 44, kMsgInvalidAPIKey},
      {"api key compared exactly", "apiKey=ALICE-KEY", false, "", 44, kMsgInvalidAPIKey},
      {"empty api key falls through to u", "apiKey=&" + aliceToken, false, "alice"},
      // Who is asking.
      {"no credentials", "", false, "", 10, kMsgMissingUser},
      {"token without u", "t=" + md5 + "&s=c19b2d", false, "", 10, kMsgMissingUser},
      {"empty u", "u=&" + kAliceP, true, "", 10, kMsgMissingUser},
      {"unknown user, token", "u=ghost&t=" + md5 + "&s=c19b2d", false, "", 40,
       kMsgWrongCredentials},
      {"unknown user before the switch (off)", "u=ghost&p=x", false, "", 40, kMsgWrongCredentials},
      {"unknown user, switch on", "u=ghost&p=x", true, "", 40, kMsgWrongCredentials},
      {"user name in any letter case", tokenQuery("Alice", kAlice), false, "alice"},
      {"user name in any Unicode form", tokenQuery("AlI\u0307CE", kAlice), false, "alice"},
      // Token form.
      {"token", aliceToken, false, "alice"},
      {"token of an administrator", rootToken, false, "root"},
      {"token with a wrong p ignored", aliceToken + "&p=wrong", true, "alice"},
      {"token in upper case", "u=alice&t=" + upper(md5) + "&s=c19b2d", false, "", 40,
       kMsgWrongCredentials},
      {"token for another salt", "u=alice&t=" + md5 + "&s=c19b2e", false, "", 40,
       kMsgWrongCredentials},
      {"token of another password", tokenQuery("alice", "sesame"), false, "", 40,
       kMsgWrongCredentials},
      {"token too short", "u=alice&t=" + md5.substr(0, 31) + "&s=c19b2d", false, "", 40,
       kMsgWrongCredentials},
      {"token form not taken over a valid p", "u=alice&t=00&s=1&" + kAliceP, true, "", 40,
       kMsgWrongCredentials},
      {"token, no Subsonic password", tokenQuery("nopw", ""), false, "", 41,
       kMsgTokenNotConfigured},
      {"token of an empty Subsonic password", tokenQuery("empty", ""), false, "empty"},
      {"token, stored before sealing", tokenQuery("legacy", "old-plain"), false, "legacy"},
      {"token, stored value does not decrypt", tokenQuery("broken", "x"), false, "", 0,
       kMsgAuthLookupFailed},
      // Neither form.
      {"u and s only", "u=alice&s=c19b2d", true, "", 10, kMsgMissingCredentials},
      {"u and t only", "u=alice&t=" + md5, true, "", 10, kMsgMissingCredentials},
      {"u alone", "u=alice", false, "", 10, kMsgMissingCredentials},
      {"t without s falls to p", "u=alice&t=" + md5 + "&" + kAliceP, true, "alice"},
      // Plain password form.
      {"clear password", "u=alice&" + kAliceP, true, "alice"},
      {"clear password, switch off", "u=alice&" + kAliceP, false, "", 41, kMsgPlaintextDisabled},
      {"enc password, switch off", "u=alice&p=enc:" + hexOf(kAlice), false, "", 41,
       kMsgPlaintextDisabled},
      {"no Subsonic password, switch off", "u=nopw&p=x", false, "", 41, kMsgPlaintextDisabled},
      {"no Subsonic password, switch on", "u=nopw&p=x", true, "", 41, kMsgPasswordNotConfigured},
      {"wrong clear password", "u=alice&p=sesame", true, "", 40, kMsgWrongCredentials},
      {"enc lower-case hex", "u=alice&p=enc:" + hexOf(kAlice), true, "alice"},
      {"enc upper-case hex", "u=alice&p=enc:" + hexOf(kAlice, true), true, "alice"},
      {"enc odd digit count", "u=alice&p=enc:" + hexOf(kAlice).substr(1), true, "", 40,
       kMsgMalformedPassword},
      {"enc non-hex digit", "u=alice&p=enc:7g", true, "", 40, kMsgMalformedPassword},
      {"enc of the wrong password", "u=alice&p=enc:" + hexOf("sesame"), true, "", 40,
       kMsgWrongCredentials},
      {"enc alone is an empty password", "u=alice&p=enc:", true, "", 40, kMsgWrongCredentials},
      {"enc alone matches an empty password", "u=empty&p=enc:", true, "empty"},
      {"prefix is case-sensitive", "u=alice&p=ENC:" + hexOf(kAlice), true, "", 40,
       kMsgWrongCredentials},
      {"clear password beginning with enc: must be encoded", "u=encuser&p=enc:abc", true, "", 40,
       kMsgMalformedPassword},
      {"password beginning with enc:, encoded", "u=encuser&p=enc:" + hexOf("enc:abc"), true,
       "encuser"},
      {"clear password, stored before sealing", "u=legacy&p=old-plain", true, "legacy"},
      {"clear password, stored value does not decrypt", "u=broken&p=x", true, "", 0,
       kMsgAuthLookupFailed},
      {"malformed checked before the stored value", "u=broken&p=enc:0", true, "", 40,
       kMsgMalformedPassword},
  };
}

TEST_F(SystemTest, AuthenticationMatrix) {
  for (const auto &tc : authCases()) {
    SCOPED_TRACE(tc.name + ": " + tc.query);
    const auto &r = tc.plaintext ? *plainOn_ : *plainOff_;
    for (const char *method : {"GET", "POST"}) {
      auto out = outcomeOf(serve(r, method, "/rest/getUser.view", tc.query));
      if (tc.user.empty()) {
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, tc.code);
        EXPECT_EQ(out.message, tc.message);
      } else {
        ASSERT_TRUE(out.ok) << out.code << " " << out.message;
        EXPECT_EQ(out.body["user"].value("username", ""), tc.user);
      }
    }
    // The same decision straight from authenticate, with the whole row.
    http::Request req;
    req.method = "GET";
    req.path = "/rest/ping";
    req.rawQuery = tc.query;
    auto got = authenticate(req, pool(), {.AllowPlaintextPassword = tc.plaintext}, secrets());
    if (tc.user.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (authFailure{tc.code, std::string(tc.message)}));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      auto want = row(tc.user);
      EXPECT_EQ(got->ID, want.ID);
      EXPECT_EQ(got->Username, want.Username);
      EXPECT_EQ(got->IsAdmin, want.IsAdmin);
      EXPECT_EQ(got->SubsonicPassword, want.SubsonicPassword);
    }
  }
}

// A handler that counts its calls and echoes the stored account.
struct Recorder {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::optional<store::User>> seen = std::make_shared<std::optional<store::User>>();

  http::Handler handler() const {
    return [calls = calls, seen = seen](http::Request &req) {
      ++*calls;
      *seen = UserFromContext(req);
      return Handlers{}.ping(req);
    };
  }
};

TEST_F(SystemTest, MiddlewareStoresTheRowForTheHandler) {
  Recorder rec;
  auto handler = Middleware(poolPtr(), {}, secrets())(rec.handler());
  http::Request req;
  req.method = "GET";
  req.path = "/rest/ping";
  req.rawQuery = tokenQuery("root", kRoot);
  EXPECT_TRUE(outcomeOf(handler(req)).ok);
  EXPECT_EQ(*rec.calls, 1);
  ASSERT_TRUE(rec.seen->has_value());
  auto want = row("root");
  EXPECT_EQ((*rec.seen)->ID, want.ID);
  EXPECT_EQ((*rec.seen)->Username, "root");
  EXPECT_TRUE((*rec.seen)->IsAdmin);
  EXPECT_EQ((*rec.seen)->ApiTokenDigest, want.ApiTokenDigest);
  EXPECT_EQ((*rec.seen)->SubsonicPassword, want.SubsonicPassword);
}

TEST_F(SystemTest, MiddlewareStopsRefusedRequests) {
  Recorder rec;
  auto handler = Middleware(poolPtr(), {}, secrets())(rec.handler());
  for (const std::string query : {"", "u=alice&p=x", "apiKey=nope", "u=alice&t=00&s=1"}) {
    http::Request req;
    req.method = "POST";
    req.rawQuery = query;
    EXPECT_FALSE(outcomeOf(handler(req)).ok) << query;
  }
  EXPECT_EQ(*rec.calls, 0);
}

TEST_F(SystemTest, RepeatedWrongCredentialsAreThrottled) {
  accounts::LoginThrottle throttle;
  auto attempt = [&](const std::string &query, const std::string &from) {
    http::Request req;
    req.rawQuery = query;
    req.remoteAddress = from + ":40000";
    storeParams(req);
    return authenticate(req, pool(), {.AllowPlaintextPassword = true}, secrets(), &throttle);
  };
  const std::string right = tokenQuery("alice", kAlice);
  for (int i = 0; i < 10; ++i) {
    const std::string wrong = i % 2 ? tokenQuery("alice", "guess") : "u=alice&p=guess";
    EXPECT_EQ(attempt(wrong, "10.0.0.1").error().code, kErrWrongCredentials);
  }
  // The right token from another address is refused as a wrong one would be.
  const authFailure refused{kErrWrongCredentials, std::string(kMsgWrongCredentials)};
  EXPECT_EQ(attempt(right, "10.0.0.2"), std::unexpected(refused));
  EXPECT_EQ(attempt(tokenQuery("ALICE", kAlice), "10.0.0.2"), std::unexpected(refused));
  EXPECT_EQ(attempt(tokenQuery("ALİCE", kAlice), "10.0.0.2"), std::unexpected(refused));
  // Another user elsewhere is unaffected; API keys are not counted or refused.
  EXPECT_TRUE(attempt(tokenQuery("root", kRoot), "10.0.0.3"));
  EXPECT_TRUE(attempt("apiKey=alice-key", "10.0.0.1"));
  // Refusals that are not wrong credentials do not count.
  accounts::LoginThrottle fresh;
  for (int i = 0; i < 12; ++i) {
    http::Request req;
    req.rawQuery = "u=nopw&p=x";
    req.remoteAddress = "10.0.0.4:1";
    storeParams(req);
    EXPECT_EQ(
        authenticate(req, pool(), {.AllowPlaintextPassword = true}, secrets(), &fresh).error().code,
        kErrCredentialFormUnavailable);
  }
  EXPECT_FALSE(fresh.refusedFor("nopw", "10.0.0.4"));
}

// The /rest router mountCore builds with a login throttle, and ping as a
// client at an address calls it.
class ThrottledRest {
public:
  ThrottledRest(std::shared_ptr<db::DBTX> pool, accounts::Secrets secrets) {
    Handlers handlers{std::move(pool)};
    handlers.throttle = std::make_shared<accounts::LoginThrottle>();
    root_.route(kRestPrefix, [&](http::Router &rest) {
      mountCore(rest, handlers, {.AllowPlaintextPassword = false}, std::move(secrets));
    });
  }
  Outcome ping(const std::string &query, const std::string &from) const {
    http::Request req;
    req.method = "GET";
    req.path = "/rest/ping.view";
    req.target = req.path + "?" + query;
    req.rawQuery = query;
    req.remoteAddress = from + ":40000";
    return outcomeOf(root_.serve(req));
  }

private:
  http::Router root_;
};

// Five members behind one address, each one's client asking with made-up
// credentials what the server is before every login, as one client does,
// everyone mistyping twice before anyone gets in, three times over: no
// right password is refused.
TEST_F(SystemTest, AHouseholdBehindOneAddressIsNeverLockedOut) {
  const std::vector<std::string> members = {"ann", "ben", "cat", "dan", "eve"};
  for (const auto &m : members)
    addAccount({m, m + "-key", false, "pw-" + m});
  const ThrottledRest rest(poolPtr(), secrets());
  const std::string home = "198.51.100.20";
  for (int evening = 0; evening < 3; ++evening)
    for (const std::string typed : {"typo", "tpyo", ""})
      for (const auto &m : members) {
        SCOPED_TRACE(m + " evening " + std::to_string(evening) + " typed " + typed);
        EXPECT_EQ(rest.ping("u=dummy&p=dummy&v=1.16.1&c=probe&f=json", home).code,
                  kErrWrongCredentials);
        auto out = rest.ping(tokenQuery(m, typed.empty() ? "pw-" + m : typed), home);
        if (typed.empty()) {
          EXPECT_TRUE(out.ok) << out.code << " " << out.message;
        } else {
          EXPECT_EQ(out.code, kErrWrongCredentials);
        }
      }
}

// Guessing through the API is still stopped: ten wrong tokens for one name
// lock that name everywhere, a hundred names without an account lock the
// address they came from.
TEST_F(SystemTest, GuessingThroughTheRestApiIsStillStopped) {
  struct Case {
    std::string label;
    std::vector<std::string> guesses; // from 10.0.0.1
    std::string from;                 // where alice then logs in
    bool refused;
  };
  auto guesses = [](int n, auto query) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back(query(std::to_string(i)));
    return out;
  };
  auto wrongToken = [](const std::string &i) { return tokenQuery("alice", "guess" + i); };
  auto madeUpName = [](const std::string &i) { return "u=ghost" + i + "&p=x"; };
  const std::vector<Case> cases = {
      {"ten wrong tokens, elsewhere", guesses(10, wrongToken), "10.0.0.2", true},
      {"nine wrong tokens", guesses(9, wrongToken), "10.0.0.1", false},
      {"a hundred made-up names, same address", guesses(100, madeUpName), "10.0.0.1", true},
      {"a hundred made-up names, elsewhere", guesses(100, madeUpName), "10.0.0.2", false},
      {"ninety-nine made-up names", guesses(99, madeUpName), "10.0.0.1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const ThrottledRest rest(poolPtr(), secrets());
    for (const auto &guess : c.guesses)
      EXPECT_EQ(rest.ping(guess, "10.0.0.1").code, kErrWrongCredentials);
    auto out = rest.ping(tokenQuery("alice", kAlice), c.from);
    EXPECT_EQ(out.ok, !c.refused) << out.code << " " << out.message;
    if (c.refused) {
      EXPECT_EQ(out.message, kMsgWrongCredentials);
    }
  }
}

TEST_F(SystemTest, StoreFailureIsAuthLookupFailedAndHandlerDoesNotRun) {
  auto broken = db::Pool::Create({}, url());
  ASSERT_TRUE(broken) << broken.error().message();
  (*broken)->Close();

  Recorder rec;
  const Handlers browse{*broken};
  http::Router root;
  root.route(kRestPrefix, [&](http::Router &rest) {
    mountCore(rest, browse, {.AllowPlaintextPassword = true}, secrets(),
              [&](http::Router &r) { registerEndpoint(r, "/recorded", rec.handler()); });
  });
  for (const auto &query :
       {std::string("apiKey=alice-key"), tokenQuery("alice", kAlice), "u=alice&" + kAliceP}) {
    for (const char *path : {"/rest/recorded", "/rest/ping.view", "/rest/nothing"}) {
      SCOPED_TRACE(query + " " + path);
      auto out = outcomeOf(serve(root, "GET", path, query + "&f=xml"));
      EXPECT_EQ(out.code, 0);
      EXPECT_EQ(out.message, kMsgAuthLookupFailed);
    }
  }
  EXPECT_EQ(*rec.calls, 0);
}

TEST(SubsonicContext, EntriesOfTheTwoFrontEndsAreSeparate) {
  store::User user;
  user.Username = "alice";

  http::Request native;
  api::setUser(native, user);
  EXPECT_FALSE(UserFromContext(native).has_value());

  http::Request subsonic;
  setUser(subsonic, user);
  EXPECT_FALSE(api::UserFromContext(subsonic).has_value());
  auto got = UserFromContext(subsonic);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Username, "alice");

  EXPECT_FALSE(UserFromContext(http::Request{}).has_value());
}

TEST(DecodePassword, Forms) {
  struct Case {
    std::string p;
    std::optional<std::string> want; // nullopt: malformed
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"sesame", "sesame"},
      {"enc", "enc"},
      {"enc:", ""},
      {"enc:736573616d65", "sesame"},
      {"enc:736573616D65", "sesame"},
      {"enc:00ff", std::string("\0\xff", 2)},
      {"ENC:7365", "ENC:7365"},
      {" enc:7365", " enc:7365"},
      {"enc:736", std::nullopt},
      {"enc:7g", std::nullopt},
      {"enc: 73", std::nullopt},
      {"enc:enc:", std::nullopt},
  };
  for (const auto &tc : cases) {
    auto got = decodePassword(tc.p);
    if (!tc.want) {
      ASSERT_FALSE(got) << tc.p;
      EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
    } else {
      ASSERT_TRUE(got) << tc.p;
      EXPECT_EQ(*got, *tc.want) << tc.p;
    }
  }
}

TEST(StorableName, ValidUTF8WithoutNUL) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"alice", true},
      {"Zoë", true},
      {"\xE2\x82\xAC", true},     // euro sign
      {"\xF0\x9F\x8E\xB5", true}, // musical note
      {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
      {std::string("al\0ce", 5), false},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},             // cut short
      {"\xC0\xAF", false},         // overlong "/"
      {"\xE0\x80\xAF", false},     // overlong "/"
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false}, // past U+10FFFF
      {"\xF0\x8F\xBF\xBF", false}, // overlong
      {"a\xE2\x82", false},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(text::storable(tc.text), tc.want) << queryEscape(tc.text);
}

} // namespace
} // namespace tamberlo::subsonic::testing
