// Runs the administration command of the real binary against a database it
// migrates itself: what each command prints, where, and with which status,
// and that what it did is what the server would then see.
#include "harness/harness.h"
#include "library/audio_fixture.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include "accounts/accounts.h"
#include "db/db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

namespace tamberlo {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

using harness::lines;

// The value of the line "label: value".
std::string labelled(const std::string &out, const std::string &label) {
  for (const auto &l : lines(out))
    if (l.starts_with(label + ":")) {
      const auto value = l.find_first_not_of(' ', label.size() + 1);
      return value == std::string::npos ? "" : l.substr(value);
    }
  return "";
}

struct Ran {
  std::optional<int> status;
  std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto tdb = testdb::TestDB::CreateEmpty();
    ASSERT_TRUE(tdb) << tdb.error().message();
    db_ = std::move(*tdb);
    config_ = dir_.write("tamberlo.yaml", "database:\n  url: \"" + db_->url() + "\"\n");
  }
  void TearDown() override { pool_.reset(); } // before the database is dropped

  // tamberlo -config FILE args..., with every log record asked for: only
  // the ones at warn or above may show, and only on standard error.
  Ran tamberlo(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {TAMBERLO_BINARY_PATH, "-config", config_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.merge(std::map<std::string, std::string>{
        {"VOLUTRA_CONFIG", harness::kUnset},
        {"VOLUTRA_DATABASE_URL", harness::kUnset},
        {"VOLUTRA_LOG_LEVEL", "debug"},
        {"VOLUTRA_AUTH_SECRET_KEY_FILE", keyFile()},
        {"VOLUTRA_AUTH_ADMIN_USERNAME", "bootstrap"}, // a command creates nobody by itself
        {"VOLUTRA_LIBRARY_SCAN_PATHS", harness::kUnset},
    });
    harness::Process p(argv, env);
    auto status = p.wait(60s);
    return {status, p.out(), p.err()};
  }

  std::string keyFile() const { return dir_ / "secret.key"; }

  // The database as the server would see it, once a command has migrated it.
  db::Pool &pool() {
    if (!pool_) {
      auto opened = db::Open({}, db_->url());
      EXPECT_TRUE(opened) << opened.error().message();
      pool_ = std::move(*opened);
    }
    return *pool_;
  }

  // Whether the pair logs in, as the native login and Subsonic passwords
  // would (the sealed Subsonic password opens to the same text).
  bool logsIn(const std::string &name, const std::string &password) {
    auto user = accounts::checkLogin({}, pool(), name, password);
    if (!user) {
      EXPECT_TRUE(user.error().is(ErrorKind::NotFound)) << user.error().message();
      return false;
    }
    auto secrets = accounts::LoadSecrets(keyFile());
    EXPECT_TRUE(secrets) << secrets.error().message();
    auto subsonic = accounts::SubsonicPassword(*secrets, *user);
    EXPECT_TRUE(subsonic && *subsonic == password) << name;
    return true;
  }

  TempDir dir_;
  std::unique_ptr<testdb::TestDB> db_;
  std::filesystem::path config_;
  db::PoolPtr pool_;
};

TEST_F(CliTest, ManagesUsersOnAFreshDatabase) {
  auto listed = tamberlo({"user", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "NAME  ADMIN  PERMISSIONS\n");
  EXPECT_EQ(listed.err, "") << "migration records are below warn";

  // The password and the API token, each once, labelled; they work.
  auto root = tamberlo({"user", "add", "root", "--admin"});
  ASSERT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(root.err, "");
  const std::string rootPassword = labelled(root.out, "password");
  const std::string rootToken = labelled(root.out, "api_token");
  EXPECT_EQ(lines(root.out),
            (std::vector<std::string>{"username:  root", "password:  " + rootPassword,
                                      "api_token: " + rootToken}));
  EXPECT_EQ(rootPassword.size(), 24u);
  EXPECT_TRUE(logsIn("root", rootPassword));
  auto byToken = accounts::userByAPIToken({}, pool(), rootToken);
  ASSERT_TRUE(byToken) << byToken.error().message();
  EXPECT_EQ(byToken->Username, "root");
  EXPECT_TRUE(byToken->IsAdmin);

  auto ann = tamberlo({"user", "add", "Ann"});
  ASSERT_EQ(ann.status, 0) << ann.err;
  const std::string annPassword = labelled(ann.out, "password");
  EXPECT_NE(annPassword, rootPassword);
  EXPECT_TRUE(logsIn("Ann", annPassword));
  auto annUser = accounts::userByName({}, pool(), "ann");
  ASSERT_TRUE(annUser) << annUser.error().message();
  EXPECT_FALSE(annUser->IsAdmin);

  // The permissions shown are those held: an administrator holds them all.
  ASSERT_TRUE(accounts::updateUser({}, pool(), nullptr, annUser->ID,
                                   {.CanDownload = false, .CanScrobble = false}));
  ASSERT_TRUE(accounts::updateUser({}, pool(), nullptr, byToken->ID, {.CanStream = false}));
  listed = tamberlo({"user", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "NAME  ADMIN  PERMISSIONS\n"
                        "Ann   no     stream,change_password\n"
                        "root  yes    stream,download,change_password,scrobble\n");

  // A new password in place of the old, and the sessions opened with the
  // old one are over.
  auto session = accounts::openSession({}, pool(), annUser->ID, "phone");
  ASSERT_TRUE(session) << session.error().message();
  auto reset = tamberlo({"user", "reset-password", "ANN"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  const std::string newPassword = labelled(reset.out, "password");
  EXPECT_EQ(lines(reset.out),
            (std::vector<std::string>{"username:  Ann", "password:  " + newPassword}));
  EXPECT_NE(newPassword, annPassword);
  EXPECT_FALSE(logsIn("Ann", annPassword));
  EXPECT_TRUE(logsIn("Ann", newPassword));
  auto ended = accounts::sessionUser({}, pool(), *session);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Cause.is(ErrorKind::NotFound)) << ended.error().Cause.message();

  auto removed = tamberlo({"user", "delete", "ann"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "deleted user Ann\n");
  EXPECT_TRUE(accounts::userByName({}, pool(), "Ann").error().is(ErrorKind::NotFound));

  // After "--" a name may start with a dash.
  auto dashed = tamberlo({"user", "add", "--", "-x"});
  EXPECT_EQ(labelled(dashed.out, "username"), "-x") << dashed.err;
  EXPECT_EQ(tamberlo({"user", "delete", "--", "-x"}).out, "deleted user -x\n");

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // A name is one whatever its letter case and Unicode form.
  ASSERT_EQ(tamberlo({"user", "add", "Straße"}).status, 0);
  const std::vector<Refused> refused = {
      {{"user", "add", "ROOT"}, "tamberlo: user add: username taken\n"},
      {{"user", "add", "STRASSE"}, "tamberlo: user add: username taken\n"},
      {{"user", "add", "STRA\u1E9EE"}, "tamberlo: user add: username taken\n"},
      {{"user", "add", "tab\tbed"},
       "tamberlo: user add: username must not contain control characters\n"},
      {{"user", "delete", "root"}, "tamberlo: user delete: cannot delete the last administrator\n"},
      {{"user", "delete", "ann"}, "tamberlo: user delete: user not found\n"},
      {{"user", "reset-password", "nobody"}, "tamberlo: user reset-password: user not found\n"},
  };
  for (const auto &c : refused) {
    auto r = tamberlo(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  // Any spelling names the account.
  EXPECT_EQ(tamberlo({"user", "delete", "STRASSE"}).out, "deleted user Straße\n");
  // None of them changed anything.
  EXPECT_TRUE(logsIn("root", rootPassword));
  EXPECT_EQ(tamberlo({"user", "list"}).out,
            "NAME  ADMIN  PERMISSIONS\nroot  yes    stream,download,change_password,scrobble\n");
}

TEST_F(CliTest, ScanPrintsItsCounters) {
  using library::testing::audioFiles;
  TempDir music;
  music.copy(audioFiles().mp3, "a/one.mp3");
  music.copy(audioFiles().flac, "b/two.flac");
  // A folder that is not there is counted, logged at warn, and fails nothing.
  const std::map<std::string, std::string> paths = {
      {"VOLUTRA_LIBRARY_SCAN_PATHS", music.path().string() + ":" + (dir_ / "missing")}};

  auto first = tamberlo({"scan"}, paths);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, R"({"scanned":2,"added":2,"updated":0,"skipped":0,"errored":1,"removed":0})"
                       "\n");
  const auto records = lines(first.err);
  ASSERT_EQ(records.size(), 1u) << first.err;
  EXPECT_NE(records[0].find("level=WARN msg=\"library scan walk error\""), std::string::npos)
      << records[0];

  // The tracks were written where the server reads them.
  auto again = tamberlo({"scan"}, paths);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out),
            nlohmann::json::parse(
                R"({"scanned":2,"added":0,"updated":0,"skipped":2,"errored":1,"removed":0})"));
}

// Run without the server's key setting, a command would seal passwords
// under a new key the server never reads: with accounts present it refuses.
TEST_F(CliTest, NoNewKeyOnceAccountsExist) {
  ASSERT_EQ(tamberlo({"user", "add", "ann"}).status, 0);
  const std::string elsewhere = (dir_.path() / "other.key").string();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"user", "add", "bob"},
        std::vector<std::string>{"user", "reset-password", "ann"}}) {
    SCOPED_TRACE(args[1]);
    auto r = tamberlo(args, {{"VOLUTRA_AUTH_SECRET_KEY_FILE", elsewhere}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tamberlo: user " + args[1] + ": secret key file \"" + elsewhere +
                         "\" not found: run the command with the server's settings "
                         "(auth.secret_key_file, VOLUTRA_AUTH_SECRET_KEY_FILE)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
  }
}

// The server that starts migrates; a command leaves a database of another
// version alone, since a server of that version may be running on it.
TEST_F(CliTest, ADatabaseOfAnotherVersionIsLeftAlone) {
  ASSERT_EQ(tamberlo({"user", "add", "ann"}).status, 0); // a new database is migrated
  const auto older = std::to_string(db::LatestMigrationVersion() - 1);
  ASSERT_TRUE(pool().Exec({}, "UPDATE schema_migrations SET version = " + older));
  auto r = tamberlo({"user", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tamberlo: user list: database: schema at version " + older +
                       ", this build needs " + std::to_string(db::LatestMigrationVersion()) + "\n");
  auto version = pool().Query({}, "SELECT version FROM schema_migrations");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->text(0, 0), older);
}

TEST_F(CliTest, FailuresEndWithOneLineAndStatusOne) {
  const std::string unreachable = "postgres://nobody@127.0.0.1:1/x";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {{"scan"},
       {{"VOLUTRA_DATABASE_URL", unreachable},
        {"VOLUTRA_LIBRARY_SCAN_PATHS", dir_.path().string()}},
       "tamberlo: scan: open db: db: ping: "},
      {{"user", "list"},
       {{"VOLUTRA_DATABASE_URL", unreachable}},
       "tamberlo: user list: open db: db: ping: "},
      {{"scan"}, {}, "tamberlo: scan: no music folders configured (library.scan_paths)\n"},
      {{"user", "add", "ann"},
       {{"VOLUTRA_AUTH_SECRET_KEY_FILE", dir_.path().string()}},
       "tamberlo: user add: load secret key: "},
      {{"user", "list"},
       {{"VOLUTRA_LOG_LEVEL", "loud"}},
       "tamberlo: user list: init logger: unknown log level \"loud\"\n"},
  };
  for (const auto &c : cases) {
    auto r = tamberlo(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.errPrefix;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "") << c.errPrefix;
  }
}

// Wrong usage is found before anything is read: the configuration here
// would fail any command that ran.
TEST_F(CliTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "unknown command \"serve\""},
      {{"--", "users"}, "unknown command \"users\""},
      {{"user"}, "user: missing subcommand (list, add, reset-password, delete)"},
      {{"user", "rename", "ann"}, "unknown command \"user rename\""},
      {{"user", "list", "all"}, "user list: unexpected argument \"all\""},
      {{"user", "add"}, "user add: missing NAME"},
      {{"user", "add", "--admin"}, "user add: missing NAME"},
      {{"user", "add", "ann", "bob"}, "user add: unexpected argument \"bob\""},
      {{"user", "add", "ann", "--force"}, "user add: flag provided but not defined: --force"},
      {{"user", "delete", "ann", "--admin"}, "user delete: flag provided but not defined: --admin"},
      {{"user", "reset-password"}, "user reset-password: missing NAME"},
      {{"scan", "now"}, "scan: unexpected argument \"now\""},
  };
  for (const auto &c : cases) {
    auto r = tamberlo(c.args, {{"VOLUTRA_LOG_LEVEL", "loud"}});
    EXPECT_EQ(r.status, 2) << c.complaint << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.complaint + "\n")) << r.err;
    EXPECT_NE(r.err.find("\n  user reset-password NAME "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

} // namespace
} // namespace tamberlo
