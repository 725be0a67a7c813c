// User management from a Subsonic client (getUsers, createUser, updateUser,
// deleteUser, changePassword) and the permissions the other endpoints
// enforce, through the router Mount builds over a real PostgreSQL.
#include "clients_fixture.h"

#include "accounts/accounts.h"
#include "common/crypto.h"
#include "common/text.h"
#include "logging/logging.h"
#include "subsonic/authentication.h"
#include "subsonic/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

const std::string kRoot = "apiKey=root-key";
const std::string kAlice = "apiKey=alice-key";
const std::string kLimited = "apiKey=limited-key";
constexpr std::string_view kLimitedPassword = "l1mited pw";

const std::string kOpenJSON = R"({"subsonic-response":{"status":"ok","version":"1.16.1",)"
                              R"("type":"tamberlo","serverVersion":"dev","openSubsonic":true,)";
const std::string kOpenXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="ok" version="1.16.1" )"
    R"(type="tamberlo" serverVersion="dev" openSubsonic="true">)";

// The fixture's accounts by name, letter case aside.
const std::vector<std::string> kFixtureNames = {"alice",  "broken",  "empty", "encuser",
                                                "legacy", "limited", "nopw",  "root"};

std::string enc(std::string_view clear) {
  return "enc:" + crypto::hexEncode(clear);
}

// One request and the failure it must get (code -1: the bare envelope).
struct Ask {
  std::string endpoint;
  std::string query;
  int code = -1;
  std::string message = {};
};

// The fixture's accounts plus "limited", which holds no permission.
class UsersTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    addAccount({"limited",
                "limited-key",
                false,
                std::string(kLimitedPassword),
                true,
                {.Stream = false, .Download = false, .ChangePassword = false, .Scrobble = false}});
  }

  // The answer in JSON and in XML is the request's failure, or the bare
  // "ok" envelope. Every request is sent twice, once per encoding.
  void expect(const Ask &r) const {
    if (r.code != -1) {
      expectFailure(r.endpoint, r.query, r.code, r.message);
      return;
    }
    auto json = outcomeOf(get(r.endpoint, r.query));
    ASSERT_TRUE(json.ok) << r.endpoint << "?" << r.query << ": " << json.code << " "
                         << json.message;
    EXPECT_EQ(json.body.size(), 5u) << r.endpoint << "?" << r.query;
  }
  // Sent once, in JSON.
  Outcome send(const std::string &endpoint, const std::string &query) const {
    return outcomeOf(get(endpoint, query));
  }

  // The names getUsers lists, in its order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &user : payload("getUsers", kRoot, "users").value("user", ordered_json()))
      out.push_back(user.value("username", ""));
    return out;
  }
  // The record getUser gives an administrator.
  ordered_json record(const std::string &name) const {
    return payload("getUser", kRoot + "&username=" + queryEscape(name), "user");
  }
  // Whether the password signs the name in with a token (t and s).
  bool signsIn(const std::string &name, std::string_view password) const {
    return send("ping", tokenQuery(name, std::string(password))).ok;
  }
};

