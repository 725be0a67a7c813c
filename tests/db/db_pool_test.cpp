#include "db/db.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tamberlo::db {
namespace {

using namespace std::chrono_literals;
using testdb::DatabaseTest;

TEST(PoolConfig, StripsPoolParametersOnly) {
  struct Case {
    std::string url, conninfo;
    int maxConns;
  } cases[] = {
      {"postgres://u:p@h:5/d", "postgres://u:p@h:5/d", -1},
      {"postgres://u@h/d?pool_max_conns=7", "postgres://u@h/d", 7},
      {"postgres://u@h/d?sslmode=disable&pool_max_conns=2&application_name=x",
       "postgres://u@h/d?sslmode=disable&application_name=x", 2},
      {"postgresql://h/d?pool_max_conn_lifetime=1h30m&pool_min_conns=1&connect_timeout=3",
       "postgresql://h/d?connect_timeout=3", -1},
      {"host=h dbname=d", "host=h dbname=d", -1},
  };
  const int defaultMax = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  for (const auto &c : cases) {
    auto cfg = ParsePoolConfig(c.url);
    ASSERT_TRUE(cfg) << c.url << ": " << cfg.error().message();
    EXPECT_EQ(cfg->conninfo, c.conninfo);
    EXPECT_EQ(cfg->maxConns, c.maxConns < 0 ? defaultMax : c.maxConns) << c.url;
  }
  auto cfg =
      ParsePoolConfig("postgres://h/d?pool_max_conn_lifetime=1h30m&pool_acquire_timeout=250ms");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->maxConnLifetime, 90min);
  EXPECT_EQ(cfg->acquireTimeout, 250ms);

  for (const char *bad : {"postgres://h/d?pool_max_conns=0", "postgres://h/d?pool_max_conns=x",
                          "postgres://h/d?pool_max_conn_idle_time=10"})
    EXPECT_FALSE(ParsePoolConfig(bad)) << bad;
}

TEST(PoolConfig, RedactsPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgres://ann:s3cret@h:5432/d", "postgres://ann:xxxxx@h:5432/d"},
      {"postgres://ann@h/d?password=s3cret&sslmode=disable",
       "postgres://ann@h/d?password=xxxxx&sslmode=disable"},
      {"host=h password='a b' dbname=d", "host=h password=xxxxx dbname=d"},
      {"postgres://h/d", "postgres://h/d"},
  };
  for (const auto &[in, want] : cases)
    EXPECT_EQ(RedactURL(in), want);
}

class PoolTest : public DatabaseTest {
protected:
  PoolPtr openWith(std::string_view params) {
    const std::string sep = url().find('?') == std::string::npos ? "?" : "&";
    auto pool = Open({}, url() + sep + std::string(params));
    EXPECT_TRUE(pool) << pool.error().message();
    return pool ? *pool : nullptr;
  }
};

TEST_F(PoolTest, SessionsRunInUTCWithTextValuesIntact) {
  auto rows = pool().Query({}, "SELECT current_setting('TimeZone'), $1::bytea, $2::text, $3::int",
                           {Arg::bytes(std::vector<std::uint8_t>{0, 1, 0xff}), Arg(), 42});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->text(0, 0), "UTC");
  EXPECT_EQ(rows->text(0, 1), "\\x0001ff");
  EXPECT_TRUE(rows->isNull(0, 2));
  EXPECT_EQ(rows->text(0, 3), "42");
}

TEST_F(PoolTest, QueryRowWithoutRowsIsNotFound) {
  auto r = pool().QueryRow({}, "SELECT 1 WHERE false");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().message(), "no rows in result set");
}

TEST_F(PoolTest, StatementErrorsCarryTheServerMessage) {
  auto r = pool().Exec({}, "SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_TRUE(pool().Ping({})); // the connection survived the error
}

TEST_F(PoolTest, StopCancelsARunningStatementOnTheServer) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = pool().Exec(stop.get_token(), "SELECT pg_sleep(60)");
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
  EXPECT_LT(took, 10s); // far from the 60 s the statement asked for
  EXPECT_TRUE(pool().Ping({}));
}

