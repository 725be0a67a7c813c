// Users stored before names had a folded key, on a database whose locale is
// C: migration 20 adds the key, the start-up fills it, and names that now
// fold alike stop the start naming every one of them, dropping none.
#include "accounts/accounts.h"

#include "db/migrations_embedded.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamberlo::accounts {
namespace {

constexpr std::int64_t kFoldedNames = 20;

// A logger whose lines the test can read.
struct CapturedLog {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  logging::LoggerPtr logger() const {
    auto t = text;
    auto m = mu;
    return std::make_shared<const logging::Logger>(
        [t, m](std::string_view line) {
          std::lock_guard lk(*m);
          t->append(line);
        },
        logging::Level::Debug, logging::Format::Text);
  }
};

class StoredNamesTest : public ::testing::Test {
protected:
  // The database as it stood before migration 20, whose rows the test adds.
  void SetUp() override {
    auto t = testdb::TestDB::CreateInLocaleC();
    ASSERT_TRUE(t) << t.error().message();
    tdb_ = std::move(*t);
    std::string_view down;
    std::int64_t before = 0;
    for (const auto &f : db::detail::embeddedMigrationFiles()) {
      std::int64_t version = 0;
      std::from_chars(f.name.data(), f.name.data() + f.name.size(), version);
      if (version == kFoldedNames && f.name.ends_with(".down.sql"))
        down = f.text;
      else if (version < kFoldedNames)
        before = std::max(before, version);
    }
    ASSERT_FALSE(down.empty());
    ASSERT_EQ(db::LatestMigrationVersion(), kFoldedNames) << "undo the later migrations too";
    // One statement at a time: statements with parameters go one by one.
    for (std::size_t at = 0; at < down.size();) {
      const std::size_t end = std::min(down.find(';', at), down.size());
      if (down.substr(at, end - at).find_first_not_of(" \n") != std::string_view::npos)
        exec(down.substr(at, end - at));
      at = end + 1;
    }
    exec("UPDATE schema_migrations SET version = " + std::to_string(before));
  }

