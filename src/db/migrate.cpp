// The schema migration runner. Its bookkeeping is the schema_migrations table
// (one row: version bigint primary key, dirty boolean) and its advisory lock
// key is derived from the database and schema names, both the way
// golang-migrate does it, so databases migrated by either runner stay
// compatible and the two exclude each other.
#include "db/connection.h"
#include "db/db.h"
#include "db/migrations_embedded.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

namespace tamberlo::db {

namespace {

using detail::Connection;

struct Migration {
  std::int64_t version = 0;
  std::string title;
  std::string_view up;
};

// The up-migrations compiled in, by version.
Result<std::map<std::int64_t, Migration>> loadSource() {
  std::map<std::int64_t, Migration> out;
  for (const detail::EmbeddedFile &f : detail::embeddedMigrationFiles()) {
    const std::string_view name = f.name;
    const std::size_t us = name.find('_');
    std::int64_t version = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + std::min(us, name.size()), version);
    if (us == std::string_view::npos || ec != std::errc() || p != name.data() + us)
      return fail("migration file " + logging::quote(name) + " has no version");
    if (name.ends_with(".down.sql"))
      continue;
    if (!name.ends_with(".up.sql"))
      return fail("migration file " + logging::quote(name) + " is neither up nor down");
    const std::string_view title = name.substr(us + 1, name.size() - us - 1 - 7);
    if (!out.emplace(version, Migration{version, std::string(title), f.text}).second)
      return fail("two up-migrations for version " + std::to_string(version));
  }
  return out;
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// golang-migrate's GenerateAdvisoryLockId(database, schema).
std::string advisoryLockKey(std::string_view database, std::string_view schema) {
  std::string joined(schema);
  joined += '\0';
  joined += database;
  const std::uint32_t key = crc32(joined) * 1486364155u;
  return std::to_string(key);
}

constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations "
    "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)";
constexpr const char *kReadVersion = "SELECT version, dirty FROM schema_migrations LIMIT 1";

struct Version {
  std::int64_t version = 0; // -1: none recorded
  bool dirty = false;
};

// The runner's database side: one connection holding the advisory lock.
class Runner {
public:
  Runner(std::unique_ptr<Connection> conn, logging::LoggerPtr logger)
      : conn_(std::move(conn)), logger_(std::move(logger)) {}
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  // Releases the lock and the connection on every way out; a failure there is
  // worth a warning but never changes the outcome of the run.
  ~Runner() {
    if (!lockKey_.empty()) {
      auto r = exec("SELECT pg_advisory_unlock($1)", {lockKey_});
      if (!r && logger_)
        logger_->warn("migrate close", {{"src_err", nullptr}, {"db_err", r.error()}});
    }
  }

  Status init() {
    auto names = conn_->run({}, "SELECT current_database(), coalesce(current_schema(), '')", {});
    if (!names)
      return fail(names.error());
    const PGresult *r = names->get();
    const std::string key = advisoryLockKey(PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1));
    if (auto st = exec("SELECT pg_advisory_lock($1)", {key}); !st)
      return fail(st.error().wrap("try lock"));
    lockKey_ = key;
    return exec(kCreateTable);
  }

  Result<Version> version() {
    auto r = conn_->run({}, kReadVersion, {});
    if (!r)
      return fail(r.error());
    if (PQntuples(r->get()) == 0)
      return Version{-1, false};
    Version v;
    v.version = std::atoll(PQgetvalue(r->get(), 0, 0));
    v.dirty = PQgetvalue(r->get(), 0, 1)[0] == 't';
    return v;
  }

  // golang-migrate's SetVersion: the table holds one row or none.
  Status setVersion(std::int64_t version, bool dirty) {
    if (auto st = exec("BEGIN"); !st)
      return st;
    Status st = exec("TRUNCATE schema_migrations");
    if (st)
      st = exec("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", {version, dirty});
    if (st)
      st = exec("COMMIT");
    if (!st)
      (void)exec("ROLLBACK");
    return st;
  }

