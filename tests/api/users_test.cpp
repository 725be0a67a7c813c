// User management through the mounted router over a real database: the
// administrators' routes below /api/admin/users and every user's own
// password, sessions and API token below /api/me.
#include "testing.h"

#include "accounts/accounts.h"
#include "subsonic/subsonic.h"

#include <regex>

namespace tamberlo::api::testing {
namespace {

class UsersTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure())
      return;
    root_ = createUser("root", "root-password", true);
    rootToken_ = startSession(root_);
  }

  // A request of the administrator "root", by their session.
  http::Response admin(std::string method, std::string target, std::string body = {}) {
    return serveAs(rootToken_, std::move(method), std::move(target), std::move(body));
  }

  static std::string userPath(const store::User &user) {
    return "/api/admin/users/" + user.ID.toString();
  }

  http::Response login(const std::string &name, const std::string &password) {
    return serve("POST", "/api/auth/login", {},
                 nlohmann::json{{"username", name}, {"password", password}}.dump());
  }

  Uuid sessionID(const std::string &token) {
    auto session = q().sessions.byTokenHash({}, accounts::HashSessionToken(token));
    EXPECT_TRUE(session) << session.error().message();
    return session ? session->ID : Uuid{};
  }

  store::User stored(const std::string &name) {
    auto user = accounts::userByName({}, pool(), name);
    EXPECT_TRUE(user) << name << ": " << user.error().message();
    return user.value_or(store::User{});
  }

  // The user record the API shows for user.
  static nlohmann::json record(const store::User &user) {
    return {{"id", user.ID.toString()},         {"username", user.Username},
            {"is_admin", user.IsAdmin},         {"can_stream", user.CanStream},
            {"can_download", user.CanDownload}, {"can_change_password", user.CanChangePassword},
            {"can_scrobble", user.CanScrobble}, {"created_at", rfc3339(user.CreatedAt)}};
  }

  store::User root_;
  std::string rootToken_;
};

TEST_F(UsersTest, CreateReadListAndDelete) {
  auto res = admin("POST", "/api/admin/users",
                   R"({"username":"Carol","password":"carol pw","can_download":false})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  const auto created = parse(res);
  const auto carol = stored("carol");
  EXPECT_EQ(created["user"], record(carol));
  EXPECT_EQ(carol.Username, "Carol");
  EXPECT_FALSE(carol.IsAdmin);
  EXPECT_FALSE(carol.CanDownload);
  EXPECT_TRUE(carol.CanStream && carol.CanChangePassword && carol.CanScrobble);
  // The keys of the answer, in order.
  EXPECT_TRUE(std::regex_match(
      res.body,
      std::regex(R"(\{"user":\{"id":"[^"]+","username":"Carol","is_admin":false,)"
                 R"("can_stream":true,"can_download":false,"can_change_password":true,)"
                 R"("can_scrobble":true,"created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\},)"
                 R"("api_token":"[A-Za-z0-9_-]{43}"\}\n)")))
      << res.body;

  // The password logs in (and is sealed for Subsonic); the API token is hers.
  EXPECT_EQ(login("carol", "carol pw").status, 200);
  ASSERT_TRUE(carol.SubsonicPassword);
  EXPECT_EQ(testSecrets().open(*carol.SubsonicPassword).value_or(""), "carol pw");
  expectPlain(
      serve("GET", "/api/admin/users", {{"X-API-Token", created["api_token"].get<std::string>()}}),
      403, "admin required\n");

  auto one = admin("GET", userPath(carol));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(parse(one), record(carol));

  // By name, letter case aside.
  auto all = admin("GET", "/api/admin/users");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(parse(all), (nlohmann::json{{"items", {record(carol), record(reader_), record(root_)}},
                                        {"total", 3},
                                        {"limit", 50},
                                        {"offset", 0}}));
  auto page = admin("GET", "/api/admin/users?limit=1&offset=1");
  EXPECT_EQ(
      parse(page),
      (nlohmann::json{{"items", {record(reader_)}}, {"total", 3}, {"limit", 1}, {"offset", 1}}));
  expectError(admin("GET", "/api/admin/users?limit=x"), 400, "bad_request",
              "invalid limit or offset");

  const std::string carolToken = startSession(carol);
  auto gone = admin("DELETE", userPath(carol));
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(sessionExists(carolToken));
  expectError(admin("GET", userPath(carol)), 404, "not_found", "user not found");
  expectError(login("carol", "carol pw"), 401, "invalid_credentials",
              "invalid username or password");
  EXPECT_TRUE(logs().empty());
}

