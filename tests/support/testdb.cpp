#include "testdb.h"

#include "common/crypto.h"
#include "db/migrations_embedded.h"
#include "logging/logging.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <unistd.h>

namespace tamberlo::testdb {

namespace {

std::string uniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "tamberlo_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 1000000);
}

Status adminExec(const std::string &adminURL, const std::string &sql) {
  auto pool = db::Pool::Create({}, adminURL);
  if (!pool)
    return fail(pool.error());
  auto r = (*pool)->Exec({}, sql);
  if (!r)
    return fail(r.error());
  return {};
}

// Named after the migrations compiled in, so a server that outlives a test
// run (a developer's own) never hands out a template of an older schema.
std::string templateName() {
  std::string all;
  for (const db::detail::EmbeddedFile &f : db::detail::embeddedMigrationFiles()) {
    // Lengths first: no two different sets of files hash the same text.
    all += std::to_string(f.name.size()) + ":" + std::string(f.name) + ":" +
           std::to_string(f.text.size()) + ":" + std::string(f.text) + ";";
  }
  return "tamberlo_tpl_" + crypto::sha256Hex(all).substr(0, 16);
}

// Any fixed number does: it only has to be the same in every test process.
constexpr const char *kTemplateLockKey = "7405713912";

// Makes the migrated template unless it exists. Test processes started
// together (ctest -j) take turns through an advisory lock on one connection;
// the template is built under another name and renamed when complete, so
// nobody ever clones a half-migrated database. Returns what CREATE DATABASE
// needs after the new name to copy it.
Result<std::string> buildTemplate(const std::string &adminURL, const std::string &name) {
  auto pool = db::Pool::Create({}, adminURL);
  if (!pool)
    return fail(pool.error());
  auto conn = (*pool)->Acquire({});
  if (!conn)
    return fail(conn.error());
  if (auto r = conn->Exec({}, "SELECT pg_advisory_lock($1)", {kTemplateLockKey}); !r)
    return fail(std::move(r.error()).wrap("lock"));
  // Released when the connection closes too, so an early return is safe.
  struct Unlock {
    db::PooledConn &conn;
    ~Unlock() { (void)conn.Exec({}, "SELECT pg_advisory_unlock($1)", {kTemplateLockKey}); }
  } unlock{*conn};

  // Copying the files ran the database tests about a quarter faster than the
  // default WAL_LOG on the throwaway server (fsync off); before 15 it is the
  // only way and cannot be named.
  auto version = conn->Query({}, "SELECT current_setting('server_version_num')::int >= 150000");
  if (!version || version->empty())
    return fail(version ? Error("no server version") : version.error());
  const std::string clone =
      " TEMPLATE " + name + (version->text(0, 0) == "t" ? " STRATEGY FILE_COPY" : "");

  auto found = conn->Query({}, "SELECT 1 FROM pg_database WHERE datname = $1", {name});
  if (!found)
    return fail(found.error());
  if (!found->empty())
    return clone;

  // Left behind when a process died while building: nobody else builds now.
  const std::string building = name + "_build";
  if (auto r = conn->Exec({}, "DROP DATABASE IF EXISTS " + building + " WITH (FORCE)"); !r)
    return fail(std::move(r.error()).wrap("drop unfinished template"));
  if (auto r = conn->Exec({}, "CREATE DATABASE " + building); !r)
    return fail(std::move(r.error()).wrap("create template"));
  if (auto st = db::Migrate(WithDatabase(adminURL, building), logging::Discard()); !st)
    return fail(std::move(st.error()).wrap("migrate template"));
  // Cloning fails while anyone is connected to the template: refuse new
  // connections for good (clones still accept them), end any left over.
  if (auto r = conn->Exec({}, "ALTER DATABASE " + building + " WITH ALLOW_CONNECTIONS false"); !r)
    return fail(std::move(r.error()).wrap("close template"));
  if (auto r = conn->Exec({},
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = $1 AND pid <> pg_backend_pid()",
                          {building});
      !r)
    return fail(std::move(r.error()).wrap("close template"));
  if (auto r = conn->Exec({}, "ALTER DATABASE " + building + " RENAME TO " + name); !r)
    return fail(std::move(r.error()).wrap("rename template"));
  return clone;
}

// The clause that copies the template, which exists once this returns; the
// server is asked once per process.
Result<std::string> templateClause(const std::string &adminURL) {
  static std::mutex mu;
  static std::string checkedURL;
  static std::string clause;
  std::lock_guard lock(mu);
  if (checkedURL != adminURL) {
    auto built = buildTemplate(adminURL, templateName());
    if (!built)
      return fail(std::move(built.error()).wrap("template database"));
    clause = std::move(*built);
    checkedURL = adminURL;
  }
  return clause;
}

} // namespace

