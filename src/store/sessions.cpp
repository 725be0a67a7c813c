/*
 * Stores user sessions and looks them up by the hash of their token. Statements that return a
 * session list the same six columns, which one shared reader decodes. Some removals go through
 * exec and accept that nothing matched, while removeOfUser asks for the deleted row back so that
 * it can report a miss.
 */
#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

using db::Arg;
using detail::exec;
using detail::one;

// RETURNING hands back the values the database filled in, such as the identifier and the times,
// without a second read.
constexpr std::string_view kInsertSession = R"sql(-- name: InsertSession :one
INSERT INTO sessions (user_id, token_hash, user_agent)
VALUES ($1, $2, $3)
RETURNING id, user_id, token_hash, user_agent, created_at, last_seen_at
)sql";

constexpr std::string_view kSessionByTokenHash = R"sql(-- name: SessionByTokenHash :one
SELECT id, user_id, token_hash, user_agent, created_at, last_seen_at FROM sessions
WHERE token_hash = $1
)sql";

// Uses the database clock, so last_seen_at does not depend on the clocks of the callers.
constexpr std::string_view kTouchSession = R"sql(-- name: TouchSession :exec
UPDATE sessions SET last_seen_at = now() WHERE id = $1
)sql";

constexpr std::string_view kDeleteSession = R"sql(-- name: DeleteSession :exec
DELETE FROM sessions WHERE id = $1
)sql";

constexpr std::string_view kDeleteSessionByTokenHash = R"sql(-- name: DeleteSessionByTokenHash :exec
DELETE FROM sessions WHERE token_hash = $1
)sql";

constexpr std::string_view kSessionsOfUser = R"sql(-- name: SessionsOfUser :many
SELECT id, user_id, token_hash, user_agent, created_at, last_seen_at FROM sessions
WHERE user_id = $1
ORDER BY last_seen_at DESC, id
)sql";

// Both conditions have to hold, so an identifier belonging to another user's session deletes
// nothing and returns no row.
constexpr std::string_view kDeleteSessionOfUser = R"sql(-- name: DeleteSessionOfUser :one
DELETE FROM sessions WHERE user_id = $1 AND id = $2
RETURNING id
)sql";

// The NULL test is needed because id <> NULL is never true: without it, a call that keeps no
// session would delete none instead of all of them.
constexpr std::string_view kDeleteSessionsOfUser = R"sql(-- name: DeleteSessionsOfUser :exec
DELETE FROM sessions WHERE user_id = $1 AND ($2::uuid IS NULL OR id <> $2::uuid)
)sql";

} // namespace

// The order has to match the column lists of the insert and of both session SELECTs.
Status detail::scanRow(const db::Rows &r, int i, int first, Session &s) {
  return scanColumns(r, i, first, s.ID, s.UserID, s.TokenHash, s.UserAgent, s.CreatedAt,
                     s.LastSeenAt);
}

Result<Session> Sessions::insert(std::stop_token stop, const NewSession &session) const {
  // The hash is wrapped in Arg::bytes so that it binds as raw bytes, as it is in the lookup and
  // the removal by hash.
  return one<Session>(*db_, std::move(stop), kInsertSession,
                      {session.UserID, Arg::bytes(session.TokenHash), session.UserAgent});
}

Result<Session> Sessions::byTokenHash(std::stop_token stop,
                                      std::span<const std::uint8_t> tokenHash) const {
  return one<Session>(*db_, std::move(stop), kSessionByTokenHash, {Arg::bytes(tokenHash)});
}

Status Sessions::touch(std::stop_token stop, const Uuid &id) const {
  return exec(*db_, std::move(stop), kTouchSession, {id});
}

// Removing a session that is already gone succeeds, so a repeated call does no harm.
Status Sessions::remove(std::stop_token stop, const Uuid &id) const {
  return exec(*db_, std::move(stop), kDeleteSession, {id});
}

Status Sessions::removeByTokenHash(std::stop_token stop,
                                   std::span<const std::uint8_t> tokenHash) const {
  return exec(*db_, std::move(stop), kDeleteSessionByTokenHash, {Arg::bytes(tokenHash)});
}

Result<std::vector<Session>> Sessions::ofUser(std::stop_token stop, const Uuid &userID) const {
  return detail::many<Session>(*db_, std::move(stop), kSessionsOfUser, {userID});
}

Status Sessions::removeOfUser(std::stop_token stop, const Uuid &userID,
                              const Uuid &sessionID) const {
  auto removed = one<Uuid>(*db_, std::move(stop), kDeleteSessionOfUser, {userID, sessionID});
  if (!removed)
    return fail(std::move(removed.error()));
  return {};
}

Status Sessions::removeAllOfUser(std::stop_token stop, const Uuid &userID,
                                 const std::optional<Uuid> &keep) const {
  // An absent keep arrives as NULL and removes every session of the user; a given one spares just
  // that session.
  return exec(*db_, std::move(stop), kDeleteSessionsOfUser, {userID, keep});
}

} // namespace tamberlo::store