TEST_F(UsersTest, OnlyAdministratorsReachTheRoutes) {
  const std::string id = reader_.ID.toString();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/admin/users"},          {"POST", "/api/admin/users"},
      {"GET", "/api/admin/users/" + id},    {"PATCH", "/api/admin/users/" + id},
      {"DELETE", "/api/admin/users/" + id}, {"POST", "/api/admin/users/" + id + "/api-token"},
  };
  const std::string body = R"({"username":"x","password":"y","is_admin":true})";
  for (const auto &[method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    expectPlain(serveAs(token_, method, path, body), 403, "admin required\n");
    expectPlain(serve(method, path, {{"X-API-Token", "api-reader"}}, body), 403,
                "admin required\n");
    expectPlain(serve(method, path, {}, body), 401, "missing X-API-Token\n");
  }
  EXPECT_EQ(stored("reader").ApiTokenDigest, accounts::apiTokenDigest("api-reader"));
  EXPECT_FALSE(stored("reader").IsAdmin);
  // The administrator's API token opens them as their session does.
  EXPECT_EQ(serve("GET", "/api/admin/users/" + id, {{"X-API-Token", "api-root"}}).status, 200);
}

TEST_F(UsersTest, UnknownUsers) {
  for (const std::string &id : {std::string("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"),
                                std::string("nope"), reader_.ID.toString() + "0"}) {
    for (const auto &[method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"PATCH", ""}, {"DELETE", ""}, {"POST", "/api-token"}}) {
      SCOPED_TRACE(method + " " + id + suffix);
      expectError(admin(method, "/api/admin/users/" + id + suffix, R"({"can_stream":false})"), 404,
                  "not_found", "user not found");
    }
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(UsersTest, Conflicts) {
  expectError(admin("POST", "/api/admin/users", R"({"username":"READER","password":"pw"})"), 409,
              "conflict", "username taken");
  expectError(admin("PATCH", userPath(root_), R"({"username":"Reader"})"), 409, "conflict",
              "username taken");
  // Names are one in any Unicode form too.
  ASSERT_EQ(admin("POST", "/api/admin/users", R"({"username":"Straße","password":"pw"})").status,
            201);
  for (const char *spelling : {"STRASSE", "stra\u00dfe", "STRA\u1e9eE"}) {
    const std::string name = std::string(R"({"username":")") + spelling + R"("})";
    expectError(admin("POST", "/api/admin/users",
                      std::string(R"({"username":")") + spelling + R"(","password":"pw"})"),
                409, "conflict", "username taken");
    expectError(admin("PATCH", userPath(root_), name), 409, "conflict", "username taken");
  }
  expectError(admin("DELETE", userPath(root_)), 409, "conflict",
              "cannot delete the last administrator");
  expectError(admin("PATCH", userPath(root_), R"({"is_admin":false})"), 409, "conflict",
              "cannot demote the last administrator");
  EXPECT_TRUE(stored("root").IsAdmin);

  // With a second administrator either may go.
  auto promoted = admin("PATCH", userPath(reader_), R"({"is_admin":true})");
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  auto demoted = admin("PATCH", userPath(root_), R"({"is_admin":false})");
  EXPECT_EQ(demoted.status, 200) << demoted.body;
  EXPECT_EQ(parse(demoted)["is_admin"], false);
  EXPECT_EQ(serveAs(token_, "DELETE", userPath(root_)).status, 204);
  expectError(serveAs(token_, "DELETE", userPath(reader_)), 409, "conflict",
              "cannot delete the last administrator");
  EXPECT_TRUE(logs().empty());
}

TEST_F(UsersTest, BadBodies) {
  struct Case {
    std::string name;
    std::string method; // PUT goes to /api/me/password, the others to the user routes
    std::string body;
    std::string message; // of the 400
  };
  const std::string badJSON = "invalid JSON body";
  const std::string required = "username and password required";
  const std::string nameLength = "username must be 1 to 64 characters";
  const std::string passwordLength = "password must be 1 to 72 bytes";
  const std::string longName(65, 'n');
  const std::string longPassword(73, 'p');
  std::string overLimit = R"({"username":"big","password":"pw","pad":")";
  overLimit += std::string(kMaxAccountBody - overLimit.size() + 1, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"no keys", "POST", "{}", required},
      {"null", "POST", "null", required},
      {"no password", "POST", R"({"username":"carol"})", required},
      {"null username", "POST", R"({"username":null,"password":"pw"})", required},
      {"number for the username", "POST", R"({"username":1,"password":"pw"})", badJSON},
      {"text for a permission", "POST", R"({"username":"c","password":"p","can_stream":"no"})",
       badJSON},
      {"number for is_admin", "PATCH", R"({"is_admin":1})", badJSON},
      {"array for the password", "PATCH", R"({"password":["pw"]})", badJSON},
      {"broken JSON", "POST", R"({"username":"carol","password":)", badJSON},
      {"broken JSON", "PATCH", R"({"can_stream":tru})", badJSON},
      {"not an object", "POST", R"(["carol","pw"])", badJSON},
      {"invalid UTF-8", "POST", "{\"username\":\"car\xFFol\",\"password\":\"pw\"}", badJSON},
      {"invalid UTF-8", "PATCH", "{\"username\":\"car\xC0\xAFol\"}", badJSON},
      {"body over the limit", "POST", overLimit, badJSON},
      {"empty username", "POST", R"({"username":"","password":"pw"})", nameLength},
      {"65-character username", "POST", R"({"username":")" + longName + R"(","password":"pw"})",
       nameLength},
      {"65-character username", "PATCH", R"({"username":")" + longName + R"("})", nameLength},
      {"NUL in the username", "POST", R"({"username":"ca\u0000rol","password":"pw"})",
       "username must be valid UTF-8 without NUL"},
      {"NUL in the username", "PATCH", R"({"username":"ca\u0000rol"})",
       "username must be valid UTF-8 without NUL"},
      {"control character in the username", "POST", R"({"username":"ca\trol","password":"pw"})",
       "username must not contain control characters"},
      {"empty password", "POST", R"({"username":"carol","password":""})", passwordLength},
      {"73-byte password", "POST", R"({"username":"carol","password":")" + longPassword + R"("})",
       passwordLength},
      {"73-byte password", "PATCH", R"({"password":")" + longPassword + R"("})", passwordLength},
      {"NUL in the password", "POST", R"({"username":"carol","password":"p\u0000w"})",
       "password must not contain NUL"},
      {"no new password", "PUT", R"({"current_password":"root-password"})",
       "current_password and new_password required"},
      {"number for the new password", "PUT",
       R"({"current_password":"root-password","new_password":7})", badJSON},
      {"73-byte new password", "PUT",
       R"({"current_password":"root-password","new_password":")" + longPassword + R"("})",
       passwordLength},
      {"broken JSON", "PUT", "{", badJSON},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.name);
    const std::string target = c.method == "POST"    ? "/api/admin/users"
                               : c.method == "PATCH" ? userPath(reader_)
                                                     : "/api/me/password";
    expectError(admin(c.method, target, c.body), 400, "bad_request", c.message);
  }
  // Nothing was created or changed.
  EXPECT_EQ(q().users.count({}).value_or(-1), 2);
  EXPECT_EQ(stored("reader").Username, reader_.Username);
  EXPECT_EQ(stored("reader").PasswordHash, reader_.PasswordHash);
  EXPECT_EQ(stored("root").PasswordHash, root_.PasswordHash);
  EXPECT_TRUE(sessionExists(token_));
  EXPECT_TRUE(logs().empty());

  // The longest name and password there may be are taken.
  const std::string name64(64, 'n');
  const std::string password72(72, 'p');
  auto res = admin("POST", "/api/admin/users",
                   R"({"username":")" + name64 + R"(","password":")" + password72 + R"("})");
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(login(name64, password72).status, 200);
}