Result<std::string> ServerURL() {
  const char *url = std::getenv("TAMBERLO_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0')
    return fail("TAMBERLO_TEST_DATABASE_URL is not set: start a server with "
                "scripts/lib/postgres.sh (pg_start_throwaway) or run scripts/test");
  return std::string(url);
}

std::string WithDatabase(const std::string &url, const std::string &database) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return url + " dbname=" + database; // keyword form: the last dbname wins
  const std::size_t start = scheme + 3;
  const std::size_t query = url.find_first_of("?#", start);
  const std::size_t slash = url.find('/', start);
  const std::size_t end = query == std::string::npos ? url.size() : query;
  if (slash == std::string::npos || slash > end)
    return url.substr(0, end) + "/" + database + url.substr(end);
  return url.substr(0, slash + 1) + database + url.substr(end);
}

Result<std::unique_ptr<TestDB>> TestDB::createDatabase(const std::string &options) {
  auto server = ServerURL();
  if (!server)
    return fail(server.error());
  std::unique_ptr<TestDB> t(new TestDB());
  t->adminURL_ = *server;
  const std::string name = uniqueName();
  // The names are ours and made of [a-z0-9_]: safe to put into the statement.
  if (auto st = adminExec(t->adminURL_, "CREATE DATABASE " + name + options); !st)
    return fail(std::move(st.error()).wrap("create test database"));
  t->name_ = name;
  t->url_ = WithDatabase(t->adminURL_, name);
  return t;
}

Result<std::unique_ptr<TestDB>> TestDB::CreateEmpty() {
  return createDatabase("");
}

Result<std::unique_ptr<TestDB>> TestDB::CreateInLocaleC() {
  // Another locale than the server's needs template0.
  auto t = createDatabase(" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
  if (!t)
    return t;
  if (auto st = db::Migrate((*t)->url_, logging::Discard()); !st)
    return fail(std::move(st.error()).wrap("migrate test database"));
  auto pool = db::Open({}, (*t)->url_);
  if (!pool)
    return fail(std::move(pool.error()).wrap("open test database"));
  (*t)->pool_ = std::move(*pool);
  return t;
}

Result<std::unique_ptr<TestDB>> TestDB::Create() {
  auto server = ServerURL();
  if (!server)
    return fail(server.error());
  auto clause = templateClause(*server);
  if (!clause)
    return fail(clause.error());
  // Copying the template is much cheaper than running every migration again.
  auto t = createDatabase(*clause);
  if (!t)
    return t;
  auto pool = db::Open({}, (*t)->url_);
  if (!pool)
    return fail(std::move(pool.error()).wrap("open test database"));
  (*t)->pool_ = std::move(*pool);
  return t;
}

TestDB::~TestDB() {
  if (pool_)
    pool_->Close();
  pool_.reset();
  if (!name_.empty())
    (void)adminExec(adminURL_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

void DatabaseTest::SetUp() {
  auto t = TestDB::Create();
  ASSERT_TRUE(t) << t.error().message();
  tdb_ = std::move(*t);
}

} // namespace tamberlo::testdb
