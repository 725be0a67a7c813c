// Managing accounts against a real PostgreSQL: the rules both front ends
// rely on (names, passwords, the last administrator, sessions).
#include "accounts/accounts.h"

#include "support/testdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::accounts {
namespace {

Secrets testSecrets() {
  crypto::Key key;
  key.fill(0x17);
  return Secrets(key);
}

class AccountsTest : public testdb::DatabaseTest {
protected:
  CreatedAccount create(const std::string &name, bool admin = false, Permissions can = {}) {
    auto made =
        createUser({}, pool(), secrets_,
                   {.Username = name, .Password = "pw-" + name, .IsAdmin = admin, .Can = can});
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(CreatedAccount{});
  }

  std::string session(const store::User &user) {
    auto token = openSession({}, pool(), user.ID, "test");
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  }

  bool signedIn(const std::string &token) { return sessionUser({}, pool(), token).has_value(); }

  void exec(std::string_view sql) {
    auto done = pool().Exec({}, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  Secrets secrets_ = testSecrets();
};

TEST_F(AccountsTest, CreatedUsersHoldTheirSecretsProtected) {
  auto made = create("Alice", false, {.Download = false});
  EXPECT_EQ(made.User.Username, "Alice");
  EXPECT_FALSE(made.User.IsAdmin);
  EXPECT_TRUE(made.User.CanStream);
  EXPECT_FALSE(made.User.CanDownload);
  EXPECT_EQ(userByAPIToken({}, pool(), made.APIToken).value_or(store::User{}).ID, made.User.ID);
  EXPECT_EQ(SubsonicPassword(secrets_, made.User).value_or(std::nullopt), "pw-Alice");

  // Any letter case logs in, and names one account.
  auto login = checkLogin({}, pool(), "aLiCe", "pw-Alice");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->ID, made.User.ID);
  EXPECT_TRUE(checkLogin({}, pool(), "alice", "wrong").error().is(ErrorKind::NotFound));
  EXPECT_TRUE(checkLogin({}, pool(), std::string("alice\0x", 7), "pw-Alice")
                  .error()
                  .is(ErrorKind::NotFound));
  EXPECT_TRUE(checkLogin({}, pool(), "\xff", "pw-Alice").error().is(ErrorKind::NotFound));

  auto twin = createUser({}, pool(), secrets_, {.Username = "ALICE", .Password = "x"});
  ASSERT_FALSE(twin);
  EXPECT_TRUE(twin.error().is(ErrorKind::Conflict));
  EXPECT_EQ(twin.error().message(), kUsernameTaken);

  // Administrators hold every permission whatever was asked.
  auto boss = create("boss", true, {.Stream = false, .Download = false, .Scrobble = false});
  EXPECT_TRUE(boss.User.CanStream && boss.User.CanDownload && boss.User.CanScrobble);
}

TEST_F(AccountsTest, NamesAndPasswordsOutsideTheRulesAreRefused) {
  struct Case {
    std::string name, username, password, reason;
  };
  const std::vector<Case> cases = {
      {"empty name", "", "pw", "username must be 1 to 64 characters"},
      {"65 characters", std::string(65, 'a'), "pw", "username must be 1 to 64 characters"},
      {"control character", "a\tb", "pw", "username must not contain control characters"},
      {"C1 control",
       "a\xC2\x85"
       "b",
       "pw", "username must not contain control characters"},
      {"NUL", std::string("a\0b", 3), "pw", "username must be valid UTF-8 without NUL"},
      {"invalid UTF-8", "a\xC3", "pw", "username must be valid UTF-8 without NUL"},
      {"empty password", "bob", "", "password must be 1 to 72 bytes"},
      {"73 bytes", "bob", std::string(73, 'p'), "password must be 1 to 72 bytes"},
      {"NUL in password", "bob", std::string("p\0w", 3), "password must not contain NUL"},
  };
  for (const auto &c : cases) {
    auto made = createUser({}, pool(), secrets_, {.Username = c.username, .Password = c.password});
    ASSERT_FALSE(made) << c.name;
    EXPECT_TRUE(made.error().is(ErrorKind::Invalid)) << c.name;
    EXPECT_EQ(made.error().message(), c.reason) << c.name;
  }
  // The longest allowed: 64 characters (not bytes) and 72 bytes.
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i)
    sixtyFour += "\xC3\xA9"; // é: 64 characters, 128 bytes
  EXPECT_TRUE(
      createUser({}, pool(), secrets_, {.Username = sixtyFour, .Password = std::string(72, 'p')}));
}

// Every spelling of a name reaches its one account, which no second account
// can take, whatever the database's locale; names that only look alike
// stay apart.
TEST_F(AccountsTest, EverySpellingOfANameIsOneAccount) {
  auto localeC = testdb::TestDB::CreateInLocaleC();
  ASSERT_TRUE(localeC) << localeC.error().message();
  struct Case {
    std::string stored;
    std::vector<std::string> spellings;
  };
  const std::vector<Case> cases = {
      {"Zoë", {"ZOË", "zoe\u0308", "ZOE\u0308", "zoë"}},
      {"admin", {"admİn", "ADMİN", "Admin"}},
      {"kate", {"\u212Aate", "KATE"}},
      {"Straße", {"STRASSE", "strasse", "STRA\u1E9EE"}},
      {"\u01C4emal", {"\u01C5emal", "\u01C6emal"}},
  };
  for (db::Pool *db : {&pool(), &(*localeC)->pool()}) {
    SCOPED_TRACE(db == &pool() ? "locale C.UTF-8" : "locale C");
    std::vector<Uuid> ids;
    for (const auto &c : cases) {
      auto made =
          createUser({}, *db, secrets_, {.Username = c.stored, .Password = "pw-" + c.stored});
      ASSERT_TRUE(made) << c.stored << ": " << made.error().message();
      ids.push_back(made->User.ID);
      for (const auto &spelling : c.spellings) {
        SCOPED_TRACE(spelling);
        auto login = checkLogin({}, *db, spelling, "pw-" + c.stored);
        ASSERT_TRUE(login) << login.error().message();
        EXPECT_EQ(login->ID, made->User.ID);
        EXPECT_EQ(userByName({}, *db, spelling).value_or(store::User{}).ID, made->User.ID);
        auto twin = createUser({}, *db, secrets_, {.Username = spelling, .Password = "x"});
        ASSERT_FALSE(twin);
        EXPECT_EQ(twin.error().message(), kUsernameTaken);
      }
    }
    // Renamed to another's spelling: taken; to another spelling of its own
    // name: shown so, and still the one account.
    auto zed = createUser({}, *db, secrets_, {.Username = "zed", .Password = "pw-zed"});
    ASSERT_TRUE(zed);
    EXPECT_EQ(
        updateUser({}, *db, &secrets_, zed->User.ID, {.Username = "ZOE\u0308"}).error().message(),
        kUsernameTaken);
    auto respelled = updateUser({}, *db, &secrets_, ids[0], {.Username = "ZOË"});
    ASSERT_TRUE(respelled) << respelled.error().message();
    EXPECT_EQ(respelled->Username, "ZOË");
    EXPECT_EQ(checkLogin({}, *db, "zoë", "pw-Zoë").value_or(store::User{}).ID, ids[0]);
    // Look-alikes are other names.
    for (const char *apart : {"admın", "zoe", "\uFF41\uFF44\uFF4D\uFF49\uFF4E", "Käte"})
      EXPECT_TRUE(createUser({}, *db, secrets_, {.Username = apart, .Password = "x"})) << apart;
  }
}

TEST_F(AccountsTest, TheLastAdministratorStays) {
  auto first = create("first", true);
  auto demote = updateUser({}, pool(), &secrets_, first.User.ID, {.IsAdmin = false});
  ASSERT_FALSE(demote);
  EXPECT_TRUE(demote.error().is(ErrorKind::Conflict));
  EXPECT_EQ(demote.error().message(), kLastAdminDemoted);
  auto removed = deleteUser({}, pool(), first.User.ID);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), kLastAdminDeleted);

  // With a second administrator either may go, but not both.
  auto second = create("second", true);
  ASSERT_TRUE(updateUser({}, pool(), &secrets_, first.User.ID, {.IsAdmin = false}));
  EXPECT_EQ(deleteUser({}, pool(), second.User.ID).error().message(), kLastAdminDeleted);
  // Unknown users are told apart from the last administrator.
  const auto nobody = Uuid::parse("00000000-0000-4000-8000-000000000000").value();
  EXPECT_TRUE(deleteUser({}, pool(), nobody).error().is(ErrorKind::NotFound));
  EXPECT_TRUE(
      updateUser({}, pool(), &secrets_, nobody, {.IsAdmin = true}).error().is(ErrorKind::NotFound));
}

