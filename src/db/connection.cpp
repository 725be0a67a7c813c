/*
 * Wraps a libpq connection in non-blocking calls so that connecting and waiting for a statement
 * can both be interrupted by a stop token. connect() drives the handshake, then uses run() for the
 * session settings; later statements go through the same run(), which sends, polls, drains every
 * result and turns failures into Error kinds. Two flags carry the connection's health: broken_,
 * set when the protocol or socket state is lost, and cancelSent_, set from the stop callback.
 * Neither is ever cleared, and reusable() reads both.
 */
#include "db/connection.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <vector>

namespace tamberlo::db {

// ---- Arg, Rows, DBTX ----

Arg Arg::bytes(std::span<const std::uint8_t> data) {
  // The size is passed explicitly, so NUL bytes inside the data survive. The binary flag makes
  // run() send the value in binary format and skip its NUL check.
  Arg a;
  a.value = std::string(reinterpret_cast<const char *>(data.data()), data.size());
  a.binary = true;
  return a;
}

void Rows::Clear::operator()(pg_result *r) const {
  PQclear(r);
}

Rows::Rows(pg_result *result) : result_(result) {}

int Rows::size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}
int Rows::columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}
bool Rows::isNull(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}
std::string_view Rows::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

Error ErrNoRows() {
  return Error("no rows in result set", ErrorKind::NotFound);
}

// Checks for an empty set, not for a single row: further rows are returned untouched. A failure of
// Query passes through unchanged.
Result<Rows> DBTX::QueryRow(std::stop_token stop, std::string_view sql, const Args &args) {
  auto rows = Query(std::move(stop), sql, args);
  if (rows && rows->empty())
    return fail(ErrNoRows());
  return rows;
}

