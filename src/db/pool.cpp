#include "common/hex.h"
#include "db/connection.h"
#include "db/db.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlo::db {

namespace {

using namespace std::chrono_literals;
using detail::Connection;

bool isURL(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex::digitValue(s[i + 1]), lo = hex::digitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Go's time.ParseDuration for the units that make sense here.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  if (s == "0")
    return 0ms;
  double total = 0;
  while (!s.empty()) {
    double n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || n < 0)
      return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    std::size_t unitLen = 0;
    while (unitLen < s.size() && !(s[unitLen] >= '0' && s[unitLen] <= '9') && s[unitLen] != '.')
      ++unitLen;
    const std::string_view unit = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    if (unit == "ns")
      total += n / 1e6;
    else if (unit == "us" || unit == "\xC2\xB5s")
      total += n / 1e3;
    else if (unit == "ms")
      total += n;
    else if (unit == "s")
      total += n * 1e3;
    else if (unit == "m")
      total += n * 60e3;
    else if (unit == "h")
      total += n * 3600e3;
    else
      return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

} // namespace

Result<PoolConfig> ParsePoolConfig(std::string_view url) {
  PoolConfig cfg;
  cfg.maxConns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  if (!isURL(url)) {
    cfg.conninfo = std::string(url);
    return cfg;
  }
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) {
    cfg.conninfo = std::string(url);
    return cfg;
  }
  std::string kept(url.substr(0, q));
  std::string_view query = url.substr(q + 1);
  char sep = '?';
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    const std::string key = percentDecode(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    auto bad = [&](std::string_view why) {
      return fail("invalid " + key + " " + logging::quote(value) + ": " + std::string(why),
                  ErrorKind::Invalid);
    };
    if (key == "pool_max_conns") {
      auto n = parseInt(value);
      if (!n)
        return bad("not a number");
      if (*n < 1)
        return bad("too small");
      cfg.maxConns = *n;
    } else if (key == "pool_min_conns") {
      if (!parseInt(value))
        return bad("not a number");
    } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time" ||
               key == "pool_acquire_timeout" || key == "pool_connect_timeout") {
      auto d = parseDuration(value);
      if (!d)
        return bad("not a duration");
      if (key == "pool_max_conn_lifetime")
        cfg.maxConnLifetime = *d;
      else if (key == "pool_max_conn_idle_time")
        cfg.maxConnIdleTime = *d;
      else if (key == "pool_acquire_timeout")
        cfg.acquireTimeout = *d;
      else
        cfg.connectTimeout = *d;
    } else {
      if (key == "connect_timeout") {
        if (auto n = parseInt(value); n && *n > 0)
          cfg.connectTimeout = std::chrono::seconds(std::max(2, *n));
      }
      kept += sep;
      kept += pair;
      sep = '&';
    }
  }
  cfg.conninfo = std::move(kept);
  return cfg;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  if (isURL(url)) {
    const std::size_t start = out.find("://") + 3;
    const std::size_t end = out.find_first_of("/?#", start);
    const std::size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at)
        out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  // password=... in the query string or the keyword form.
  for (std::size_t pos = out.find("password="); pos != std::string::npos;
       pos = out.find("password=", pos + 1)) {
    const std::size_t v = pos + 9;
    std::size_t e = v;
    if (e < out.size() && out[e] == '\'') {
      ++e;
      while (e < out.size() && out[e] != '\'')
        e += out[e] == '\\' ? 2 : 1;
      e = std::min(e + 1, out.size());
    } else {
      e = out.find_first_of("& ", v);
      if (e == std::string::npos)
        e = out.size();
    }
    out.replace(v, e - v, "xxxxx");
  }
  return out;
}

// ---- Pool ----

struct Pool::State {
  PoolConfig cfg;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Connection>> idle; // most recently used last
  int total = 0;                                 // open or opening, lent or idle
  bool closed = false;
  std::uint64_t waits = 0; // under mu
  std::chrono::nanoseconds waited{0};
  std::atomic<std::uint64_t> queryErrors{0};
};

Pool::Pool(PoolConfig config) : state_(std::make_unique<State>()) {
  state_->cfg = std::move(config);
}

Pool::~Pool() {
  Close();
}

Result<std::shared_ptr<Pool>> Pool::Create(std::stop_token stop, std::string_view url) {
  if (stop.stop_requested())
    return fail("cancelled", ErrorKind::Cancelled);
  auto cfg = ParsePoolConfig(url);
  if (!cfg)
    return fail(cfg.error());
  char *err = nullptr;
  PQconninfoOption *opts = PQconninfoParse(cfg->conninfo.c_str(), &err);
  if (opts == nullptr) {
    // libpq quotes a malformed URI whole: keep the password out.
    std::string msg =
        err ? detail::redactIn(detail::trimMessage(err), cfg->conninfo) : "out of memory";
    PQfreemem(err);
    return fail("cannot parse database URL: " + msg, ErrorKind::Invalid);
  }
  PQconninfoFree(opts);
  return std::shared_ptr<Pool>(new Pool(std::move(*cfg)));
}

const PoolConfig &Pool::config() const {
  return state_->cfg;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(state_->mu);
  return {state_->total,        static_cast<int>(state_->idle.size()),
          state_->cfg.maxConns, state_->waits,
          state_->waited,       state_->queryErrors.load(std::memory_order_relaxed)};
}

void Pool::noteFailure(const Error &error) {
  if (!error.is(ErrorKind::Cancelled))
    state_->queryErrors.fetch_add(1, std::memory_order_relaxed);
}