TEST_F(AccountsTest, UpdatesChangeOnlyWhatIsGiven) {
  auto ann = create("ann");
  create("bob");
  auto renamed =
      updateUser({}, pool(), &secrets_, ann.User.ID, {.Username = "Annie", .CanScrobble = false});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Username, "Annie");
  EXPECT_FALSE(renamed->CanScrobble);
  EXPECT_TRUE(renamed->CanStream);
  EXPECT_EQ(renamed->PasswordHash, ann.User.PasswordHash);

  auto taken = updateUser({}, pool(), &secrets_, ann.User.ID, {.Username = "BOB"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), kUsernameTaken);
  EXPECT_TRUE(updateUser({}, pool(), &secrets_, ann.User.ID, {.Username = ""})
                  .error()
                  .is(ErrorKind::Invalid));

  // Made an administrator, the user holds every permission.
  auto promoted = updateUser({}, pool(), &secrets_, ann.User.ID, {.IsAdmin = true});
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(promoted->CanScrobble);
}

TEST_F(AccountsTest, ANewPasswordEndsTheOtherSessions) {
  auto ann = create("ann");
  auto other = create("other");
  const std::string kept = session(ann.User), dropped = session(ann.User);
  const std::string bystander = session(other.User);
  auto keep = sessionUser({}, pool(), kept);
  ASSERT_TRUE(keep);

  ASSERT_TRUE(changePassword({}, pool(), secrets_, ann.User.ID, "new pw", keep->SessionID));
  EXPECT_TRUE(signedIn(kept));
  EXPECT_FALSE(signedIn(dropped));
  EXPECT_TRUE(signedIn(bystander));
  EXPECT_FALSE(checkLogin({}, pool(), "ann", "pw-ann"));
  auto fresh = checkLogin({}, pool(), "ann", "new pw");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(SubsonicPassword(secrets_, *fresh).value_or(std::nullopt), "new pw");

  // Without a session to keep, all of them end.
  ASSERT_TRUE(changePassword({}, pool(), secrets_, ann.User.ID, "newer pw"));
  EXPECT_FALSE(signedIn(kept));
}