namespace detail {
namespace {

using namespace std::chrono_literals;

// How long a cancelled statement may take to wind down before the
// connection is abandoned (a server that no longer answers).
constexpr auto kCancelGrace = 5s;
// Poll slice: how often a wait looks at its stop token and deadline.
constexpr int kPollSliceMs = 200;

// run() asks for results in text format, so these settings decide how timestamps and bytea values
// look to whatever parses them.
constexpr const char *kSessionSetup = "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; "
                                      "SET bytea_output = 'hex'; SET client_encoding = 'UTF8'";

// Replaces libpq's default processor, which prints server notices to stderr.
void ignoreNotice(void *, const char *) {}

Error cancelled() {
  return Error("statement cancelled", ErrorKind::Cancelled);
}

} // namespace

std::string redactIn(std::string message, const std::string &conninfo) {
  // An empty search string would match at every position, so the loop below must not see one.
  if (conninfo.empty())
    return message;
  const std::string safe = RedactURL(conninfo);
  // The search resumes after the inserted text, so a redacted form that still contained conninfo
  // could not make this loop forever.
  for (std::size_t pos = message.find(conninfo); pos != std::string::npos;
       pos = message.find(conninfo, pos + safe.size()))
    message.replace(pos, conninfo.size(), safe);
  return message;
}

// Flattens libpq's multi-line messages: a run of newlines, tabs or carriage returns becomes one
// space between words and vanishes at either end. "a\n\tb\n" gives "a b".
std::string trimMessage(std::string_view message) {
  std::string out;
  bool space = false;
  for (char c : message) {
    if (c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ')
      out += ' ';
    space = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

Error resultError(const PGresult *result) {
  const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char *code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  // Errors that libpq raises itself, such as a lost connection, carry no SQLSTATE. They are
  // reported as Unavailable with the whole message.
  if (primary == nullptr || code == nullptr)
    return Error(trimMessage(PQresultErrorMessage(result)), ErrorKind::Unavailable);
  std::string msg = severity ? severity : "ERROR";
  msg += ": ";
  msg += primary;
  msg += " (SQLSTATE ";
  msg += code;
  msg += ")";
  // A unique violation is the caller's to answer (409, "already exists"),
  // not a failure of the database.
  constexpr std::string_view kUniqueViolation = "23505";
  return Error(std::move(msg), code == kUniqueViolation ? ErrorKind::Conflict : ErrorKind::Other);
}

// lastUsed_ copies createdAt_, which relies on createdAt_ being declared first in the class.
Connection::Connection(PGconn *conn)
    : conn_(conn), createdAt_(Clock::now()), lastUsed_(createdAt_) {}

Connection::~Connection() {
  if (cancel_)
    PQfreeCancel(cancel_);
  PQfinish(conn_);
}

Error Connection::connectionError(std::string_view step) const {
  return Error(std::string(step) + ": " + trimMessage(PQerrorMessage(conn_)),
               ErrorKind::Unavailable);
}

Result<std::unique_ptr<Connection>> Connection::connect(std::stop_token stop,
                                                        const std::string &conninfo,
                                                        std::chrono::milliseconds timeout) {
  if (stop.stop_requested())
    return fail("connect: cancelled", ErrorKind::Cancelled);
  const char *keys[] = {"dbname", nullptr};
  const char *values[] = {conninfo.c_str(), nullptr};
  // The final 1 (expand_dbname) lets libpq read the dbname value as a full URI or connection
  // string.
  PGconn *raw = PQconnectStartParams(keys, values, 1);
  if (raw == nullptr)
    return fail("connect: out of memory");
  // From here the wrapper owns raw, so each early return below closes it through the destructor.
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (PQstatus(raw) == CONNECTION_BAD) {
    Error e = conn->connectionError("connect");
    return fail(Error(redactIn(e.message(), conninfo), e.kind()));
  }

  const auto deadline = Clock::now() + timeout;
  // libpq requires the first wait to be for writability, as if PQconnectPoll had just returned
  // this value.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      Error e = conn->connectionError("connect");
      return fail(Error(redactIn(e.message(), conninfo), e.kind()));
    }
    // The socket is fetched anew for every step because libpq may switch to another one during the
    // handshake, for example when it tries the next address.
    pollfd p{PQsocket(raw), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT),
             0};
    int rc = 0;
    while (rc == 0) {
      if (stop.stop_requested())
        return fail("connect: cancelled", ErrorKind::Cancelled);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms)
        return fail("connect: timed out after " + std::to_string(timeout.count()) + "ms",
                    ErrorKind::Timeout);
      // Waits for the shorter of the slice and the time left: 5000 ms left polls for 200, 150 left
      // polls for 150. The check above keeps the value positive; a negative one would block
      // without limit.
      rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollSliceMs)));
      if (rc < 0 && errno == EINTR)
        rc = 0;
      if (rc < 0)
        return fail(std::string("connect: poll: ") + std::strerror(errno), ErrorKind::Unavailable);
    }
    status = PQconnectPoll(raw);
  }

  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
  // The cancel handle is a separate object, so sendCancel() can use it from another thread while
  // conn_ is busy in run().
  conn->cancel_ = PQgetCancel(raw);
  // multi is needed because the setup holds several statements, which PQsendQueryParams does not
  // accept.
  if (auto r = conn->run(stop, kSessionSetup, {}, true); !r)
    return fail(std::move(r.error()).wrap("connect: session setup"));
  return conn;
}

// Runs on the thread that requests the stop, or inside run() if the stop came before registration.
// The exchange lets one call through at most. The flag is set before PQcancel and stays set
// whatever its outcome, because a signal may still be under way.
void Connection::sendCancel() {
  if (cancel_ == nullptr || cancelSent_.exchange(true))
    return;
  char buf[256];
  PQcancel(cancel_, buf, sizeof buf);
}

