#include "accounts/accounts.h"

#include "support/testdb.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tamberlo::accounts {
namespace {

// Collects what Bootstrap writes to its banner sink and its logger.
struct Capture {
  std::string banner;
  int bannerWrites = 0;
  std::shared_ptr<std::string> log = std::make_shared<std::string>();

  BannerSink sink() {
    return [this](std::string_view text) {
      banner += text;
      ++bannerWrites;
    };
  }
  logging::LoggerPtr logger() const {
    auto out = log;
    return std::make_shared<const logging::Logger>([out](std::string_view line) { *out += line; },
                                                   logging::Level::Debug, logging::Format::Text);
  }
};

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

Secrets testSecrets() {
  crypto::Key key;
  key.fill(0x42);
  return Secrets(key);
}

class BootstrapTest : public testdb::DatabaseTest {
protected:
  store::Store q() const { return store::Store(pool()); }
  std::int64_t users() const { return q().users.count({}).value_or(-1); }

  Status run(std::string_view username, std::string_view password) {
    return Bootstrap({}, pool(), secrets_, username, password, cap_.logger(), cap_.sink());
  }

  // The stored account must carry the credentials only in protected forms.
  void expectStoredAdmin(const std::string &username, const std::string &password,
                         const std::string &token) {
    auto user = userByName({}, pool(), username);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_TRUE(user->IsAdmin);
    EXPECT_TRUE(VerifyPassword(user->PasswordHash, password));
    EXPECT_TRUE(user->PasswordHash.starts_with("$2b$10$")) << user->PasswordHash;
    EXPECT_NE(user->ApiTokenDigest, token);
    EXPECT_EQ(user->ApiTokenDigest, accounts::apiTokenDigest(token));
    auto byToken = userByAPIToken({}, pool(), token);
    ASSERT_TRUE(byToken) << byToken.error().message();
    EXPECT_EQ(byToken->ID, user->ID);

    ASSERT_TRUE(user->SubsonicPassword);
    EXPECT_TRUE(user->SubsonicPassword->starts_with("v1:")) << *user->SubsonicPassword;
    EXPECT_EQ(user->SubsonicPassword->find(password), std::string::npos);
    auto subsonic = SubsonicPassword(secrets_, *user);
    ASSERT_TRUE(subsonic) << subsonic.error().message();
    EXPECT_EQ(*subsonic, password);

    // One info record naming the account, never its secrets.
    const std::string &log = *cap_.log;
    EXPECT_NE(log.find("msg=\"admin bootstrapped\" username=" + username +
                       " user_id=" + user->ID.toString() + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(lines(log).size(), 1u) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }

  Secrets secrets_ = testSecrets();
  Capture cap_;
};

const std::regex kUrlSafe("[A-Za-z0-9_-]+");

TEST_F(BootstrapTest, GeneratedPassword) {
  ASSERT_TRUE(run("admin", ""));

  EXPECT_EQ(cap_.bannerWrites, 1);
  auto got = lines(cap_.banner);
  ASSERT_EQ(got.size(), 8u) << cap_.banner;
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "--- tamberlo admin bootstrap (shown once) ---");
  EXPECT_EQ(got[2], "username:  admin");
  ASSERT_TRUE(got[3].starts_with("password:  ")) << got[3];
  ASSERT_TRUE(got[4].starts_with("api_token: ")) << got[4];
  EXPECT_EQ(got[5], "(password works for both the native UI and Subsonic clients)");
  EXPECT_EQ(got[6], "---");
  EXPECT_EQ(got[7], "");
  EXPECT_TRUE(cap_.banner.ends_with("---\n\n"));

  const std::string password = got[3].substr(11);
  const std::string token = got[4].substr(11);
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(std::regex_match(password, kUrlSafe)) << password;
  EXPECT_TRUE(std::regex_match(token, kUrlSafe)) << token;
  expectStoredAdmin("admin", password, token);
}

TEST_F(BootstrapTest, ConfiguredPassword) {
  // Used as given: no trimming, no minimum length.
  const std::string password = " pw ";
  ASSERT_TRUE(run("root", password));

  auto got = lines(cap_.banner);
  ASSERT_EQ(got.size(), 7u) << cap_.banner;
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "--- tamberlo admin api token (shown once) ---");
  EXPECT_EQ(got[2], "username:  root");
  ASSERT_TRUE(got[3].starts_with("api_token: ")) << got[3];
  EXPECT_EQ(got[4], "(your configured password now also works for Subsonic clients)");
  EXPECT_EQ(got[5], "---");
  EXPECT_EQ(got[6], "");
  EXPECT_EQ(cap_.banner.find(password), std::string::npos);

  const std::string token = got[3].substr(11);
  EXPECT_EQ(token.size(), 43u);
  expectStoredAdmin("root", password, token);
}

TEST_F(BootstrapTest, DoesNothing) {
  struct Case {
    std::string name;
    bool existingUser;
    std::string username;
  };
  const std::vector<Case> cases = {
      {"no username", false, ""},
      {"a user exists", true, "admin"},
      {"a user exists, no username", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    cap_ = Capture{};
    if (c.existingUser) {
      ASSERT_TRUE(q().users.create({}, {.Username = "someone",
                                        .FoldedName = "someone",
                                        .PasswordHash = "$2b$10$unchanged",
                                        .ApiTokenDigest = accounts::apiTokenDigest("t"),
                                        .IsAdmin = false}));
    }
    const std::int64_t before = users();

    ASSERT_TRUE(run(c.username, "new-password"));
    EXPECT_EQ(users(), before);
    EXPECT_EQ(cap_.banner, "");
    EXPECT_EQ(*cap_.log, "");
    if (c.existingUser) {
      auto user = userByName({}, pool(), "someone");
      ASSERT_TRUE(user);
      EXPECT_EQ(user->PasswordHash, "$2b$10$unchanged");
      EXPECT_FALSE(user->SubsonicPassword);
    }
  }
}

TEST_F(BootstrapTest, NoUsernameRunsNoQuery) {
  pool().Close();
  EXPECT_TRUE(run("", ""));
}

TEST_F(BootstrapTest, Failures) {
  struct Case {
    std::string name;
    std::string password;
    bool closePool;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"password over 72 bytes", std::string(73, 'x'), false, "auth: hash password: "},
      {"database unreachable", "pw", true, "auth: count users: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    cap_ = Capture{};
    if (c.closePool)
      pool().Close();
    auto st = run("admin", c.password);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    EXPECT_EQ(cap_.banner, "");
    EXPECT_EQ(*cap_.log, "");
    if (!c.closePool) {
      EXPECT_EQ(users(), 0);
    }
  }
}

TEST_F(BootstrapTest, SeventyTwoBytePasswordIsAccepted) {
  const std::string password(72, 'y');
  ASSERT_TRUE(run("admin", password));
  auto user = userByName({}, pool(), "admin");
  ASSERT_TRUE(user);
  EXPECT_TRUE(VerifyPassword(user->PasswordHash, password));
}

} // namespace
} // namespace tamberlo::accounts