// The two records of a small household, byte for byte in both encodings:
// the permissions of each account, the roles no account holds, the one
// folder.
TEST_F(UsersTest, GetUsersExactBytes) {
  exec("DELETE FROM users WHERE username NOT IN ('root', 'limited')");
  const std::string limitedJSON =
      R"({"username":"limited","email":"","scrobblingEnabled":false,"adminRole":false,)"
      R"("settingsRole":false,"downloadRole":false,"uploadRole":false,"playlistRole":true,)"
      R"("coverArtRole":true,"commentRole":false,"podcastRole":false,"streamRole":false,)"
      R"("jukeboxRole":false,"shareRole":false,"videoConversionRole":false,"folder":[1]})";
  const std::string rootJSON =
      R"({"username":"root","email":"","scrobblingEnabled":true,"adminRole":true,)"
      R"("settingsRole":true,"downloadRole":true,"uploadRole":false,"playlistRole":true,)"
      R"("coverArtRole":true,"commentRole":false,"podcastRole":false,"streamRole":true,)"
      R"("jukeboxRole":false,"shareRole":false,"videoConversionRole":false,"folder":[1]})";
  const std::string limitedXML =
      R"(<user username="limited" email="" scrobblingEnabled="false" adminRole="false" )"
      R"(settingsRole="false" downloadRole="false" uploadRole="false" playlistRole="true" )"
      R"(coverArtRole="true" commentRole="false" podcastRole="false" streamRole="false" )"
      R"(jukeboxRole="false" shareRole="false" videoConversionRole="false">)"
      R"(<folder>1</folder></user>)";
  const std::string rootXML =
      R"(<user username="root" email="" scrobblingEnabled="true" adminRole="true" )"
      R"(settingsRole="true" downloadRole="true" uploadRole="false" playlistRole="true" )"
      R"(coverArtRole="true" commentRole="false" podcastRole="false" streamRole="true" )"
      R"(jukeboxRole="false" shareRole="false" videoConversionRole="false">)"
      R"(<folder>1</folder></user>)";

  EXPECT_EQ(get("getUsers", kRoot).body,
            kOpenJSON + R"("users":{"user":[)" + limitedJSON + "," + rootJSON + "]}}}\n");
  EXPECT_EQ(get("getUsers", kRoot + "&f=xml").body,
            kOpenXML + "<users>" + limitedXML + rootXML + "</users></subsonic-response>");
  // getUser gives the same record.
  EXPECT_EQ(get("getUser", kRoot + "&username=LIMITED").body,
            kOpenJSON + R"("user":)" + limitedJSON + "}}\n");
}

// Only administrators manage accounts, whatever they ask for and whether
// the name exists; nothing changes.
TEST_F(UsersTest, OthersAreRefused) {
  for (const auto &key : {kAlice, kLimited}) {
    SCOPED_TRACE(key);
    const std::string refused(kMsgNotAuthorized);
    for (const auto &r : std::vector<Ask>{
             {"getUsers", key, 50, refused},
             {"createUser", key + "&username=carol&password=pw", 50, refused},
             {"createUser", key, 50, refused},
             {"updateUser", key + "&username=alice&adminRole=true", 50, refused},
             {"updateUser", key + "&username=limited&streamRole=true", 50, refused},
             {"updateUser", key + "&username=root&password=x", 50, refused},
             {"deleteUser", key + "&username=root", 50, refused},
             {"deleteUser", key + "&username=ghost", 50, refused},
             {"changePassword", key + "&username=root&password=x", 50, refused},
         })
      expect(r);
  }
  EXPECT_EQ(names(), kFixtureNames);
  EXPECT_FALSE(record("alice").value("adminRole", true));
  EXPECT_FALSE(record("limited").value("streamRole", true));
  EXPECT_TRUE(signsIn("root", kRootPassword));
}