  // The migration and the clearing of the dirty mark commit together.
  Status apply(const Migration &m) {
    // Before the dirty mark: a refused extension is the operator's to fix,
    // and the next start must be able to try again.
    if (auto st = createExtensions(m); !st)
      return st;
    if (auto st = setVersion(m.version, true); !st)
      return st;
    Status st = exec("BEGIN");
    if (st) {
      auto r = conn_->run({}, m.up, {}, true);
      if (!r)
        st = fail(r.error());
    }
    if (st)
      st = exec("TRUNCATE schema_migrations");
    if (st)
      st = exec("INSERT INTO schema_migrations (version, dirty) VALUES ($1, false)", {m.version});
    if (st)
      st = exec("COMMIT");
    if (!st) {
      (void)exec("ROLLBACK");
      return fail(
          st.error().wrap("migration " + std::to_string(m.version) + "_" + m.title + " failed"));
    }
    return {};
  }

private:
  // Creates each extension the migration names on a line of its own
  // ("CREATE EXTENSION IF NOT EXISTS name;"). A database whose owner may not
  // create one gets an error naming it and the statement to run.
  Status createExtensions(const Migration &m) {
    static constexpr std::string_view kCreate = "CREATE EXTENSION IF NOT EXISTS ";
    for (std::size_t at = m.up.find(kCreate); at != std::string::npos;
         at = m.up.find(kCreate, at + 1)) {
      if (at != 0 && m.up[at - 1] != '\n')
        continue;
      const auto start = at + kCreate.size();
      const auto end = m.up.find(';', start);
      if (end == std::string::npos)
        continue;
      const std::string name(m.up.substr(start, end - start));
      if (auto st = exec(std::string(kCreate) + name); !st)
        return fail(st.error().wrap(
            "migration " + std::to_string(m.version) + "_" + m.title +
            " needs the PostgreSQL extension " + name +
            ", which this database user may not create; as a superuser, run in this database: "
            "CREATE EXTENSION IF NOT EXISTS " +
            name + ";"));
    }
    return {};
  }

  Status exec(std::string_view sql, const Args &args = {}) {
    auto r = conn_->run({}, sql, args);
    if (!r)
      return fail(r.error());
    return {};
  }

  std::unique_ptr<Connection> conn_;
  logging::LoggerPtr logger_;
  std::string lockKey_;
};

Status up(Runner &runner, const std::map<std::int64_t, Migration> &source) {
  auto current = runner.version();
  if (!current)
    return fail(current.error());
  if (current->dirty)
    return fail("Dirty database version " + std::to_string(current->version) +
                ". Fix and force version.");
  if (current->version >= 0 && !source.contains(current->version))
    return fail("no migration found for version " + std::to_string(current->version));
  for (auto it = source.upper_bound(current->version); it != source.end(); ++it)
    if (auto st = runner.apply(it->second); !st)
      return st;
  return {};
}

} // namespace

std::int64_t LatestMigrationVersion() {
  auto source = loadSource();
  return source && !source->empty() ? source->rbegin()->first : 0;
}

Status Migrate(std::string_view url, const logging::LoggerPtr &logger) {
  if (url.empty())
    return fail("db: database URL is empty");
  auto source = loadSource();
  if (!source)
    return fail(std::move(source.error()).wrap("db: migrate source"));

  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://"))
    return fail("db: migrate init: unsupported database address: want a postgres:// or "
                "postgresql:// URL",
                ErrorKind::Invalid);
  // The pool's own settings mean nothing to libpq (which rejects them).
  auto cfg = ParsePoolConfig(url);
  if (!cfg)
    return fail(std::move(cfg.error()).wrap("db: migrate init"));
  auto conn = Connection::connect({}, cfg->conninfo, cfg->connectTimeout);
  if (!conn)
    return fail(std::move(conn.error()).wrap("db: migrate init"));

  Runner runner(std::move(*conn), logger);
  if (auto st = runner.init(); !st)
    return fail(std::move(st.error()).wrap("db: migrate init"));
  if (auto st = up(runner, *source); !st)
    return fail(std::move(st.error()).wrap("db: migrate up"));
  auto v = runner.version();
  if (!v)
    return fail(std::move(v.error()).wrap("db: migrate version"));
  if (v->version < 0)
    v = Version{0, false};
  if (logger)
    logger->info("migrations applied",
                 {{"version", static_cast<std::uint64_t>(v->version)}, {"dirty", v->dirty}});
  return {};
}

} // namespace tamberlo::db