TEST_F(UsersTest, UpdateChangesOnlyWhatIsSent) {
  auto res = admin("PATCH", userPath(reader_),
                   R"({"username":"Reader2","can_stream":false,"can_scrobble":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto after = stored("reader2");
  EXPECT_EQ(parse(res), record(after));
  EXPECT_EQ(after.Username, "Reader2");
  EXPECT_FALSE(after.CanStream);
  EXPECT_FALSE(after.CanScrobble);
  EXPECT_TRUE(after.CanDownload && after.CanChangePassword);
  EXPECT_FALSE(after.IsAdmin);
  EXPECT_EQ(after.PasswordHash, reader_.PasswordHash);
  EXPECT_TRUE(sessionExists(token_)); // no new password, no sessions ended

  auto empty = admin("PATCH", userPath(reader_), "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(parse(empty), record(after));
}

// A new password set by an administrator ends the user's sessions; their own
// new password keeps the session they set it from.
TEST_F(UsersTest, UpdatePassword) {
  const std::string second = startSession(reader_);
  ASSERT_EQ(admin("PATCH", userPath(reader_), R"({"password":"fresh pw"})").status, 200);
  EXPECT_FALSE(sessionExists(token_));
  EXPECT_FALSE(sessionExists(second));
  expectError(login("reader", "reader-password"), 401, "invalid_credentials",
              "invalid username or password");
  EXPECT_EQ(login("reader", "fresh pw").status, 200);
  EXPECT_EQ(testSecrets().open(stored("reader").SubsonicPassword.value_or("")).value_or(""),
            "fresh pw");

  const std::string rootElsewhere = startSession(root_);
  ASSERT_EQ(admin("PATCH", userPath(root_), R"({"password":"root pw 2"})").status, 200);
  EXPECT_TRUE(sessionExists(rootToken_));
  EXPECT_FALSE(sessionExists(rootElsewhere));
  EXPECT_EQ(login("root", "root pw 2").status, 200);
}

TEST_F(UsersTest, NewAPIToken) {
  EXPECT_EQ(serve("GET", "/api/admin/users", {{"X-API-Token", "api-root"}}).status, 200);
  auto res = admin("POST", userPath(root_) + "/api-token");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto token = parse(res)["api_token"].get<std::string>();
  EXPECT_TRUE(std::regex_match(res.body, std::regex(R"(\{"api_token":"[A-Za-z0-9_-]{43}"\}\n)")))
      << res.body;
  EXPECT_EQ(serve("GET", "/api/admin/users", {{"X-API-Token", token}}).status, 200);
  expectPlain(serve("GET", "/api/admin/users", {{"X-API-Token", "api-root"}}), 401,
              "invalid token\n");
  // Another user's token changes just as well; the administrator's stays.
  auto other = admin("POST", userPath(reader_) + "/api-token");
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(parse(other)["api_token"], token);
  EXPECT_EQ(stored("reader").ApiTokenDigest,
            accounts::apiTokenDigest(parse(other)["api_token"].get<std::string>()));
  EXPECT_EQ(serve("GET", "/api/admin/users", {{"X-API-Token", token}}).status, 200);
}

// The caller's own API token, by the same rule as the administrators' route:
// the new one opens the administrators' guard and Subsonic's apiKey, the old
// one nothing; sessions stay.
TEST_F(UsersTest, NewOwnAPIToken) {
  http::Router rest;
  subsonic::Mount(rest, poolPtr(), logging::Discard(), {}, testSecrets(), nullptr);
  // Subsonic's answer to ping by API key: "ok", else the error's code and message.
  auto ping = [&](const std::string &apiKey) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/rest/ping";
    req.rawQuery = "f=json&apiKey=" + apiKey;
    auto j = parse(rest.serve(req))["subsonic-response"];
    return j["status"] == "ok" ? std::string("ok")
                               : std::to_string(j["error"]["code"].get<int>()) + " " +
                                     j["error"]["message"].get<std::string>();
  };
  auto byAPIToken = [&](const std::string &token) {
    return serve("GET", "/api/admin/users", {{"X-API-Token", token}});
  };
  const std::string pattern = R"(\{"api_token":"[A-Za-z0-9_-]{43}"\}\n)";

  EXPECT_EQ(ping("api-reader"), "ok");
  auto res = serveAs(token_, "POST", "/api/me/api-token");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(res.body, std::regex(pattern))) << res.body;
  const auto token = parse(res)["api_token"].get<std::string>();
  EXPECT_EQ(stored("reader").ApiTokenDigest, accounts::apiTokenDigest(token));
  EXPECT_EQ(ping(token), "ok");
  EXPECT_EQ(ping("api-reader"), "44 Invalid API key");
  // The administrators' guard knows the new token (and that it is no
  // administrator's), and no longer the old one.
  expectPlain(byAPIToken(token), 403, "admin required\n");
  expectPlain(byAPIToken("api-reader"), 401, "invalid token\n");
  EXPECT_TRUE(sessionExists(token_));
  EXPECT_EQ(stored("root").ApiTokenDigest, accounts::apiTokenDigest("api-root"));

  // An administrator's own, from the web player: cookie and its header.
  auto own = serve("POST", "/api/me/api-token",
                   {{"Cookie", "tamberlo_session=" + rootToken_}, {"X-Requested-With", "x"}});
  ASSERT_EQ(own.status, 200) << own.body;
  const auto rootToken = parse(own)["api_token"].get<std::string>();
  EXPECT_NE(rootToken, token);
  EXPECT_EQ(byAPIToken(rootToken).status, 200);
  expectPlain(byAPIToken("api-root"), 401, "invalid token\n");
  EXPECT_EQ(ping(token), "ok"); // the reader's stays
  EXPECT_TRUE(logs().empty());
}