Result<std::unique_ptr<Connection>> Pool::borrow(std::stop_token stop) {
  State &s = *state_;
  const auto deadline = Connection::Clock::now() + s.cfg.acquireTimeout;
  std::unique_lock lk(s.mu);
  bool counted = false; // a borrower's wait counts once, however often it wakes
  for (;;) {
    if (s.closed)
      return fail("pool closed", ErrorKind::Unavailable);
    if (stop.stop_requested())
      return fail("acquire connection: cancelled", ErrorKind::Cancelled);
    while (!s.idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(s.idle.back());
      s.idle.pop_back();
      const auto now = Connection::Clock::now();
      if (now - conn->createdAt() < s.cfg.maxConnLifetime &&
          now - conn->lastUsed() < s.cfg.maxConnIdleTime && conn->idleCheck())
        return conn;
      lk.unlock();
      conn.reset(); // closing talks to the socket: not under the lock
      lk.lock();
      --s.total;
      s.cv.notify_all();
    }
    if (s.total < s.cfg.maxConns) {
      ++s.total;
      lk.unlock();
      auto conn = Connection::connect(stop, s.cfg.conninfo, s.cfg.connectTimeout);
      if (!conn) {
        lk.lock();
        --s.total;
        s.cv.notify_all();
        return fail(conn.error());
      }
      return std::move(*conn);
    }
    const auto waitFrom = Connection::Clock::now();
    const bool ready = s.cv.wait_until(lk, stop, deadline, [&] {
      return s.closed || !s.idle.empty() || s.total < s.cfg.maxConns;
    });
    if (!counted)
      ++s.waits;
    counted = true;
    s.waited += Connection::Clock::now() - waitFrom;
    if (!ready) {
      if (stop.stop_requested())
        return fail("acquire connection: cancelled", ErrorKind::Cancelled);
      return fail("acquire connection: timed out after " +
                      std::to_string(s.cfg.acquireTimeout.count()) + "ms",
                  ErrorKind::Timeout);
    }
  }
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  State &s = *state_;
  const bool keep =
      conn->reusable() && Connection::Clock::now() - conn->createdAt() < s.cfg.maxConnLifetime;
  if (!keep)
    conn.reset();
  std::lock_guard lk(s.mu);
  if (conn && !s.closed) {
    conn->touch();
    s.idle.push_back(std::move(conn));
  } else {
    --s.total;
  }
  s.cv.notify_all();
  // A connection still set here belongs to a closed pool; it closes on scope exit.
}

Result<CommandTag> Pool::Exec(std::stop_token stop, std::string_view sql, const Args &args) {
  auto conn = borrow(stop);
  if (!conn) {
    noteFailure(conn.error());
    return fail(conn.error());
  }
  auto r = (*conn)->run(stop, sql, args);
  giveBack(std::move(*conn));
  if (!r) {
    noteFailure(r.error());
    return fail(r.error());
  }
  return CommandTag{PQcmdStatus(r->get()), std::atoll(PQcmdTuples(r->get()))};
}

Result<Rows> Pool::Query(std::stop_token stop, std::string_view sql, const Args &args) {
  auto conn = borrow(stop);
  if (!conn) {
    noteFailure(conn.error());
    return fail(conn.error());
  }
  auto r = (*conn)->run(stop, sql, args);
  giveBack(std::move(*conn));
  if (!r) {
    noteFailure(r.error());
    return fail(r.error());
  }
  return Rows(r->release());
}

Status Pool::Ping(std::stop_token stop) {
  auto r = Exec(std::move(stop), "-- ping\nSELECT 1");
  if (!r)
    return fail(r.error());
  return {};
}

Result<PooledConn> Pool::Acquire(std::stop_token stop) {
  auto conn = borrow(stop);
  if (!conn)
    return fail(conn.error());
  return PooledConn(shared_from_this(), std::move(*conn));
}

void Pool::Close() {
  State &s = *state_;
  std::vector<std::unique_ptr<Connection>> toClose;
  {
    std::unique_lock lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
    // Borrowed connections come back through giveBack, which drops them.
    s.cv.wait(lk, [&] { return s.total == static_cast<int>(s.idle.size()); });
    toClose = std::move(s.idle);
    s.idle.clear();
    s.total = 0;
  }
}

// ---- PooledConn ----

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::PooledConn(PooledConn &&other) noexcept = default;

PooledConn::~PooledConn() {
  if (pool_ && conn_)
    pool_->giveBack(std::move(conn_));
}

Result<CommandTag> PooledConn::Exec(std::stop_token stop, std::string_view sql, const Args &args) {
  auto r = conn_->run(std::move(stop), sql, args);
  if (!r) {
    pool_->noteFailure(r.error());
    return fail(r.error());
  }
  return CommandTag{PQcmdStatus(r->get()), std::atoll(PQcmdTuples(r->get()))};
}

Result<Rows> PooledConn::Query(std::stop_token stop, std::string_view sql, const Args &args) {
  auto r = conn_->run(std::move(stop), sql, args);
  if (!r) {
    pool_->noteFailure(r.error());
    return fail(r.error());
  }
  return Rows(r->release());
}

// ---- Open ----

Result<PoolPtr> Open(std::stop_token stop, std::string_view url) {
  if (url.empty())
    return fail("db: database URL is empty");
  auto pool = Pool::Create(stop, url);
  if (!pool)
    return fail(std::move(pool.error()).wrap("db: create pool"));
  if (auto st = (*pool)->Ping(stop); !st) {
    (*pool)->Close();
    return fail(std::move(st.error()).wrap("db: ping"));
  }
  return std::move(*pool);
}

} // namespace tamberlo::db
