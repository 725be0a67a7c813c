#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

using detail::exec;
using detail::many;
using detail::one;

#define USER_COLUMNS                                                                               \
  "id, username, password_hash, api_token, is_admin, created_at, subsonic_password, "              \
  "can_stream, can_download, can_change_password, can_scrobble"

constexpr std::string_view kCountUsers = R"sql(-- name: CountUsers :one
SELECT count(*) FROM users
)sql";

// Administrators hold every permission.
constexpr std::string_view kCreateUser = "-- name: CreateUser :one\n"
                                         "INSERT INTO users (username, password_hash, api_token, "
                                         "is_admin, subsonic_password, can_stream, can_download, "
                                         "can_change_password, can_scrobble, username_folded)\n"
                                         "VALUES ($1, $2, $3, $4, $5, $6 OR $4, $7 OR $4, "
                                         "$8 OR $4, $9 OR $4, $10)\n"
                                         "RETURNING " USER_COLUMNS "\n";

constexpr std::string_view kUserByID = "-- name: UserByID :one\n"
                                       "SELECT " USER_COLUMNS " FROM users\n"
                                       "WHERE id = $1\n";

constexpr std::string_view kUserByFoldedName = "-- name: UserByFoldedName :one\n"
                                               "SELECT " USER_COLUMNS " FROM users\n"
                                               "WHERE username_folded = $1\n";

constexpr std::string_view kUserByAPITokenDigest = "-- name: UserByAPITokenDigest :one\n"
                                                   "SELECT " USER_COLUMNS " FROM users\n"
                                                   "WHERE api_token = $1\n";

constexpr std::string_view kUsersPage = "-- name: UsersPage :many\n"
                                        "SELECT " USER_COLUMNS " FROM users\n"
                                        "ORDER BY username_folded, id\n"
                                        "LIMIT $1 OFFSET $2\n";

constexpr std::string_view kAllUsers = "-- name: AllUsers :many\n"
                                       "SELECT " USER_COLUMNS " FROM users\n"
                                       "ORDER BY username_folded, id\n";

constexpr std::string_view kSetSubsonicPassword = R"sql(-- name: SetSubsonicPassword :exec
UPDATE users SET subsonic_password = $2 WHERE id = $1
)sql";

constexpr std::string_view kSetAPITokenDigest = "-- name: SetAPITokenDigest :one\n"
                                                "UPDATE users SET api_token = $2 WHERE id = $1\n"
                                                "RETURNING " USER_COLUMNS "\n";

// The administrators' rows are locked first: a second demotion or deletion
// waits, then counts the administrators that are left.
constexpr std::string_view kUpdateUser =
    "-- name: UpdateUser :one\n"
    "WITH admins AS (SELECT id FROM users WHERE is_admin FOR UPDATE)\n"
    "UPDATE users SET\n"
    "  username = coalesce($2::text, username),\n"
    "  username_folded = coalesce($10::text, username_folded),\n"
    "  password_hash = coalesce($3::text, password_hash),\n"
    "  subsonic_password = coalesce($4::text, subsonic_password),\n"
    "  is_admin = coalesce($5::boolean, is_admin),\n"
    "  can_stream = coalesce($6::boolean, can_stream) OR coalesce($5::boolean, is_admin),\n"
    "  can_download = coalesce($7::boolean, can_download) OR coalesce($5::boolean, is_admin),\n"
    "  can_change_password = coalesce($8::boolean, can_change_password)\n"
    "                        OR coalesce($5::boolean, is_admin),\n"
    "  can_scrobble = coalesce($9::boolean, can_scrobble) OR coalesce($5::boolean, is_admin)\n"
    "WHERE id = $1\n"
    "  AND (coalesce($5::boolean, is_admin) OR NOT is_admin\n"
    "       OR (SELECT count(*) FROM admins) > 1)\n"
    "RETURNING " USER_COLUMNS "\n";

constexpr std::string_view kDeleteUser = R"sql(-- name: DeleteUser :one
WITH admins AS (SELECT id FROM users WHERE is_admin FOR UPDATE)
DELETE FROM users
WHERE id = $1 AND (NOT is_admin OR (SELECT count(*) FROM admins) > 1)
RETURNING id
)sql";

constexpr std::string_view kCountUnfoldedNames = R"sql(-- name: CountUnfoldedNames :one
SELECT count(*) FROM users WHERE username_folded IS NULL
)sql";