TEST_F(PoolTest, StoppedTokenRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto r = pool().Exec(stop.get_token(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

TEST_F(PoolTest, AcquireIsBoundedAndCancellable) {
  auto small = openWith("pool_max_conns=1&pool_acquire_timeout=100ms");
  ASSERT_TRUE(small);
  auto held = small->Acquire({});
  ASSERT_TRUE(held) << held.error().message();

  auto timedOut = small->Exec({}, "SELECT 1");
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(ErrorKind::Timeout)) << timedOut.error().message();

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = small->Exec(stop.get_token(), "SELECT 1");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
}

// What /metrics shows of the pool: who waited and how long, and statements
// that failed (a cancellation is the caller's choice, not a failure).
TEST_F(PoolTest, StatsCountWaitsAndFailedStatements) {
  auto small = openWith("pool_max_conns=1");
  ASSERT_TRUE(small);
  auto acquired = small->Acquire({});
  ASSERT_TRUE(acquired);
  std::optional<db::PooledConn> held(std::move(*acquired));
  EXPECT_FALSE(held->Exec({}, "SELECT * FROM no_such_table")); // on a borrowed connection
  std::thread waiter([&] { EXPECT_TRUE(small->Exec({}, "SELECT 1")); });
  std::this_thread::sleep_for(150ms);
  const auto lent = small->stats();
  EXPECT_EQ(lent.total - lent.idle, 1);
  held.reset(); // the waiter gets it
  waiter.join();

  EXPECT_FALSE(small->Exec({}, "SELECT * FROM no_such_table"));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(small->Exec(stop.get_token(), "SELECT 1"));

  const auto s = small->stats();
  EXPECT_EQ(s.waits, 1u);
  EXPECT_GE(s.waited, 100ms);
  EXPECT_EQ(s.queryErrors, 2u);
  EXPECT_EQ(s.maxConns, 1);
  EXPECT_EQ(s.total - s.idle, 0);
}

TEST_F(PoolTest, BrokenConnectionsAreReplaced) {
  auto small = openWith("pool_max_conns=1");
  ASSERT_TRUE(small);
  auto backendPid = [&] {
    auto r = small->Query({}, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::string(r->text(0, 0)) : std::string();
  };
  auto kill = [&](const std::string &pid) {
    auto r = pool().Query({}, "SELECT pg_terminate_backend($1::int)", {pid});
    ASSERT_TRUE(r) << r.error().message();
    // pg_terminate_backend does not wait: wait for the backend to be gone.
    for (int i = 0; i < 100; ++i) {
      auto left = pool().Query({}, "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", {pid});
      if (left && left->empty())
        return;
      std::this_thread::sleep_for(20ms);
    }
  };

  // Killed while idle: the next borrower never sees it.
  const std::string first = backendPid();
  kill(first);
  const std::string second = backendPid();
  EXPECT_NE(first, second);

  // Killed while lent: that statement fails, the pool heals.
  {
    auto conn = small->Acquire({});
    ASSERT_TRUE(conn);
    kill(second);
    auto r = conn->Exec({}, "SELECT 1");
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(small->stats().total, 0);
  EXPECT_FALSE(backendPid().empty());
}

TEST_F(PoolTest, CloseWaitsForLentConnections) {
  auto p = openWith("pool_max_conns=2");
  ASSERT_TRUE(p);
  std::atomic<bool> returned{false};
  std::optional<PooledConn> conn;
  {
    auto c = p->Acquire({});
    ASSERT_TRUE(c);
    conn.emplace(std::move(*c));
  }
  std::thread holder([&] {
    std::this_thread::sleep_for(100ms);
    returned = true;
    conn.reset();
  });
  p->Close();
  EXPECT_TRUE(returned);
  holder.join();
  EXPECT_EQ(p->stats().total, 0);
  auto after = p->Exec({}, "SELECT 1");
  ASSERT_FALSE(after);
}

TEST_F(PoolTest, ParallelStatementsShareTheBoundedPool) {
  auto p = openWith("pool_max_conns=3");
  ASSERT_TRUE(p);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (auto r = p->Query({}, "SELECT $1::int + 1", {i});
            r && r->text(0, 0) == std::to_string(i + 1))
          ++ok;
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(ok, 160);
  EXPECT_LE(p->stats().total, 3);
}

} // namespace
} // namespace tamberlo::db
