#include "testdb.h"

#include "logging/logging.h"

#include <atomic>
#include <cstdlib>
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

Result<std::unique_ptr<TestDB>> TestDB::CreateEmpty() {
  auto server = ServerURL();
  if (!server)
    return fail(server.error());
  std::unique_ptr<TestDB> t(new TestDB());
  t->adminURL_ = *server;
  const std::string name = uniqueName();
  // The name is ours and made of [a-z0-9_]: safe to put into the statement.
  if (auto st = adminExec(t->adminURL_, "CREATE DATABASE " + name); !st)
    return fail(std::move(st.error()).wrap("create test database"));
  t->name_ = name;
  t->url_ = WithDatabase(t->adminURL_, name);
  return t;
}

Result<std::unique_ptr<TestDB>> TestDB::Create() {
  auto t = CreateEmpty();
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