// The roles given become the permissions; those not given take their
// defaults; roles without a permission behind them are accepted and left
// as every record shows them. The password, in clear or hex, signs in.
TEST_F(UsersTest, CreateUser) {
  struct Case {
    std::string name;
    std::string params;
    std::string password; // in the clear
    bool admin, settings, stream, download, scrobble;
  };
  const std::vector<Case> cases = {
      {"dflt", "&password=pw1", "pw1", false, true, true, false, true},
      {"Admin1", "&password=pw2&adminRole=true", "pw2", true, true, true, true, true},
      {"off",
       "&password=pw3&settingsRole=false&streamRole=FALSE&downloadRole=True&scrobblingEnabled="
       "false",
       "pw3", false, false, false, true, false},
      {"empties", "&password=pw4&adminRole=&downloadRole=", "pw4", false, true, true, false, true},
      {"ignored",
       "&password=pw5&email=c%40x.org&ldapAuthenticated=true&uploadRole=true&playlistRole=false"
       "&coverArtRole=nonsense&commentRole=true&podcastRole=true&jukeboxRole=true&shareRole=true"
       "&videoConversionRole=true&musicFolderId=1&musicFolderId=7&maxBitRate=128",
       "pw5", false, true, true, false, true},
      {"h\xC3\xA9x", "&password=" + enc("p\xC3\xA4ss w<o>rd"), "p\xC3\xA4ss w<o>rd", false, true,
       true, false, true},
      {"upperhex", "&password=enc:4A4B4c", "JKL", false, true, true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect({"createUser", kRoot + "&username=" + queryEscape(c.name) + c.params});
    const auto user = record(c.name);
    EXPECT_EQ(user.value("username", ""), c.name);
    EXPECT_EQ(user.value("email", "-"), "");
    EXPECT_EQ(user.value("adminRole", !c.admin), c.admin);
    EXPECT_EQ(user.value("settingsRole", !c.settings), c.settings);
    EXPECT_EQ(user.value("streamRole", !c.stream), c.stream);
    EXPECT_EQ(user.value("downloadRole", !c.download), c.download);
    EXPECT_EQ(user.value("scrobblingEnabled", !c.scrobble), c.scrobble);
    for (const char *role : {"uploadRole", "commentRole", "podcastRole", "jukeboxRole", "shareRole",
                             "videoConversionRole"})
      EXPECT_FALSE(user.value(role, true)) << role;
    EXPECT_TRUE(user.value("playlistRole", false));
    EXPECT_TRUE(user.value("coverArtRole", false));
    EXPECT_EQ(user.value("folder", ordered_json()).dump(), "[1]");
    EXPECT_TRUE(signsIn(c.name, c.password));
  }
  EXPECT_FALSE(signsIn("dflt", "pw2"));

  // Listed by name, letter case aside.
  auto all = kFixtureNames;
  for (const auto &c : cases)
    all.push_back(c.name);
  std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
    return text::asciiLower(a) < text::asciiLower(b);
  });
  EXPECT_EQ(names(), all);
}

// Missing, malformed and refused parameters; nothing is created.
TEST_F(UsersTest, CreateUserRefusals) {
  const std::string create = kRoot + "&username=carol&password=";
  const std::vector<Ask> cases = {
      {"createUser", kRoot + "&password=pw", 10, std::string(kMsgMissingUsername)},
      {"createUser", kRoot + "&username=&password=pw", 10, std::string(kMsgMissingUsername)},
      {"createUser", kRoot + "&username=carol", 10, std::string(kMsgMissingPassword)},
      {"createUser", create, 10, std::string(kMsgMissingPassword)},
      {"createUser", create + "enc:zz", 0, std::string(kMsgMalformedPassword)},
      {"createUser", create + "enc:abc", 0, std::string(kMsgMalformedPassword)},
      {"createUser", create + "pw&adminRole=yes", 0, "Invalid value of parameter: adminRole"},
      {"createUser", create + "pw&scrobblingEnabled=1", 0,
       "Invalid value of parameter: scrobblingEnabled"},
      // Names are one whatever their letter case.
      {"createUser", kRoot + "&username=alice&password=pw", 0,
       std::string(accounts::kUsernameTaken)},
      {"createUser", kRoot + "&username=Alice&password=pw", 0,
       std::string(accounts::kUsernameTaken)},
      {"createUser", kRoot + "&username=ROOT&password=pw", 0,
       std::string(accounts::kUsernameTaken)},
      // And whatever their Unicode form: the dotted capital I, precomposed
      // and decomposed, is an i.
      {"createUser", kRoot + "&username=AL%C4%B0CE&password=pw", 0,
       std::string(accounts::kUsernameTaken)},
      {"createUser", kRoot + "&username=alI%CC%87ce&password=pw", 0,
       std::string(accounts::kUsernameTaken)},
      // The account rules' reasons.
      {"createUser", kRoot + "&username=ca%01rol&password=pw", 0,
       "username must not contain control characters"},
      {"createUser", kRoot + "&username=%FF&password=pw", 10,
       "Invalid value of parameter: username"},
      {"createUser", kRoot + "&username=" + std::string(65, 'a') + "&password=pw", 0,
       "username must be 1 to 64 characters"},
      {"createUser", create + std::string(73, 'p'), 0, "password must be 1 to 72 bytes"},
      {"createUser", create + "enc:", 0, "password must be 1 to 72 bytes"},
      {"createUser", create + enc(std::string("p\0w", 3)), 0, "password must not contain NUL"},
  };
  for (const auto &r : cases) {
    SCOPED_TRACE(r.query);
    expect(r);
  }
  EXPECT_EQ(names(), kFixtureNames);
}

