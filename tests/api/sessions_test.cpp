// Login, logout, the current user and the route table, through the mounted
// router over a real database.
#include "testing.h"

#include "accounts/accounts.h"

#include <regex>

namespace tamberlo::api::testing {
namespace {

class SessionTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (!HasFatalFailure())
      ada_ = createUser("ada", "correct horse");
  }

  http::Response login(std::string body, Headers headers = {}, bool tls = false) {
    return serve("POST", "/api/auth/login", headers, std::move(body), tls);
  }

  // The token of a successful login answer.
  std::string tokenOf(const http::Response &res) {
    return parse(res).value("token", std::string());
  }

  store::User ada_;
};

TEST_F(SessionTest, LoginIssuesASession) {
  auto res = login(R"({"username":"ada","password":"correct horse"})", {{"User-Agent", "ua/1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.values("Content-Type"), std::vector<std::string_view>{"application/json"});
  const std::regex shape("\\{\"token\":\"([A-Za-z0-9_-]{43})\",\"user\":\\{\"id\":\"" +
                         ada_.ID.toString() +
                         "\",\"username\":\"ada\",\"is_admin\":false,\"can_stream\":true,"
                         "\"can_download\":true,\"can_change_password\":true,"
                         "\"can_scrobble\":true,\"created_at\":\"" +
                         rfc3339(ada_.CreatedAt) + "\"\\}\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(res.body, m, shape)) << res.body;
  const std::string token = m[1];
  EXPECT_EQ(res.headers.values("Set-Cookie"),
            std::vector<std::string_view>{"tamberlo_session=" + token +
                                          "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"});

  auto session = q().sessions.byTokenHash({}, accounts::HashSessionToken(token));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->UserID, ada_.ID);
  EXPECT_EQ(session->UserAgent, "ua/1");

  auto me = serve("GET", "/api/me", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(parse(me)["username"], "ada");
  EXPECT_TRUE(logs().empty());
}

TEST_F(SessionTest, LoginOverTLSMarksTheCookieSecure) {
  auto res = login(R"({"username":"ada","password":"correct horse"})", {}, true);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Set-Cookie"),
            "tamberlo_session=" + tokenOf(res) +
                "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(SessionTest, EveryLoginAddsASession) {
  const std::string body = R"({"username":"ada","password":"correct horse"})";
  auto first = tokenOf(login(body));
  auto second = tokenOf(login(body));
  EXPECT_NE(first, second);
  for (const auto &token : {first, second}) {
    EXPECT_TRUE(sessionExists(token));
    EXPECT_EQ(serve("GET", "/api/me", {{"Cookie", "tamberlo_session=" + token}}).status, 200);
  }
  // A session row without a user agent header stores the empty text.
  auto session = q().sessions.byTokenHash({}, accounts::HashSessionToken(first));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->UserAgent, "");
}

// A User-Agent of bytes that are not text (servers pass header bytes above
// 0x7F on) is kept up to its first such byte; the login never fails on it.
TEST_F(SessionTest, AnAgentThatIsNotTextIsKeptUpToItsFirstBadByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xE9 player", "caf"},
      {"Player/\xC3\xA9 \xFF", "Player/\xC3\xA9 "},
      {"\xED\xA0\x80", ""},
      {std::string("ua\0x", 4), "ua"},
  };
  for (const auto &[agent, kept] : cases) {
    SCOPED_TRACE(kept);
    clearLogs();
    auto res = login(R"({"username":"ada","password":"correct horse"})", {{"User-Agent", agent}});
    ASSERT_EQ(res.status, 200) << res.body;
    auto session = q().sessions.byTokenHash({}, accounts::HashSessionToken(tokenOf(res)));
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->UserAgent, kept);
    EXPECT_TRUE(logs().empty());
  }
}

TEST_F(SessionTest, UnknownNameAndWrongPasswordLookAlike) {
  auto unknown = login(R"({"username":"nobody","password":"correct horse"})");
  auto wrong = login(R"({"username":"ada","password":"wrong horse"})");
  expectError(unknown, 401, "invalid_credentials", "invalid username or password");
  EXPECT_EQ(unknown.status, wrong.status);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(unknown.headers.all(), wrong.headers.all());
  EXPECT_FALSE(unknown.headers.has("Set-Cookie"));
  EXPECT_TRUE(logs().empty());
}

TEST_F(SessionTest, LoginAnswers) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message; // "" for a successful login
  };
  const std::string ok = R"({"username":"ada","password":"correct horse"})";
  const std::string invalidBody = "invalid JSON body";
  const std::string required = "username and password required";
  const std::string badCreds = "invalid username or password";
  // Exactly the size limit still decodes; one byte more does not.
  std::string atLimit = ok;
  atLimit.insert(1, "\"pad\":\"\",");
  atLimit.insert(8, std::string(kMaxLoginBody - atLimit.size(), 'x'));
  ASSERT_EQ(atLimit.size(), kMaxLoginBody);
  std::string overLimit = atLimit;
  overLimit.insert(8, "x");

  const std::vector<Case> cases = {
      {"plain", ok, 200, ""},
      {"extra keys", R"({"username":"ada","password":"correct horse","remember":true})", 200, ""},
      {"capitalised keys", R"({"USERNAME":"ada","Password":"correct horse"})", 200, ""},
      {"trailing data", ok + "{\"username\":\"eve\"} and more", 200, ""},
      {"body at the size limit", atLimit, 200, ""},
      {"body over the size limit", overLimit, 400, invalidBody},
      {"empty body", "", 400, invalidBody},
      {"malformed", "{\"username\":", 400, invalidBody},
      {"not an object", "[\"ada\",\"correct horse\"]", 400, invalidBody},
      {"number for the password", R"({"username":"ada","password":12})", 400, invalidBody},
      {"deep nesting", "{\"x\":" + std::string(50000, '[') + "}", 400, invalidBody},
      {"null", "null", 400, required},
      {"no keys", "{}", 400, required},
      {"no password", R"({"username":"ada"})", 400, required},
      {"empty username", R"({"username":"","password":"correct horse"})", 400, required},
      {"null password", R"({"username":"ada","password":null})", 400, required},
      {"names are not trimmed", R"({"username":" ada","password":"correct horse"})", 401, badCreds},
      {"passwords are not trimmed", R"({"username":"ada","password":"correct horse "})", 401,
       badCreds},
      {"names match in any letter case", R"({"username":"ADA","password":"correct horse"})", 200,
       ""},
      {"invalid UTF-8 in the name", "{\"username\":\"ada\xFF\",\"password\":\"x\"}", 401, badCreds},
      // A NUL byte cannot name an account; it is refused like any unknown name.
      {"NUL in the name", R"({"username":"ada\u0000x","password":"correct horse"})", 401, badCreds},
      {"NUL in the password", R"({"username":"ada","password":"correct horse\u0000"})", 401,
       badCreds},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto res = login(c.body);
    if (c.status == 200) {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(parse(res)["user"]["username"], "ada");
      continue;
    }
    const char *code = c.status == 400 ? "bad_request" : "invalid_credentials";
    expectError(res, c.status, code, c.message);
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
  }
  EXPECT_TRUE(logs().empty());
}

