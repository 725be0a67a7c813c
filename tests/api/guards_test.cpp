#include "accounts/accounts.h"
#include "api/guards.h"

#include "support/testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tamberlo::api {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The handler behind a guard: answers with the user the guard stored.
http::Response echoUser(http::Request &req) {
  auto user = UserFromContext(req);
  return http::Response::text(200, user ? user->Username : "<none>");
}

http::Response serve(const http::Middleware &guard, const Headers &headers,
                     std::string method = "GET") {
  http::Request req;
  req.method = std::move(method);
  req.path = "/x";
  for (const auto &[k, v] : headers)
    req.headers.add(k, v);
  return guard(echoUser)(req);
}

void expectPlain(const http::Response &res, int status, std::string_view body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, body);
  if (status != 200) {
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

class GuardTest : public testdb::DatabaseTest {
protected:
  store::Store q() const { return store::Store(pool()); }

  store::User createUser(const std::string &name, const std::string &apiToken, bool admin) {
    auto user = q().users.create({}, {.Username = name,
                                      .FoldedName = accounts::foldName(name),
                                      .PasswordHash = "h",
                                      .ApiTokenDigest = accounts::apiTokenDigest(apiToken),
                                      .IsAdmin = admin});
    EXPECT_TRUE(user) << user.error().message();
    return user.value_or(store::User{});
  }

  // A session row for token, owned by user.
  store::Session login(const store::User &user, const std::string &token) {
    auto digest = accounts::HashSessionToken(token);
    auto session = q().sessions.insert({}, {.UserID = user.ID,
                                            .TokenHash = store::Bytes(digest.begin(), digest.end()),
                                            .UserAgent = "test"});
    EXPECT_TRUE(session) << session.error().message();
    return session.value_or(store::Session{});
  }

  bool sessionExists(const std::string &token) const {
    return q().sessions.byTokenHash({}, accounts::HashSessionToken(token)).has_value();
  }

  void exec(std::string_view sql) {
    auto done = pool().Exec({}, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
};

TEST_F(GuardTest, RequireAdmin) {
  login(createUser("boss", "admin-token", true), "boss-session");
  login(createUser("joe", "user-token", false), "joe-session");
  auto guard = RequireAdmin(poolPtr());

  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no header", {}, 401, "missing X-API-Token\n"},
      {"empty header", {{"X-API-Token", ""}}, 401, "missing X-API-Token\n"},
      {"unknown token", {{"X-API-Token", "nope"}}, 401, "invalid token\n"},
      {"exact match only", {{"X-API-Token", "ADMIN-TOKEN"}}, 401, "invalid token\n"},
      {"stored digest is no token",
       {{"X-API-Token", accounts::apiTokenDigest("admin-token")}},
       401,
       "invalid token\n"},
      {"not an administrator", {{"X-API-Token", "user-token"}}, 403, "admin required\n"},
      {"administrator", {{"X-API-Token", "admin-token"}}, 200, "boss"},
      {"first header counts",
       {{"X-API-Token", "user-token"}, {"X-API-Token", "admin-token"}},
       403,
       "admin required\n"},
      {"an API token is no session",
       {{"Authorization", "Bearer admin-token"}},
       401,
       "unauthenticated\n"},
      {"administrator's session by bearer",
       {{"Authorization", "Bearer boss-session"}},
       200,
       "boss"},
      {"administrator's session by cookie",
       {{"Cookie", "tamberlo_session=boss-session"}},
       200,
       "boss"},
      {"user's session", {{"Cookie", "tamberlo_session=joe-session"}}, 403, "admin required\n"},
      {"unknown session", {{"Authorization", "Bearer nope"}}, 401, "unauthenticated\n"},
      {"the API token decides over a session",
       {{"X-API-Token", "user-token"}, {"Authorization", "Bearer boss-session"}},
       403,
       "admin required\n"},
      {"a bad API token is not rescued by a session",
       {{"X-API-Token", "nope"}, {"Cookie", "tamberlo_session=boss-session"}},
       401,
       "invalid token\n"},
      {"an empty API token leaves the session",
       {{"X-API-Token", ""}, {"Authorization", "Bearer boss-session"}},
       200,
       "boss"},
  };
  testing::internal::CaptureStderr();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectPlain(serve(guard, c.headers), c.status, c.body);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // none of these logs
}

// Handlers learn which session the request came with: a session credential
// names one, an API token none.
TEST_F(GuardTest, GuardsStoreTheSession) {
  auto boss = createUser("boss", "admin-token", true);
  const auto session = login(boss, "boss-session");
  const http::Handler echoSession = [](http::Request &req) {
    auto id = SessionIDFromContext(req);
    return http::Response::text(200, id ? id->toString() : "<none>");
  };
  struct Case {
    std::string name;
    http::Middleware guard;
    Headers headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"user by session",
       RequireUser(poolPtr()),
       {{"Authorization", "Bearer boss-session"}},
       session.ID.toString()},
      {"administrator by session",
       RequireAdmin(poolPtr()),
       {{"Cookie", "tamberlo_session=boss-session"}},
       session.ID.toString()},
      {"administrator by API token",
       RequireAdmin(poolPtr()),
       {{"X-API-Token", "admin-token"}, {"Authorization", "Bearer boss-session"}},
       "<none>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    for (const auto &[k, v] : c.headers)
      req.headers.add(k, v);
    expectPlain(c.guard(echoSession)(req), 200, c.body);
  }
}

// A session unused for longer than the idle limit is refused and removed by
// either guard; one used within it holds.
TEST_F(GuardTest, IdleSessions) {
  auto boss = createUser("boss", "admin-token", true);
  for (const auto &[name, guard] :
       {std::pair{"user", RequireUser(poolPtr())}, std::pair{"admin", RequireAdmin(poolPtr())}}) {
    SCOPED_TRACE(name);
    const auto idle = login(boss, "idle");
    const auto recent = login(boss, "recent");
    exec("UPDATE sessions SET last_seen_at = now() - interval '31 days' WHERE id = '" +
         idle.ID.toString() + "'");
    exec("UPDATE sessions SET last_seen_at = now() - interval '29 days' WHERE id = '" +
         recent.ID.toString() + "'");
    expectPlain(serve(guard, {{"Authorization", "Bearer idle"}}), 401, "unauthenticated\n");
    EXPECT_FALSE(sessionExists("idle"));
    expectPlain(serve(guard, {{"Authorization", "Bearer recent"}}), 200, "boss");
    exec("DELETE FROM sessions");
  }
}

TEST_F(GuardTest, RequireAdminLookupFailure) {
  createUser("boss", "admin-token", true);
  pool().Close();
  testing::internal::CaptureStderr();
  auto res = serve(RequireAdmin(poolPtr()), {{"X-API-Token", "admin-token"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // not logged
  expectPlain(res, 500, "auth lookup failed\n");
}

TEST_F(GuardTest, RequireUserAnswers) {
  auto ada = createUser("ada", "t1", false);
  login(ada, "good");
  auto guard = RequireUser(poolPtr());

  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401, "unauthenticated\n"},
      {"stale token", {{"Authorization", "Bearer stale"}}, 401, "unauthenticated\n"},
      {"bearer", {{"Authorization", "Bearer good"}}, 200, "ada"},
      {"bearer in capitals", {{"Authorization", "BEARER  good "}}, 200, "ada"},
      {"cookie", {{"Cookie", "tamberlo_session=good"}}, 200, "ada"},
      {"cookie beats bearer",
       {{"Cookie", "tamberlo_session=good"}, {"Authorization", "Bearer stale"}},
       200,
       "ada"},
      {"stale cookie beats valid bearer",
       {{"Cookie", "tamberlo_session=stale"}, {"Authorization", "Bearer good"}},
       401,
       "unauthenticated\n"},
      {"empty cookie falls through",
       {{"Cookie", "tamberlo_session="}, {"Authorization", "Bearer good"}},
       200,
       "ada"},
      {"api token is no session", {{"X-API-Token", "t1"}}, 401, "unauthenticated\n"},
  };
  testing::internal::CaptureStderr();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectPlain(serve(guard, c.headers), c.status, c.body);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // none of these logs

  // Built without a pool: nobody gets in.
  expectPlain(serve(RequireUser(nullptr), {{"Authorization", "Bearer good"}}), 401,
              "unauthenticated\n");
}

// Another site can make a browser send the cookie with a form or a simple
// request, but not with a JSON type or a header of its own: a change made
// by the cookie needs one of those.
TEST_F(GuardTest, CookieChangesNeedJsonOrTheirOwnHeader) {
  auto ada = createUser("ada", "t1", true);
  login(ada, "good");
  const std::pair<std::string, std::string> cookie{"Cookie", "tamberlo_session=good"};
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"read by cookie", "GET", {cookie}, 200},
      {"form post by cookie",
       "POST",
       {cookie, {"Content-Type", "application/x-www-form-urlencoded"}},
       403},
      {"plain text delete by cookie", "DELETE", {cookie, {"Content-Type", "text/plain"}}, 403},
      {"bare put by cookie", "PUT", {cookie}, 403},
      {"json by cookie",
       "PATCH",
       {cookie, {"Content-Type", "Application/JSON; charset=utf-8"}},
       200},
      {"own header by cookie", "POST", {cookie, {"X-Requested-With", "tamberlo"}}, 200},
      {"bearer needs neither", "POST", {{"Authorization", "Bearer good"}}, 200},
  };
  for (const auto &guard : {RequireUser(poolPtr()), RequireAdmin(poolPtr())})
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto res = serve(guard, c.headers, c.method);
      EXPECT_EQ(res.status, c.status) << res.body;
      if (c.status == 403) {
        EXPECT_EQ(res.body, "cross-site request refused\n");
      }
    }
}