// Each role given changes its permission and the rest stay; a new password
// replaces the old one for every way of signing in.
TEST_F(UsersTest, UpdateUser) {
  expect({"updateUser", kRoot + "&username=ALICE&settingsRole=false&streamRole=false"
                                "&downloadRole=false&scrobblingEnabled=false"});
  auto alice = record("alice");
  for (const char *role : {"settingsRole", "streamRole", "downloadRole", "scrobblingEnabled"})
    EXPECT_FALSE(alice.value(role, true)) << role;

  expect({"updateUser", kRoot + "&username=alice&streamRole=true&uploadRole=true&email=a%40b"});
  alice = record("alice");
  EXPECT_TRUE(alice.value("streamRole", false));
  EXPECT_FALSE(alice.value("downloadRole", true));
  EXPECT_FALSE(alice.value("uploadRole", true));
  EXPECT_EQ(alice.value("email", "-"), "");
  EXPECT_TRUE(signsIn("alice", kAlicePassword)); // no password given: unchanged

  expect({"updateUser", kRoot + "&username=alice&password=" + enc("fresh")});
  EXPECT_TRUE(signsIn("alice", "fresh"));
  EXPECT_FALSE(signsIn("alice", kAlicePassword));
  EXPECT_FALSE(record("alice").value("downloadRole", true)); // roles untouched

  // A second administrator may step down the first; the last one may not.
  expect({"updateUser", kRoot + "&username=alice&adminRole=true"});
  EXPECT_TRUE(record("alice").value("downloadRole", false)); // administrators hold them all
  expect({"updateUser", kRoot + "&username=root&adminRole=false"});
  expect({"updateUser", kAlice + "&username=alice&adminRole=false", 0,
          std::string(accounts::kLastAdminDemoted)});
  expect({"getUsers", kRoot, 50, std::string(kMsgNotAuthorized)});
  EXPECT_TRUE(send("getUsers", kAlice).ok);
}

TEST_F(UsersTest, UpdateUserRefusals) {
  const std::string update = kRoot + "&username=alice";
  const std::vector<Ask> cases = {
      {"updateUser", kRoot + "&adminRole=true", 10, std::string(kMsgMissingUsername)},
      {"updateUser", kRoot + "&username=&adminRole=true", 10, std::string(kMsgMissingUsername)},
      {"updateUser", kRoot + "&username=ghost&adminRole=true", 70, std::string(kMsgUserNotFound)},
      {"updateUser", kRoot + "&username=%FF%FE", 10, "Invalid value of parameter: username"},
      {"updateUser", kRoot + "&username=alice%00", 10, "Invalid value of parameter: username"},
      {"updateUser", update + "&streamRole=off", 0, "Invalid value of parameter: streamRole"},
      {"updateUser", update + "&password=enc:0g", 0, std::string(kMsgMalformedPassword)},
      {"updateUser", update + "&password=" + std::string(73, 'x'), 0,
       "password must be 1 to 72 bytes"},
      {"updateUser", kRoot + "&username=root&adminRole=false", 0,
       std::string(accounts::kLastAdminDemoted)},
  };
  for (const auto &r : cases) {
    SCOPED_TRACE(r.query);
    expect(r);
  }
  EXPECT_TRUE(record("root").value("adminRole", false));
  EXPECT_TRUE(record("alice").value("streamRole", false));
  EXPECT_TRUE(signsIn("alice", kAlicePassword));
}