TEST_F(AccountsTest, SessionsIdleForThirtyDaysEnd) {
  auto ann = create("ann");
  const std::string recent = session(ann.User), idle = session(ann.User);
  exec("UPDATE sessions SET last_seen_at = now() - interval '29 days'");
  auto stale = sessionUser({}, pool(), idle);
  ASSERT_TRUE(stale); // 29 days: still good, and now seen again
  exec("UPDATE sessions SET last_seen_at = now() - interval '31 days'");
  EXPECT_FALSE(sessionUser({}, pool(), recent));
  auto listed = sessionsOf({}, pool(), ann.User.ID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u); // the refused one is gone
}

TEST_F(AccountsTest, SessionsEndOnlyForTheirOwner) {
  auto ann = create("ann");
  auto bob = create("bob");
  session(ann.User);
  auto mine = sessionsOf({}, pool(), ann.User.ID);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_TRUE(
      endSessionOf({}, pool(), bob.User.ID, mine->front().ID).error().is(ErrorKind::NotFound));
  EXPECT_TRUE(endSessionOf({}, pool(), ann.User.ID, mine->front().ID));
  EXPECT_TRUE(sessionsOf({}, pool(), ann.User.ID).value_or(std::vector<store::Session>{1}).empty());
}

TEST_F(AccountsTest, DeletingAUserEndsTheirSessions) {
  create("boss", true);
  auto ann = create("ann");
  const std::string token = session(ann.User);
  ASSERT_TRUE(deleteUser({}, pool(), ann.User.ID));
  EXPECT_FALSE(signedIn(token));
  EXPECT_TRUE(sessionsOf({}, pool(), ann.User.ID).value_or(std::vector<store::Session>{1}).empty());
  EXPECT_TRUE(userByAPIToken({}, pool(), ann.APIToken).error().is(ErrorKind::NotFound));
}