// Ten wrong passwords for one name lock that name, whatever its letter case
// and address, until the window ends; other names from other addresses go on.
TEST_F(SessionTest, RepeatedFailuresThrottleTheName) {
  createUser("bob", "bob-password");
  remoteAddress_ = "10.0.0.9:5000";
  for (int i = 0; i < 10; ++i)
    expectError(login(R"({"username":"ada","password":"wrong horse"})"), 401, "invalid_credentials",
                "invalid username or password");

  for (const std::string address : {"10.0.0.9:5001", "10.0.0.2:5000"}) {
    SCOPED_TRACE(address);
    remoteAddress_ = address;
    auto refused = login(R"({"username":"Ada","password":"correct horse"})");
    expectError(refused, 429, "too_many_requests", "too many failed logins; try again later");
    EXPECT_FALSE(refused.headers.has("Set-Cookie"));
    const auto retry = std::stoi(std::string(refused.headers.get("Retry-After").value_or("0")));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 300); // the default window
  }

  remoteAddress_ = "10.0.0.1:5000";
  auto other = login(R"({"username":"bob","password":"bob-password"})");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(logs().empty()); // refusals are answers, not failures
}

// Every spelling of a name signs in to its one account, and the throttle
// counts them all as that name.
TEST_F(SessionTest, EverySpellingOfANameIsOneName) {
  createUser("Zoë", "zoe-password");
  for (const char *spelling : {"ZOË", "zoe\u0308", "ZOE\u0308"}) {
    SCOPED_TRACE(spelling);
    auto res =
        login(std::string(R"({"username":")") + spelling + R"(","password":"zoe-password"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(parse(res)["user"]["username"], "Zoë");
  }
  remoteAddress_ = "10.0.0.9:5000";
  for (int i = 0; i < 10; ++i)
    expectError(login(std::string(R"({"username":")") + (i % 2 ? "ZOË" : "zoe\u0308") +
                      R"(","password":"wrong"})"),
                401, "invalid_credentials", "invalid username or password");
  remoteAddress_ = "10.0.0.2:5000";
  expectError(login(R"({"username":"zoë","password":"zoe-password"})"), 429, "too_many_requests",
              "too many failed logins; try again later");
}

TEST_F(SessionTest, AStoredValueThatIsNoHashRefusesLogin) {
  exec("UPDATE users SET password_hash = 'correct horse' WHERE username = 'ada'");
  expectError(login(R"({"username":"ada","password":"correct horse"})"), 401, "invalid_credentials",
              "invalid username or password");
}

TEST_F(SessionTest, LoginFailures) {
  struct Case {
    std::string statement;
    std::string body;
    int status;
    std::string message;
    std::string log;
  };
  const std::string ok = R"({"username":"ada","password":"correct horse"})";
  const std::vector<Case> cases = {
      {"UserByFoldedName", ok, 500, "lookup failed", "api: user lookup failed"},
      {"InsertSession", ok, 500, "insert failed", "api: insert session failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    faulty_->clearFailures();
    if (!c.statement.empty())
      faulty_->failStatement(c.statement);
    clearLogs();
    auto res = login(c.body);
    expectError(res, c.status, "server_error", c.message);
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, c.log);
    EXPECT_FALSE(records[0].err.empty());
  }
}

TEST_F(SessionTest, LogoutEndsTheSession) {
  for (const std::string scheme : {"Bearer", "bearer", "BEARER"}) {
    SCOPED_TRACE(scheme);
    const std::string token = startSession(ada_);
    const Headers auth = {{"Authorization", scheme + " " + token}};
    auto res = serve("POST", "/api/auth/logout", auth);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.headers.has("Content-Type"));
    EXPECT_EQ(res.headers.values("Set-Cookie"),
              std::vector<std::string_view>{
                  "tamberlo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"});
    EXPECT_FALSE(sessionExists(token));
    expectPlain(serve("GET", "/api/me", auth), 401, "unauthenticated\n");
  }
  // The cookie's session is the one that ends, not the bearer's.
  const std::string viaCookie = startSession(ada_);
  EXPECT_EQ(serve("POST", "/api/auth/logout",
                  {{"Cookie", "tamberlo_session=" + viaCookie},
                   {"Authorization", "Bearer " + token_},
                   {"X-Requested-With", "tamberlo"}})
                .status,
            204);
  EXPECT_FALSE(sessionExists(viaCookie));
  EXPECT_TRUE(sessionExists(token_));
}