// A deleted account is gone for every lookup and every credential; the
// last administrator stays.
TEST_F(UsersTest, DeleteUser) {
  expect({"deleteUser", kRoot + "&username=ALICE"});
  expect({"getUser", kRoot + "&username=alice", 70, std::string(kMsgUserNotFound)});
  expect({"ping", kAlice, 44, std::string(kMsgInvalidAPIKey)});
  auto left = kFixtureNames;
  left.erase(left.begin());
  EXPECT_EQ(names(), left);

  for (const auto &r : std::vector<Ask>{
           {"deleteUser", kRoot + "&username=alice", 70, std::string(kMsgUserNotFound)},
           {"deleteUser", kRoot, 10, std::string(kMsgMissingUsername)},
           {"deleteUser", kRoot + "&username=", 10, std::string(kMsgMissingUsername)},
           {"deleteUser", kRoot + "&username=root", 0, std::string(accounts::kLastAdminDeleted)},
       })
    expect(r);

  // With a second administrator the first may go, and then the second is
  // the last.
  expect({"updateUser", kRoot + "&username=limited&adminRole=true"});
  expect({"deleteUser", kRoot + "&username=root"});
  expect(
      {"deleteUser", kLimited + "&username=limited", 0, std::string(accounts::kLastAdminDeleted)});
  EXPECT_EQ(send("getUsers", kLimited).body["users"]["user"].size(), left.size() - 1);
}

// Who may change which password; after a change only the new password
// signs in, and the account's sessions of the native API have ended.
TEST_F(UsersTest, ChangePassword) {
  std::map<std::string, std::string> current = {{"alice", std::string(kAlicePassword)},
                                                {"root", std::string(kRootPassword)},
                                                {"limited", std::string(kLimitedPassword)}};
  auto session = accounts::openSession({}, pool(), row("alice").ID, "web");
  ASSERT_TRUE(session) << session.error().message();

  struct Case {
    std::string caller; // API key
    std::string target;
    std::string param;
    std::string clear;
    int code = -1;
  };
  const std::vector<Case> cases = {
      {kAlice, "alice", "first", "first"},
      {kAlice, "ALICE", enc("second"), "second"}, // one's own name in any case
      {kAlice, "root", "x", "x", 50},
      {kAlice, "ghost", "x", "x", 50},     // not told whether the name exists
      {kLimited, "limited", "x", "x", 50}, // no settings permission
      {kLimited, "alice", "x", "x", 50},
      {kRoot, "alice", "third", "third"},
      {kRoot, "Limited", "by-admin", "by-admin"},
      {kRoot, "root", enc("root two"), "root two"},
      {kRoot, "ghost", "x", "x", 70},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.caller + " -> " + c.target);
    const auto query = c.caller + "&username=" + c.target + "&password=" + queryEscape(c.param);
    const auto out = send("changePassword", query);
    EXPECT_EQ(out.code, c.code) << out.message;
    if (c.code != -1) {
      EXPECT_EQ(out.message, c.code == 70 ? kMsgUserNotFound : kMsgNotAuthorized);
      continue;
    }
    auto &password = current[text::asciiLower(c.target)];
    EXPECT_FALSE(signsIn(c.target, password));
    password = c.clear;
    EXPECT_TRUE(signsIn(c.target, password));
  }
  for (const auto &[name, password] : current)
    EXPECT_TRUE(signsIn(name, password)) << name;
  auto ended = accounts::sessionUser({}, pool(), *session);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Cause.is(ErrorKind::NotFound));

  for (const auto &r : std::vector<Ask>{
           {"changePassword", kAlice + "&password=x", 10, std::string(kMsgMissingUsername)},
           {"changePassword", kAlice + "&username=alice", 10, std::string(kMsgMissingPassword)},
           {"changePassword", kAlice + "&username=alice&password=enc:1", 0,
            std::string(kMsgMalformedPassword)},
           {"changePassword", kAlice + "&username=alice&password=" + std::string(80, 'y'), 0,
            "password must be 1 to 72 bytes"},
           {"changePassword", kLimited, 50, std::string(kMsgNotAuthorized)},
       })
    expect(r);
  EXPECT_TRUE(signsIn("alice", current["alice"]));
}