TEST_F(GuardTest, RequireUserTouchesLastSeen) {
  auto ada = createUser("ada", "t1", false);
  auto session = login(ada, "good");
  exec("UPDATE sessions SET last_seen_at = now() - interval '1 hour'");
  auto before = q().sessions.byTokenHash({}, accounts::HashSessionToken("good"));
  ASSERT_TRUE(before);

  expectPlain(serve(RequireUser(poolPtr()), {{"Authorization", "Bearer good"}}), 200, "ada");
  auto after = q().sessions.byTokenHash({}, accounts::HashSessionToken("good"));
  ASSERT_TRUE(after);
  EXPECT_GT(after->LastSeenAt, before->LastSeenAt);
  EXPECT_EQ(after->CreatedAt, session.CreatedAt);
}

TEST_F(GuardTest, RequireUserRemovesSessionOfDeletedUser) {
  auto ada = createUser("ada", "t1", false);
  auto bob = createUser("bob", "t2", false);
  login(ada, "ada-token");
  login(bob, "bob-token");
  // Without the cascade the orphaned row stays for the guard to find.
  exec("ALTER TABLE sessions DROP CONSTRAINT sessions_user_id_fkey");
  exec("DELETE FROM users WHERE username = 'ada'");
  ASSERT_TRUE(sessionExists("ada-token"));

  testing::internal::CaptureStderr();
  auto guard = RequireUser(poolPtr());
  expectPlain(serve(guard, {{"Authorization", "Bearer ada-token"}}), 401, "unauthenticated\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(sessionExists("ada-token"));
  EXPECT_TRUE(sessionExists("bob-token"));
  expectPlain(serve(guard, {{"Authorization", "Bearer bob-token"}}), 200, "bob");
}

// Both guards resolve sessions alike, so they fail alike.
TEST_F(GuardTest, SessionLookupFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> breakSql;
    int status;
    std::string body;
    std::string logLine; // level and message of the one record
  };
  const std::vector<Case> cases = {
      {"session lookup fails",
       {"ALTER TABLE sessions RENAME TO sessions_gone"},
       500,
       "auth lookup failed\n",
       " ERROR api: session lookup failed err="},
      {"user lookup fails",
       {"ALTER TABLE users RENAME TO users_gone"},
       500,
       "auth lookup failed\n",
       " ERROR api: user lookup failed err="},
      {"touch fails",
       {"CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'no touching'; END$$",
        "CREATE TRIGGER refuse BEFORE UPDATE ON sessions FOR EACH ROW EXECUTE FUNCTION refuse()"},
       200,
       "ada",
       " WARN api: touch session last_seen failed err="},
  };
  for (const bool admin : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name + (admin ? " (RequireAdmin)" : " (RequireUser)"));
      TearDown();
      SetUp();
      login(createUser("ada", "t1", true), "good");
      for (const auto &sql : c.breakSql)
        exec(sql);

      testing::internal::CaptureStderr();
      auto guard = admin ? RequireAdmin(poolPtr()) : RequireUser(poolPtr());
      auto res = serve(guard, {{"Authorization", "Bearer good"}});
      std::string log = testing::internal::GetCapturedStderr();
      expectPlain(res, c.status, c.body);
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_EQ(log.find("good"), std::string::npos) << log; // the token is not logged
    }
  }
}

} // namespace
} // namespace tamberlo::api