  void exec(std::string_view sql, const db::Args &args = {}) {
    auto done = pool().Exec({}, sql, args);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  db::Pool &pool() const { return tdb_->pool(); }

  // A user as the earlier schema stored them: the locale's lower() kept
  // names unique, which under C knows ASCII only.
  void legacyUser(const std::string &name) {
    auto hash = crypto::bcryptHash("pw-" + name, 4);
    ASSERT_TRUE(hash);
    exec("INSERT INTO users (username, password_hash, api_token) VALUES ($1, $2, $3)",
         {name, *hash, apiTokenDigest("token-" + name)});
  }

  Status migrateAndFold(const logging::LoggerPtr &logger = logging::Discard()) {
    if (auto st = db::Migrate(tdb_->url(), logging::Discard()); !st)
      return st;
    return foldStoredNames({}, pool(), logger);
  }

  // name -> folded name ("-" for none), in the order they were made.
  std::vector<std::string> keys() const {
    auto rows = pool().Query(
        {}, "SELECT username, coalesce(username_folded, '-') FROM users ORDER BY created_at, id");
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (int i = 0; rows && i < rows->size(); ++i)
      out.push_back(std::string(rows->text(i, 0)) + " -> " + std::string(rows->text(i, 1)));
    return out;
  }

  std::string idOf(const std::string &name) const {
    auto rows = pool().Query({}, "SELECT id FROM users WHERE username = $1", {name});
    EXPECT_TRUE(rows && rows->size() == 1) << name;
    return rows && rows->size() == 1 ? std::string(rows->text(0, 0)) : "";
  }

  std::unique_ptr<testdb::TestDB> tdb_;
};

TEST_F(StoredNamesTest, UsersFromBeforeGetTheirFoldedNames) {
  for (const char *name : {"Admin", "\u212Aate", "Zoë", "Straße"})
    legacyUser(name);
  CapturedLog log;
  ASSERT_TRUE(migrateAndFold(log.logger()));
  EXPECT_NE(log.text->find("msg=\"user names folded\" users=4"), std::string::npos) << *log.text;
  EXPECT_EQ(keys(), (std::vector<std::string>{"Admin -> admin", "\u212Aate -> kate", "Zoë -> zoë",
                                              "Straße -> strasse"}));

  // Every spelling logs in to its account; none can be taken again.
  const std::vector<std::pair<std::string, std::string>> logins = {
      {"ADMİN", "Admin"}, {"kate", "\u212Aate"}, {"ZOE\u0308", "Zoë"}, {"STRASSE", "Straße"}};
  for (const auto &[spelling, stored] : logins) {
    auto login = checkLogin({}, pool(), spelling, "pw-" + stored);
    ASSERT_TRUE(login) << spelling << ": " << login.error().message();
    EXPECT_EQ(login->Username, stored);
    auto twin =
        createUser({}, pool(), Secrets(crypto::Key{}), {.Username = spelling, .Password = "x"});
    ASSERT_FALSE(twin) << spelling;
    EXPECT_EQ(twin.error().message(), kUsernameTaken) << spelling;
  }

  // Once filled, a start finds nothing to do.
  CapturedLog again;
  ASSERT_TRUE(foldStoredNames({}, pool(), again.logger()));
  EXPECT_EQ(*again.text, "");
}

TEST_F(StoredNamesTest, NamesThatNowFoldAlikeStopTheStartNamingEveryOne) {
  for (const char *name : {"Zoë", "bob", "ZOË", "Straße", "zoe\u0308", "STRASSE"})
    legacyUser(name);
  auto st = migrateAndFold();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Conflict)) << st.error().message();
  const std::string message = st.error().message();
  for (const char *name : {"Zoë", "ZOË", "zoe\u0308", "Straße", "STRASSE"}) {
    EXPECT_NE(message.find("\"" + std::string(name) + "\" (id " + idOf(name) + ")"),
              std::string::npos)
        << name << ": " << message;
  }
  EXPECT_EQ(message.find("bob"), std::string::npos) << message;
  EXPECT_NE(message.find("rename"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // Nothing written, nobody dropped.
  EXPECT_EQ(keys(), (std::vector<std::string>{"Zoë -> -", "bob -> -", "ZOË -> -", "Straße -> -",
                                              "zoe\u0308 -> -", "STRASSE -> -"}));
  // Every start refuses alike until the operator renames.
  EXPECT_EQ(foldStoredNames({}, pool(), logging::Discard()).error().message(), message);

  exec("UPDATE users SET username = 'Zoë 2' WHERE username = 'ZOË'");
  exec("UPDATE users SET username = 'Zoë 3' WHERE username = 'zoe\u0308'");
  exec("UPDATE users SET username = 'Strasse B' WHERE username = 'STRASSE'");
  auto after = foldStoredNames({}, pool(), logging::Discard());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(keys(), (std::vector<std::string>{"Zoë -> zoë", "bob -> bob", "Zoë 2 -> zoë 2",
                                              "Straße -> strasse", "Zoë 3 -> zoë 3",
                                              "Strasse B -> strasse b"}));
}

// Instances starting together on one database: each waits for the one
// filling, then finds nothing left.
TEST_F(StoredNamesTest, InstancesStartingTogetherFillOnce) {
  for (int i = 0; i < 20; ++i)
    legacyUser("User" + std::to_string(i));
  ASSERT_TRUE(db::Migrate(tdb_->url(), logging::Discard()));
  std::vector<CapturedLog> logs(4);
  std::vector<Status> results(logs.size());
  std::vector<std::thread> starts;
  for (std::size_t i = 0; i < logs.size(); ++i)
    starts.emplace_back([&, i] { results[i] = foldStoredNames({}, pool(), logs[i].logger()); });
  for (auto &t : starts)
    t.join();
  int filled = 0;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_TRUE(results[i]) << results[i].error().message();
    filled += logs[i].text->find("msg=\"user names folded\" users=20") != std::string::npos;
  }
  EXPECT_EQ(filled, 1);
  for (const auto &key : keys())
    EXPECT_EQ(key.find(" -> -"), std::string::npos) << key;
}

} // namespace
} // namespace tamberlo::accounts