TEST_F(UsersTest, NewOwnAPITokenNeedsASession) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401, "unauthenticated\n"},
      {"an API token is no session", {{"X-API-Token", "api-reader"}}, 401, "unauthenticated\n"},
      {"ended session", {{"Authorization", "Bearer stale"}}, 401, "unauthenticated\n"},
      {"cookie alone, as a form from another site would send it",
       {{"Cookie", "tamberlo_session=" + token_}},
       403,
       "cross-site request refused\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectPlain(serve("POST", "/api/me/api-token", c.headers), c.status, c.body);
  }
  EXPECT_EQ(stored("reader").ApiTokenDigest, accounts::apiTokenDigest("api-reader"));
  // Only POST makes one.
  EXPECT_EQ(get("/api/me/api-token").status, 405);
}

TEST_F(UsersTest, ChangeOwnPassword) {
  const std::string other = startSession(reader_);
  const std::string body = R"({"current_password":"reader-password","new_password":"new pw"})";

  expectError(serveAs(token_, "PUT", "/api/me/password",
                      R"({"current_password":"reader-passworD","new_password":"new pw"})"),
              401, "invalid_credentials", "current password is wrong");
  EXPECT_TRUE(sessionExists(other));

  auto res = serveAs(token_, "PUT", "/api/me/password", body);
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(sessionExists(token_));
  EXPECT_FALSE(sessionExists(other));
  EXPECT_TRUE(sessionExists(rootToken_)); // other users keep theirs
  EXPECT_EQ(get("/api/me").status, 200);
  expectError(login("reader", "reader-password"), 401, "invalid_credentials",
              "invalid username or password");
  EXPECT_EQ(login("reader", "new pw").status, 200);
  EXPECT_EQ(testSecrets().open(stored("reader").SubsonicPassword.value_or("")).value_or(""),
            "new pw");
  EXPECT_TRUE(logs().empty());
}