TEST_F(AccountsTest, ANewAPITokenRetiresTheOldOne) {
  auto ann = create("ann");
  auto token = regenerateAPIToken({}, pool(), ann.User.ID);
  ASSERT_TRUE(token);
  EXPECT_NE(*token, ann.APIToken);
  EXPECT_TRUE(userByAPIToken({}, pool(), *token));
  EXPECT_FALSE(userByAPIToken({}, pool(), ann.APIToken));
}

TEST_F(AccountsTest, ThrottledLoginsAreRefusedBeforeThePasswordIsChecked) {
  create("ann");
  create("bob");
  LoginThrottle throttle;
  for (int i = 0; i < 10; ++i) {
    auto wrong = login({}, pool(), throttle, "ann", "nope", "10.0.0.1");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Why, LoginRefused::Reason::WrongCredentials);
  }
  // The right password from a fresh address: still refused, by name.
  auto right = login({}, pool(), throttle, "ANN", "pw-ann", "10.0.0.2");
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().Why, LoginRefused::Reason::Throttled);
  EXPECT_GT(right.error().RetryAfter.count(), 0);
  EXPECT_LE(right.error().RetryAfter.count(), 300);
  // Another name from another address is not affected; from the first
  // address it is once that address failed twenty times.
  EXPECT_TRUE(login({}, pool(), throttle, "bob", "pw-bob", "10.0.0.3"));
  create("cy");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(login({}, pool(), throttle, "cy", "nope", "10.0.0.1").error().Why,
              LoginRefused::Reason::WrongCredentials);
  EXPECT_EQ(login({}, pool(), throttle, "bob", "pw-bob", "10.0.0.1").error().Why,
            LoginRefused::Reason::Throttled);
}

// Made-up names from an address (a client probing what the server is) are
// answered as wrong passwords are, but leave the address's own allowance to
// its people; each success there forgets its typing mistakes.
TEST_F(AccountsTest, UnknownNamesDoNotLockOutTheAddress) {
  create("ann");
  create("bob");
  LoginThrottle throttle;
  for (int round = 0; round < 3; ++round) {
    for (const char *who : {"ann", "bob"}) {
      SCOPED_TRACE(std::string(who) + " round " + std::to_string(round));
      for (int i = 0; i < 2; ++i) {
        auto probe = login({}, pool(), throttle, "dummy" + std::to_string(round * 10 + i), "dummy",
                           "10.0.0.1");
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error().Why, LoginRefused::Reason::WrongCredentials);
      }
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login({}, pool(), throttle, who, "typo", "10.0.0.1").error().Why,
                  LoginRefused::Reason::WrongCredentials);
      EXPECT_TRUE(login({}, pool(), throttle, who, "pw-" + std::string(who), "10.0.0.1"));
    }
  }
}

} // namespace
} // namespace tamberlo::accounts