TEST_F(SessionTest, LogoutWithoutASessionIsStoppedByTheGuard) {
  for (const Headers &headers : {Headers{}, Headers{{"Authorization", "Bearer stale"}}}) {
    auto res = serve("POST", "/api/auth/logout", headers);
    expectPlain(res, 401, "unauthenticated\n");
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
  }
}

TEST_F(SessionTest, LogoutDeleteFailureStillClears) {
  faulty_->failStatement("DeleteSessionByTokenHash");
  auto res = serve("POST", "/api/auth/logout", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.headers.get("Set-Cookie"),
            "tamberlo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  auto records = logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "api: delete session failed");
}

TEST_F(SessionTest, Me) {
  auto root = createUser("root <&>", "pw", true);
  const std::string token = startSession(root);
  auto res = serve("GET", "/api/me", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"id\":\"" + root.ID.toString() +
                          "\",\"username\":\"root \\u003c\\u0026\\u003e\",\"is_admin\":true,"
                          "\"can_stream\":true,\"can_download\":true,\"can_change_password\":true,"
                          "\"can_scrobble\":true,\"created_at\":\"" +
                          rfc3339(root.CreatedAt) + "\"}\n");
}

TEST_F(SessionTest, MeWithoutAUserInTheRequest) {
  Handlers h{faulty_, nullptr};
  auto buffer = std::make_shared<std::vector<std::string>>();
  h.logger = std::make_shared<const logging::Logger>(
      [buffer](std::string_view line) { buffer->emplace_back(line); }, logging::Level::Debug,
      logging::Format::JSON);
  http::Request req;
  expectError(h.me(req), 500, "server_error", "missing auth context");
  ASSERT_EQ(buffer->size(), 1u);
  auto record = nlohmann::json::parse(buffer->front());
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["msg"], "api: /me reached without authenticated user");
  EXPECT_FALSE(record.contains("err"));
}

