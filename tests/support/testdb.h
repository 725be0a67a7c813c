// A private, freshly migrated PostgreSQL database for one test.
//
// TestDB::Create() connects to the server named by the environment variable
// TAMBERLO_TEST_DATABASE_URL (scripts/lib/postgres.sh starts one and exports
// it), creates a database with a unique name as a copy of a migrated template
// and opens a db::Pool over it. The template ("tamberlo_tpl_" and a digest of
// the migrations compiled in) is made by the first test process that needs it
// and kept on the server for later runs. The destructor closes the pool and
// drops the database, so tests running in parallel (ctest -j) never see each
// other's rows.
//
// A missing variable is a test failure, never a skip. Typical use:
//
//   class AlbumTest : public tamberlo::testdb::DatabaseTest {};
//   TEST_F(AlbumTest, Finds) {
//     tamberlo::store::Store q(pool());
//     ...
//   }
//
// or, without the fixture:
//
//   auto tdb = tamberlo::testdb::TestDB::Create();
//   ASSERT_TRUE(tdb) << tdb.error().message();
//   use (*tdb)->pool(), (*tdb)->url()
#pragma once

#include "common/error.h"
#include "db/db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tamberlo::testdb {

// The value of TAMBERLO_TEST_DATABASE_URL, or an error naming the variable.
Result<std::string> ServerURL();

class TestDB {
public:
  // A new migrated database and a pool over it.
  static Result<std::unique_ptr<TestDB>> Create();
  // A new empty database (no migrations run, no pool opened): for migration tests.
  static Result<std::unique_ptr<TestDB>> CreateEmpty();
  // A new database whose locale is C (lower() and the default collation
  // know ASCII only), migrated from nothing, and a pool over it: for what
  // must hold on any locale (the test server's own is C.UTF-8).
  static Result<std::unique_ptr<TestDB>> CreateInLocaleC();

  ~TestDB();
  TestDB(const TestDB &) = delete;
  TestDB &operator=(const TestDB &) = delete;

  const std::string &url() const { return url_; }   // postgres:// URL of this database
  const std::string &name() const { return name_; } // its name
  db::Pool &pool() const { return *pool_; }         // requires Create()
  const db::PoolPtr &poolPtr() const { return pool_; }

private:
  TestDB() = default;
  // CREATE DATABASE <fresh name><options>.
  static Result<std::unique_ptr<TestDB>> createDatabase(const std::string &options);
  std::string adminURL_;
  std::string name_;
  std::string url_;
  db::PoolPtr pool_;
};

// A fixture holding one TestDB per test; SetUp fails the test when the
// database cannot be made.
class DatabaseTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override { tdb_.reset(); }
  db::Pool &pool() const { return tdb_->pool(); }
  const db::PoolPtr &poolPtr() const { return tdb_->poolPtr(); }
  const std::string &url() const { return tdb_->url(); }

private:
  std::unique_ptr<TestDB> tdb_;
};

// The URL with its database name replaced (postgres:// URLs or keyword form).
std::string WithDatabase(const std::string &url, const std::string &database);

} // namespace tamberlo::testdb
