#include "db/db.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace tamberlo::db {
namespace {

// Asked first so that a database never migrated reads as that, not as a
// failing statement.
constexpr std::string_view kReadyMigrated =
    "-- name: ReadyMigrated :one\nSELECT to_regclass('schema_migrations') IS NOT NULL";
constexpr std::string_view kReadyVersion =
    "-- name: ReadyVersion :one\nSELECT version, dirty FROM schema_migrations LIMIT 1";

// Fires its stop source once the time is up, unless it is let go first.
class Deadline {
public:
  Deadline(std::chrono::milliseconds within, std::stop_token outer)
      : outer_(std::move(outer), [this] { source_.request_stop(); }),
        timer_([this, within](std::stop_token done) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, done, within, [] { return false; }) && !done.stop_requested())
            source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }
  bool passed() const { return source_.stop_requested(); }

private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> outer_;
  std::jthread timer_; // last: stopped and joined before the source goes
};

} // namespace

Status CheckReady(DBTX &db, std::chrono::milliseconds within, std::stop_token stop) {
  Deadline deadline(within, std::move(stop));
  auto refused = [&](Error error) -> Status {
    if (deadline.passed() || error.is(ErrorKind::Cancelled))
      return fail("database did not answer within " + std::to_string(within.count()) + " ms",
                  ErrorKind::Timeout);
    if (error.is(ErrorKind::NotFound))
      return fail(std::string(kSchemaNotMigrated), ErrorKind::Invalid);
    return fail(std::move(error).wrap("database unavailable"));
  };
  auto migrated = db.QueryRow(deadline.token(), kReadyMigrated);
  if (!migrated)
    return refused(std::move(migrated.error()));
  if (migrated->text(0, 0) != "t")
    return fail(std::string(kSchemaNotMigrated), ErrorKind::Invalid);
  auto row = db.QueryRow(deadline.token(), kReadyVersion);
  if (!row)
    return refused(std::move(row.error()));
  const std::int64_t version = std::atoll(std::string(row->text(0, 0)).c_str());
  const bool dirty = row->text(0, 1) == "t";
  const std::int64_t want = LatestMigrationVersion();
  if (dirty)
    return fail("schema migration " + std::to_string(version) + " failed halfway",
                ErrorKind::Invalid);
  if (version != want)
    return fail("schema at version " + std::to_string(version) + ", this build needs " +
                    std::to_string(want),
                ErrorKind::Invalid);
  return {};
}

} // namespace tamberlo::db
