/*
 * Takes and drops a PostgreSQL advisory lock identified by a 64-bit key, through the connection
 * that Locks was built over.
 */
#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

constexpr std::string_view kAcquireLock = R"sql(-- name: AcquireLock :exec
SELECT pg_advisory_lock($1)
)sql";

// The server counts acquisitions, so a session that locked the same key twice has to release it
// twice.
constexpr std::string_view kReleaseLock = R"sql(-- name: ReleaseLock :exec
SELECT pg_advisory_unlock($1)
)sql";

} // namespace

Status Locks::acquire(std::stop_token stop, std::int64_t key) const {
  return detail::exec(*db_, std::move(stop), kAcquireLock, {key});
}

Status Locks::release(std::stop_token stop, std::int64_t key) const {
  return detail::exec(*db_, std::move(stop), kReleaseLock, {key});
}

} // namespace tamberlo::store