TEST_F(UsersTest, ChangingOwnPasswordNeedsThePermission) {
  exec("UPDATE users SET can_change_password = false");
  const std::string body = R"({"current_password":"reader-password","new_password":"new pw"})";
  expectError(serveAs(token_, "PUT", "/api/me/password", body), 403, "forbidden",
              "this account may not change its password");
  EXPECT_EQ(stored("reader").PasswordHash, reader_.PasswordHash);
  // Administrators always may.
  auto res = serveAs(rootToken_, "PUT", "/api/me/password",
                     R"({"current_password":"root-password","new_password":"new pw"})");
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(login("root", "new pw").status, 200);
}

TEST_F(UsersTest, OwnSessions) {
  const std::string other = startSession(reader_);
  const Uuid current = sessionID(token_), otherID = sessionID(other);

  auto res = get("/api/me/sessions");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto list = parse(res);
  ASSERT_EQ(list.size(), 1u); // {"sessions":[...]}
  const auto &sessions = list["sessions"];
  ASSERT_EQ(sessions.size(), 2u) << res.body;
  // The session asking was used last, so it comes first.
  EXPECT_EQ(sessions[0]["id"], current.toString());
  EXPECT_EQ(sessions[0]["current"], true);
  EXPECT_EQ(sessions[1]["id"], otherID.toString());
  EXPECT_EQ(sessions[1]["current"], false);
  auto row = q().sessions.byTokenHash({}, accounts::HashSessionToken(other));
  ASSERT_TRUE(row);
  EXPECT_EQ(sessions[1], (nlohmann::json{{"id", otherID.toString()},
                                         {"user_agent", "test"},
                                         {"created_at", rfc3339(row->CreatedAt)},
                                         {"last_seen_at", rfc3339(row->LastSeenAt)},
                                         {"current", false}}));

  // Not theirs, malformed or already ended: not found.
  for (const std::string &id : {sessionID(rootToken_).toString(), std::string("nope")}) {
    SCOPED_TRACE(id);
    expectError(serveAs(token_, "DELETE", "/api/me/sessions/" + id), 404, "not_found",
                "session not found");
  }
  EXPECT_TRUE(sessionExists(rootToken_));

  auto ended = serveAs(token_, "DELETE", "/api/me/sessions/" + otherID.toString());
  EXPECT_EQ(ended.status, 204);
  EXPECT_FALSE(ended.headers.has("Set-Cookie"));
  EXPECT_FALSE(sessionExists(other));
  EXPECT_TRUE(sessionExists(token_));
  expectError(serveAs(token_, "DELETE", "/api/me/sessions/" + otherID.toString()), 404, "not_found",
              "session not found");

  // Ending the session in use signs this client out.
  auto self = serveAs(token_, "DELETE", "/api/me/sessions/" + current.toString());
  EXPECT_EQ(self.status, 204);
  EXPECT_EQ(self.headers.get("Set-Cookie"), clearedSessionCookie());
  expectPlain(get("/api/me"), 401, "unauthenticated\n");
  EXPECT_TRUE(logs().empty());
}

