// One libpq connection with cancellable statements (internal to db).
#pragma once

#include "db/db.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::db::detail {

struct ResultDeleter {
  void operator()(PGresult *r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class Connection {
public:
  using Clock = std::chrono::steady_clock;

  // Connects within `timeout`, giving up early when stop fires, then sets the
  // session up (UTC, ISO dates, hex bytea, UTF-8).
  static Result<std::unique_ptr<Connection>>
  connect(std::stop_token stop, const std::string &conninfo, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Runs one statement (or, with multi, a parameterless script of several) and
  // returns its last result. When stop fires the statement is cancelled on
  // the server; the call returns kind Cancelled and the connection is marked
  // unusable so a late cancel signal can never hit another borrower.
  Result<ResultPtr> run(std::stop_token stop, std::string_view sql, const Args &args,
                        bool multi = false);

  // False once the connection should not go back to the pool: broken socket,
  // a cancel sent, or a transaction left open.
  bool reusable() const;
  // For idle connections: false when the server closed or wrote to the socket
  // while nobody was talking to it (a restart, an administrator's kill).
  bool idleCheck();

  Clock::time_point createdAt() const { return createdAt_; }
  Clock::time_point lastUsed() const { return lastUsed_; }
  void touch() { lastUsed_ = Clock::now(); }

private:
  explicit Connection(PGconn *conn);
  void sendCancel();
  Error connectionError(std::string_view step) const;

  PGconn *conn_;
  PGcancel *cancel_ = nullptr;
  bool broken_ = false;
  std::atomic<bool> cancelSent_{false};
  Clock::time_point createdAt_;
  Clock::time_point lastUsed_;
};

// "ERROR: <message> (SQLSTATE <code>)" for a failed result.
Error resultError(const PGresult *result);
std::string trimMessage(std::string_view message);
// The message with every copy of conninfo replaced by its redacted form
// (libpq quotes a malformed URI whole in some messages).
std::string redactIn(std::string message, const std::string &conninfo);

} // namespace tamberlo::db::detail