TEST_F(SessionTest, GuardInFrontOfTheRoutes) {
  const std::string stale = startSession(ada_);
  ASSERT_TRUE(q().sessions.removeByTokenHash({}, accounts::HashSessionToken(stale)));
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"stale token", {{"Authorization", "Bearer " + stale}}, 401},
      {"unknown token", {{"Authorization", "Bearer nope"}}, 401},
      {"bearer", {{"Authorization", "Bearer " + token_}}, 200},
      {"blanks around the token", {{"Authorization", "bearer   " + token_ + " "}}, 200},
      {"cookie", {{"Cookie", "tamberlo_session=" + token_}}, 200},
      {"cookie wins over bearer",
       {{"Cookie", "tamberlo_session=" + token_}, {"Authorization", "Bearer nope"}},
       200},
      {"a bad cookie is not rescued by bearer",
       {{"Cookie", "tamberlo_session=nope"}, {"Authorization", "Bearer " + token_}},
       401},
      {"empty cookie falls through",
       {{"Cookie", "tamberlo_session="}, {"Authorization", "Bearer " + token_}},
       200},
      {"malformed cookie is ignored",
       {{"Cookie", "tamberlo_session=\"" + token_}, {"Authorization", "Bearer " + token_}},
       200},
      {"malformed cookie alone", {{"Cookie", "tamberlo_session=\"" + token_}}, 401},
      {"cookie without name", {{"Cookie", "=" + token_}}, 401},
      {"scheme alone", {{"Authorization", "Bearer"}}, 401},
      {"tab after scheme", {{"Authorization", "Bearer\t" + token_}}, 401},
      {"other scheme", {{"Authorization", "Basic " + token_}}, 401},
      {"token without scheme", {{"Authorization", token_}}, 401},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve("GET", "/api/me", c.headers);
    if (c.status == 200)
      EXPECT_EQ(res.status, 200) << res.body;
    else
      expectPlain(res, 401, "unauthenticated\n");
  }
}

TEST_F(SessionTest, RouterAnswersUnderApi) {
  for (const Headers &headers : {Headers{}, Headers{{"Authorization", "Bearer " + token_}}}) {
    SCOPED_TRACE(headers.empty() ? "without token" : "with token");
    auto wrongMethod = serve("GET", "/api/auth/login", headers);
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.headers.values("Allow"), std::vector<std::string_view>{"POST"});
    auto meByPost = serve("POST", "/api/me", headers);
    EXPECT_EQ(meByPost.status, 405);
    EXPECT_EQ(meByPost.headers.values("Allow"), (std::vector<std::string_view>{"GET", "HEAD"}));
    for (std::string path : {"/api/nope", "/api", "/api/artists/x/y", "/api/auth",
                             "/api/tracks/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d/streams"}) {
      SCOPED_TRACE(path);
      expectPlain(serve("GET", path, headers), 404, "404 page not found\n");
    }
  }
}

} // namespace
} // namespace tamberlo::api::testing
