#include "accounts/accounts.h"
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace tamberlo::accounts {
namespace {

namespace fs = std::filesystem;

class SecretsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tamberlo-auth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

Secrets fixedSecrets(std::uint8_t fill) {
  crypto::Key key;
  key.fill(fill);
  return Secrets(key);
}

TEST_F(SecretsTest, CreatesThePrivateKeyFileOnceAndReusesIt) {
  config::AuthConfig cfg;
  cfg.SecretKeyFile = (dir_ / "state" / "secret.key").string();

  auto first = LoadSecrets(cfg.SecretKeyFile);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(fs::file_size(cfg.SecretKeyFile), 32u);
  EXPECT_EQ(modeOf(cfg.SecretKeyFile), 0600);
  EXPECT_EQ(modeOf(dir_ / "state"), 0700);

  auto sealed = first->seal("hunter2");
  ASSERT_TRUE(sealed);
  auto second = LoadSecrets(cfg.SecretKeyFile);
  ASSERT_TRUE(second) << second.error().message();
  auto opened = second->open(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "hunter2");
}

TEST_F(SecretsTest, DefaultKeyFileFollowsXdgStateHome) {
  const char *old = std::getenv("XDG_STATE_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  auto path = config::secretKeyFile(config::AuthConfig{});
  auto secrets = path ? LoadSecrets(*path) : Result<Secrets>(fail(path.error()));
  if (old)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(secrets) << secrets.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "tamberlo" / "secret.key"));
}

TEST_F(SecretsTest, UnusableKeyFileStopsStartUp) {
  const fs::path shortKey = dir_ / "short.key";
  std::ofstream(shortKey) << "too short";
  const fs::path folder = dir_ / "folder.key";
  fs::create_directory(folder);

  for (const auto &path : {shortKey, folder}) {
    config::AuthConfig cfg;
    cfg.SecretKeyFile = path.string();
    auto secrets = LoadSecrets(cfg.SecretKeyFile);
    ASSERT_FALSE(secrets) << path;
    EXPECT_TRUE(secrets.error().message().starts_with("load secret key: "))
        << secrets.error().message();
  }
  // A bad key file is never replaced by a fresh key.
  EXPECT_EQ(fs::file_size(shortKey), 9u);
}

TEST(Secrets, SealedValuesOpenOnlyUnderTheirKey) {
  auto secrets = fixedSecrets(7);
  auto a = secrets.seal("pass");
  auto b = secrets.seal("pass");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("v1:")) << *a;
  EXPECT_NE(*a, *b); // fresh nonce every time

  Secrets copy = secrets; // copies share the key
  EXPECT_EQ(copy.open(*a).value_or("?"), "pass");
  EXPECT_FALSE(fixedSecrets(8).open(*a));
}

TEST(Secrets, SubsonicPassword) {
  auto secrets = fixedSecrets(1);
  auto sealed = secrets.seal("pw<&>");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<std::string> want; // nullopt: no password
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"sealed", *sealed, "pw<&>"},
      {"plain text from before sealing", "legacy", "legacy"},
      {"empty plain text", "", ""},
      {"tampered", tampered, std::nullopt, true},
  };
  for (const auto &c : cases) {
    store::User user;
    user.SubsonicPassword = c.stored;
    auto got = SubsonicPassword(secrets, user);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with("auth: open subsonic password: "))
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

} // namespace
} // namespace tamberlo::accounts