TEST_F(UsersTest, StoreFailuresAreLoggedOnce) {
  struct Case {
    std::string statement;
    std::string method, target, body;
    std::string message, log;
  };
  const std::string readerPath = userPath(reader_);
  const std::vector<Case> cases = {
      {"UsersPage", "GET", "/api/admin/users", "", "lookup failed", "api: list users failed"},
      {"CreateUser", "POST", "/api/admin/users", R"({"username":"c","password":"pw"})",
       "insert failed", "api: create user failed"},
      {"UserByID", "GET", readerPath, "", "lookup failed", "api: get user failed"},
      {"UpdateUser", "PATCH", readerPath, R"({"can_stream":false})", "update failed",
       "api: update user failed"},
      {"DeleteUser", "DELETE", readerPath, "", "delete failed", "api: delete user failed"},
      {"SetAPITokenDigest", "POST", readerPath + "/api-token", "", "update failed",
       "api: regenerate api token failed"},
      {"UpdateUser", "PUT", "/api/me/password",
       R"({"current_password":"reader-password","new_password":"pw"})", "update failed",
       "api: change password failed"},
      {"SessionsOfUser", "GET", "/api/me/sessions", "", "lookup failed",
       "api: list sessions failed"},
      {"DeleteSessionOfUser", "DELETE", "/api/me/sessions/" + sessionID(token_).toString(), "",
       "delete failed", "api: delete session failed"},
      {"SetAPITokenDigest", "POST", "/api/me/api-token", "", "update failed",
       "api: regenerate own api token failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    faulty_->clearFailures();
    faulty_->failStatement(c.statement);
    clearLogs();
    // Administrators by API token, whose lookup is not a statement failed here.
    const Headers auth = c.target.starts_with("/api/admin")
                             ? Headers{{"X-API-Token", "api-root"}}
                             : Headers{{"Authorization", "Bearer " + token_}};
    expectError(serve(c.method, c.target, auth, c.body), 500, "server_error", c.message);
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, c.log);
    EXPECT_FALSE(records[0].err.empty());
  }
}

// Without the sealing key no password can be set; everything else works.
TEST_F(UsersTest, NoSecretKey) {
  http::Router router;
  MountAdmin(router, faulty_, nullptr, nullptr, nullptr, {});
  Mount(router, faulty_, nullptr, {});
  auto serveWith = [&](std::string method, std::string target, std::string body) {
    http::Request req;
    req.method = std::move(method);
    req.target = req.path = std::move(target);
    req.headers.add("Authorization", "Bearer " + rootToken_);
    req.body = std::move(body);
    return router.serve(req);
  };
  const std::string path = userPath(reader_);
  expectError(serveWith("POST", "/api/admin/users", R"({"username":"c","password":"pw"})"), 500,
              "server_error", "passwords cannot be set");
  expectError(serveWith("PATCH", path, R"({"password":"pw"})"), 500, "server_error",
              "passwords cannot be set");
  expectError(serveWith("PUT", "/api/me/password",
                        R"({"current_password":"root-password","new_password":"pw"})"),
              500, "server_error", "passwords cannot be set");
  EXPECT_EQ(stored("reader").PasswordHash, reader_.PasswordHash);
  auto res = serveWith("PATCH", path, R"({"can_stream":false})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(stored("reader").CanStream);
}

} // namespace
} // namespace tamberlo::api::testing
