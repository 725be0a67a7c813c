// The PostgreSQL side of tamberlo: schema migrations, the connection pool and
// the statement interface (DBTX) the query layer runs on.
//
// Everything here speaks raw libpq. Statements are sent with positional
// parameters ($1, $2, ...) and results come back in text format, read whole
// into memory; nothing returned refers back to a connection.
//
// Every connection of the pool runs with TimeZone=UTC, DateStyle=ISO and
// bytea_output=hex, so timestamps, dates and byte strings have one text form.
#pragma once

#include "common/error.h"
#include "common/uuid.h"
#include "logging/logging.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct pg_result; // PGresult of libpq

namespace tamberlo::db {

// One positional argument. Text arguments are handed to the server as they are
// (the server infers the type from the statement); bytes travel in binary form
// so any byte string, NUL included, arrives intact. An absent value is SQL NULL.
struct Arg {
  std::optional<std::string> value;
  bool binary = false;

  Arg() = default; // SQL NULL
  Arg(std::nullopt_t) {}
  Arg(std::string v) : value(std::move(v)) {}
  Arg(std::string_view v) : value(std::string(v)) {}
  Arg(const char *v) : value(std::string(v)) {}
  Arg(bool v) : value(v ? "t" : "f") {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Arg(I v) : value(std::to_string(v)) {}
  Arg(const Uuid &v) : value(v.toString()) {}
  template <typename T> Arg(const std::optional<T> &v) : Arg(v ? Arg(*v) : Arg()) {}

  // A bytea argument.
  static Arg bytes(std::span<const std::uint8_t> data);
};
using Args = std::vector<Arg>;

// The outcome of a statement that returns no rows.
struct CommandTag {
  std::string text;            // "UPDATE 3", "DELETE 0", ...
  std::int64_t rowsAffected{}; // parsed from the tag; 0 when it carries none
};

// A complete result set in text format. Movable, owns its memory.
class Rows {
public:
  Rows() = default;
  explicit Rows(pg_result *result); // takes ownership
  Rows(Rows &&) noexcept = default;
  Rows &operator=(Rows &&) noexcept = default;

  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  bool isNull(int row, int column) const;
  std::string_view text(int row, int column) const; // "" for SQL NULL

private:
  struct Clear {
    void operator()(pg_result *r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// The distinguished "no rows in result set" error (kind NotFound) that a
// one-row statement reports when it matched nothing.
Error ErrNoRows();

// The interface every statement runs through. A call that is cancelled through
// its stop token has its statement cancelled on the server and returns an
// error of kind Cancelled.
class DBTX {
public:
  virtual ~DBTX() = default;
  // A statement returning no rows (rows it does return are discarded).
  virtual Result<CommandTag> Exec(std::stop_token stop, std::string_view sql,
                                  const Args &args = {}) = 0;
  // A statement returning any number of rows, read whole.
  virtual Result<Rows> Query(std::stop_token stop, std::string_view sql, const Args &args = {}) = 0;
  // A statement expected to return one row: zero rows gives ErrNoRows(); the
  // returned set then holds at least one row (the first is the one to read).
  virtual Result<Rows> QueryRow(std::stop_token stop, std::string_view sql, const Args &args = {});
};

class Pool;
namespace detail {
class Connection;
}

// A connection borrowed from the pool for several statements in a row (a
// transaction, a session-level lock). Returned to the pool when destroyed; a
// connection left inside a transaction or broken is discarded instead.
class PooledConn final : public DBTX {
public:
  PooledConn(PooledConn &&) noexcept;
  PooledConn &operator=(PooledConn &&) = delete;
  ~PooledConn() override;

  Result<CommandTag> Exec(std::stop_token stop, std::string_view sql,
                          const Args &args = {}) override;
  Result<Rows> Query(std::stop_token stop, std::string_view sql, const Args &args = {}) override;

private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Connection> conn);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

// Pool settings, read from the URL's query parameters (which are removed
// before the rest goes to libpq):
//   pool_max_conns            most connections at once (default max(4, cores))
//   pool_min_conns            accepted for compatibility, not acted upon
//   pool_max_conn_lifetime    connections older than this are replaced (default 1h)
//   pool_max_conn_idle_time   idle connections older than this are closed (default 30m)
//   pool_acquire_timeout      longest wait for a free connection (default 30s)
//   pool_connect_timeout      longest wait for a new connection when the URL
//                             has no connect_timeout (default 10s)
// Durations take Go's form: "90s", "1m30s", "250ms", "2h".
struct PoolConfig {
  std::string conninfo; // what libpq gets: the URL without the pool parameters
  int maxConns = 4;
  std::chrono::milliseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::milliseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::milliseconds acquireTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
};

// Splits a database URL into libpq's part and the pool settings. A keyword
// form ("host=... dbname=...") is passed on whole with the defaults.
Result<PoolConfig> ParsePoolConfig(std::string_view url);

// The URL with its password replaced by "xxxxx", for log records and errors.
std::string RedactURL(std::string_view url);

// A bounded pool of libpq connections, safe to share between threads. Each
// DBTX call borrows one connection for the duration of its statement.
// Broken connections (a failed statement on a dead socket, an idle connection
// the server closed) are dropped and replaced on demand, so a database
// restart heals without restarting the process.
class Pool final : public DBTX, public std::enable_shared_from_this<Pool> {
public:
  // Creates the pool; no connection is made yet (Open pings).
  static Result<std::shared_ptr<Pool>> Create(std::stop_token stop, std::string_view url);

  ~Pool() override;
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  Result<CommandTag> Exec(std::stop_token stop, std::string_view sql,
                          const Args &args = {}) override;
  Result<Rows> Query(std::stop_token stop, std::string_view sql, const Args &args = {}) override;

  // One round trip on a pooled connection.
  Status Ping(std::stop_token stop);

  // Borrows a connection for several statements. Waits at most the acquire
  // timeout (error kind Timeout) and gives up when stop fires (Cancelled).
  Result<PooledConn> Acquire(std::stop_token stop);

  // Refuses new borrowers, waits for every borrowed connection to come back,
  // then closes all connections. Idempotent; the destructor calls it.
  void Close();

  struct Stats {
    int total = 0; // open connections plus connections being opened
    int idle = 0;  // open and waiting in the pool
    int maxConns = 0;
    // Since the pool was made: borrowers that had to wait for a connection,
    // the time they waited, and statements that failed (cancellations aside).
    std::uint64_t waits = 0;
    std::chrono::nanoseconds waited{0};
    std::uint64_t queryErrors = 0;
  };
  Stats stats() const;
  const PoolConfig &config() const;

  struct State; // internal
private:
  friend class PooledConn;
  explicit Pool(PoolConfig config);
  Result<std::unique_ptr<detail::Connection>> borrow(std::stop_token stop);
  void noteFailure(const Error &error);
  void giveBack(std::unique_ptr<detail::Connection> conn);
  std::unique_ptr<State> state_;
};

using PoolPtr = std::shared_ptr<Pool>;

// Brings the schema up to the newest migration compiled into the program, under
// a PostgreSQL advisory lock, recording progress in schema_migrations
// (version bigint primary key, dirty boolean). Logs "migrations applied" with
// "version" and "dirty". Errors: "db: database URL is empty",
// "db: migrate init: ...", "db: migrate up: ...", "db: migrate version: ...".
// Only postgres:// and postgresql:// URLs are accepted.
Status Migrate(std::string_view url, const logging::LoggerPtr &logger);

// Creates the pool from the URL and pings it. Errors: "db: database URL is
// empty", "db: create pool: ...", "db: ping: ..." (the pool is closed first).
Result<PoolPtr> Open(std::stop_token stop, std::string_view url);

// The newest migration version compiled into the program.
std::int64_t LatestMigrationVersion();

// Whether the database answers a trivial query within the time and its
// schema stands at LatestMigrationVersion() and is not dirty. Errors: kind
// Timeout "database did not answer within N ms", Invalid "schema at version
// N, this build needs M", "schema migration N failed halfway" or "schema not
// migrated", and "database unavailable: ..." wrapping the pool's error.
// stop ends the check early, as a time-out would.
Status CheckReady(DBTX &db, std::chrono::milliseconds within, std::stop_token stop = {});
inline constexpr std::string_view kSchemaNotMigrated = "schema not migrated";

} // namespace tamberlo::db