// Conflicts with itself and every change of rows, not with reads.
constexpr std::string_view kLockUsersAgainstChanges = R"sql(-- name: LockUsersAgainstChanges :exec
LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE
)sql";

constexpr std::string_view kUserNames = R"sql(-- name: UserNames :many
SELECT id, username, username_folded FROM users
ORDER BY created_at, id
)sql";

constexpr std::string_view kSetFoldedNames = R"sql(-- name: SetFoldedNames :exec
UPDATE users SET username_folded = f.folded
FROM unnest($1::uuid[], $2::text[]) AS f(id, folded)
WHERE users.id = f.id AND users.username_folded IS NULL
)sql";

#undef USER_COLUMNS

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, UserName &u) {
  return scanColumns(r, i, first, u.ID, u.Username, u.FoldedName);
}

Status detail::scanRow(const db::Rows &r, int i, int first, User &u) {
  return scanColumns(r, i, first, u.ID, u.Username, u.PasswordHash, u.ApiTokenDigest, u.IsAdmin,
                     u.CreatedAt, u.SubsonicPassword, u.CanStream, u.CanDownload,
                     u.CanChangePassword, u.CanScrobble);
}

Result<std::int64_t> Users::count(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountUsers, {});
}

Result<User> Users::create(std::stop_token stop, const NewUser &user) const {
  return one<User>(*db_, std::move(stop), kCreateUser,
                   {user.Username, user.PasswordHash, user.ApiTokenDigest, user.IsAdmin,
                    user.SubsonicPassword, user.CanStream, user.CanDownload, user.CanChangePassword,
                    user.CanScrobble, user.FoldedName});
}

Result<User> Users::byID(std::stop_token stop, const Uuid &id) const {
  return one<User>(*db_, std::move(stop), kUserByID, {id});
}

Result<User> Users::byFoldedName(std::stop_token stop, std::string_view folded) const {
  return one<User>(*db_, std::move(stop), kUserByFoldedName, {folded});
}

Result<User> Users::byAPITokenDigest(std::stop_token stop, std::string_view digest) const {
  return one<User>(*db_, std::move(stop), kUserByAPITokenDigest, {digest});
}

Result<std::vector<User>> Users::page(std::stop_token stop, Page page) const {
  return many<User>(*db_, std::move(stop), kUsersPage, {page.Limit, page.Offset});
}

Result<std::vector<User>> Users::all(std::stop_token stop) const {
  return many<User>(*db_, std::move(stop), kAllUsers, {});
}

Status Users::setSubsonicPassword(std::stop_token stop, const Uuid &id,
                                  const std::optional<std::string> &sealed) const {
  return exec(*db_, std::move(stop), kSetSubsonicPassword, {id, sealed});
}

Result<User> Users::setAPITokenDigest(std::stop_token stop, const Uuid &id,
                                      std::string_view digest) const {
  return one<User>(*db_, std::move(stop), kSetAPITokenDigest, {id, digest});
}

Result<User> Users::update(std::stop_token stop, const Uuid &id, const UserUpdate &u) const {
  return one<User>(*db_, std::move(stop), kUpdateUser,
                   {id, u.Username, u.PasswordHash, u.SubsonicPassword, u.IsAdmin, u.CanStream,
                    u.CanDownload, u.CanChangePassword, u.CanScrobble, u.FoldedName});
}

Status Users::remove(std::stop_token stop, const Uuid &id) const {
  auto removed = one<Uuid>(*db_, std::move(stop), kDeleteUser, {id});
  if (!removed)
    return fail(std::move(removed.error()));
  return {};
}

Result<std::int64_t> Users::countUnfoldedNames(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountUnfoldedNames, {});
}

Status Users::lockAgainstChanges(std::stop_token stop) const {
  return exec(*db_, std::move(stop), kLockUsersAgainstChanges, {});
}

Result<std::vector<UserName>> Users::names(std::stop_token stop) const {
  return many<UserName>(*db_, std::move(stop), kUserNames, {});
}

Status Users::setFoldedNames(std::stop_token stop, std::span<const Uuid> ids,
                             std::span<const std::string> folded) const {
  return exec(*db_, std::move(stop), kSetFoldedNames,
              {detail::encodeUuidArray(ids), detail::encodeTextArray(folded)});
}

} // namespace tamberlo::store