Result<ResultPtr> Connection::run(std::stop_token stop, std::string_view sql, const Args &args,
                                  bool multi) {
  if (broken_)
    return fail("connection is unusable", ErrorKind::Unavailable);
  if (stop.stop_requested())
    return fail(cancelled());
  lastUsed_ = Clock::now();

  const std::string text(sql);
  // These pointers refer to strings inside args, which must stay alive until the send call has
  // copied them. A null pointer is sent as SQL NULL.
  std::vector<const char *> values;
  std::vector<int> lengths, formats;
  values.reserve(args.size());
  for (const Arg &a : args) {
    // Text parameters travel as C strings: a NUL would silently cut the
    // value short (a lookup of "ada\0x" would find "ada"). Refuse it as the
    // server refuses NUL in text.
    if (a.value && !a.binary && a.value->find('\0') != std::string::npos)
      return fail("invalid byte sequence for encoding \"UTF8\": 0x00", ErrorKind::Invalid);
    values.push_back(a.value ? a.value->data() : nullptr);
    lengths.push_back(a.value ? static_cast<int>(a.value->size()) : 0);
    formats.push_back(a.binary ? 1 : 0);
  }
  const int sent =
      multi ? PQsendQuery(conn_, text.c_str())
            : PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), nullptr,
                                values.data(), lengths.data(), formats.data(), 0);
  if (!sent) {
    broken_ = true;
    return fail(connectionError("send statement"));
  }

  // Registered only now, so a stop can never cancel before the statement is
  // on its way (a cancel arriving at an idle backend would be lost).
  std::stop_callback onStop(stop, [this] { sendCancel(); });
  // Set when the wait loop first notices the stop. The loop keeps reading after that, since the
  // server normally answers a cancel with an error result that has to be drained.
  std::optional<Clock::time_point> giveUpAt;
  ResultPtr last, firstError;
  for (;;) {
    while (PQisBusy(conn_)) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int rc = ::poll(&p, 1, kPollSliceMs);
      if (rc < 0 && errno != EINTR) {
        broken_ = true;
        return fail(std::string("receive: poll: ") + std::strerror(errno), ErrorKind::Unavailable);
      }
      if (rc > 0 && !PQconsumeInput(conn_)) {
        broken_ = true;
        return fail(connectionError("receive"));
      }
      if (stop.stop_requested()) {
        const auto now = Clock::now();
        if (!giveUpAt) {
          giveUpAt = now + kCancelGrace;
        } else if (now >= *giveUpAt) {
          broken_ = true; // still busy: the server is gone or deaf
          return fail(cancelled());
        }
      }
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r)
      break;
    // The breaks here leave the switch, not the loop: libpq accepts no new statement until
    // PQgetResult has returned null. The first error is kept and, among successes, the last
    // result.
    switch (PQresultStatus(r.get())) {
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      if (!firstError)
        firstError = std::move(r);
      break;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      broken_ = true; // COPY is never used; the protocol state is unknown
      return fail("COPY statements are not supported");
    default:
      last = std::move(r);
    }
  }

  // Checked after draining, because a fatal server error can arrive as an ordinary result just
  // before the connection closes. In that case the error becomes Unavailable, whatever its
  // SQLSTATE.
  if (PQstatus(conn_) != CONNECTION_OK)
    broken_ = true;
  if (firstError) {
    Error err = resultError(firstError.get());
    if (broken_)
      return fail(Error(err.message(), ErrorKind::Unavailable));
    const char *code = PQresultErrorField(firstError.get(), PG_DIAG_SQLSTATE);
    // 57014 is PostgreSQL's query_canceled, which a statement timeout also raises, so it counts as
    // Cancelled only if our stop fired. A statement that finishes before the cancel takes hold
    // still returns its result.
    if (stop.stop_requested() && code && std::strcmp(code, "57014") == 0)
      return fail(cancelled());
    return fail(std::move(err));
  }
  if (!last)
    return fail("no result from server", ErrorKind::Unavailable);
  lastUsed_ = Clock::now();
  return last;
}

// Requiring PQTRANS_IDLE rejects open and failed transactions as well as a statement still in
// progress.
bool Connection::reusable() const {
  return !broken_ && !cancelSent_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::idleCheck() {
  if (!reusable())
    return false;
  // Nothing should arrive on an idle connection: readable means the server
  // said goodbye (restart, terminated backend) or the socket failed.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // A zero timeout makes this a check without waiting. Both a ready socket (1) and a failed poll
  // (-1) count as unfit.
  return ::poll(&p, 1, 0) == 0;
}

} // namespace detail
} // namespace tamberlo::db