// The permissions hold through the whole API: refused streams and
// downloads, scrobbles acknowledged and forgotten.
TEST_F(UsersTest, PermissionsAreEnforced) {
  const std::string track = "&id=" + id(f1_.ID);
  for (const char *endpoint : {"stream", "download"}) {
    SCOPED_TRACE(endpoint);
    expectFailure(endpoint, kLimited + track, 50, kMsgNotAuthorized);
    auto served = get(endpoint, kAlice + track);
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.file);
  }
  expect({"scrobble", kLimited + "&submission=false" + track});
  expect({"scrobble", kAlice + "&submission=false&id=" + id(a1_.ID)});
  const auto entries = payload("getNowPlaying", kRoot, "nowPlaying").value("entry", ordered_json());
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0].value("username", ""), "alice");

  // Taking a permission away takes effect at the next request.
  expect({"updateUser", kRoot + "&username=alice&downloadRole=false"});
  expectFailure("download", kAlice + track, 50, kMsgNotAuthorized);
  EXPECT_EQ(get("stream", kAlice + track).status, 200);
}

// Handlers without the key that seals passwords refuse to set one, and
// still change roles.
TEST_F(UsersTest, WithoutSecretsNoPasswordIsSet) {
  const Handlers handlers{poolPtr()};
  using H = Handlers;
  const std::vector<std::pair<http::Response (H::*)(http::Request &) const, Ask>> cases = {
      {&H::createUser,
       {"createUser", "username=carol&password=pw", 0, std::string(kMsgPasswordsUnavailable)}},
      {&H::changePassword,
       {"changePassword", "username=alice&password=pw", 0, std::string(kMsgPasswordsUnavailable)}},
      {&H::updateUser,
       {"updateUser", "username=alice&password=pw", 0, std::string(kMsgPasswordsUnavailable)}},
      {&H::updateUser, {"updateUser", "username=alice&streamRole=false"}},
  };
  for (const auto &[method, r] : cases) {
    SCOPED_TRACE(r.endpoint + "?" + r.query);
    auto req = requestWith(r.query);
    setUser(req, row("root"));
    const auto out = outcomeOf((handlers.*method)(req));
    EXPECT_EQ(out.code, r.code);
    EXPECT_EQ(out.message, r.message);
  }
  EXPECT_FALSE(record("alice").value("streamRole", true));
  EXPECT_TRUE(signsIn("alice", kAlicePassword));
  EXPECT_EQ(names(), kFixtureNames);
}

// A failing store answers each endpoint's fixed message and is logged once.
TEST_F(UsersTest, StoreFailures) {
  auto closed = db::Pool::Create({}, url());
  ASSERT_TRUE(closed) << closed.error().message();
  (*closed)->Close();
  std::string log;
  auto handlers = newHandlers(
      *closed, nullptr,
      std::make_shared<const logging::Logger>([&log](std::string_view line) { log += line; },
                                              logging::Level::Debug, logging::Format::Text));
  handlers.secrets = secrets();
  using H = Handlers;
  const std::vector<std::pair<http::Response (H::*)(http::Request &) const, Ask>> cases = {
      {&H::getUsers, {"getUsers", "", 0, std::string(kMsgFailedToLoadUsers)}},
      {&H::createUser,
       {"createUser", "username=carol&password=pw", 0, std::string(kMsgFailedToCreateUser)}},
      {&H::updateUser,
       {"updateUser", "username=alice&streamRole=false", 0, std::string(kMsgFailedToLoadUser)}},
      {&H::deleteUser, {"deleteUser", "username=alice", 0, std::string(kMsgFailedToLoadUser)}},
      {&H::changePassword,
       {"changePassword", "username=alice&password=pw", 0, std::string(kMsgFailedToLoadUser)}},
      {&H::getUser, {"getUser", "username=alice", 0, std::string(kMsgFailedToLoadUser)}},
  };
  for (const auto &[method, r] : cases) {
    SCOPED_TRACE(r.endpoint);
    log.clear();
    auto req = requestWith(r.query);
    setUser(req, row("root"));
    const auto out = outcomeOf((handlers.*method)(req));
    EXPECT_EQ(out.code, r.code);
    EXPECT_EQ(out.message, r.message);
    EXPECT_NE(log.find("level=WARN msg=\"subsonic request failed\""), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
