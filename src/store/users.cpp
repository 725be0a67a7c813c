#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

using detail::exec;
using detail::one;

constexpr std::string_view kCountUsers = R"sql(-- name: CountUsers :one
SELECT count(*) FROM users
)sql";

constexpr std::string_view kCreateUser = R"sql(-- name: CreateUser :one
INSERT INTO users (username, password_hash, api_token, is_admin)
VALUES ($1, $2, $3, $4)
RETURNING id, username, password_hash, api_token, is_admin, created_at, subsonic_password
)sql";

constexpr std::string_view kUserByID = R"sql(-- name: UserByID :one
SELECT id, username, password_hash, api_token, is_admin, created_at, subsonic_password FROM users
WHERE id = $1
)sql";

constexpr std::string_view kUserByUsername = R"sql(-- name: UserByUsername :one
SELECT id, username, password_hash, api_token, is_admin, created_at, subsonic_password FROM users
WHERE username = $1
)sql";

constexpr std::string_view kUserByAPITokenDigest = R"sql(-- name: UserByAPITokenDigest :one
SELECT id, username, password_hash, api_token, is_admin, created_at, subsonic_password FROM users
WHERE api_token = $1
)sql";

constexpr std::string_view kSetSubsonicPassword = R"sql(-- name: SetSubsonicPassword :exec
UPDATE users SET subsonic_password = $2 WHERE id = $1
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, User &u) {
  return scanColumns(r, i, first, u.ID, u.Username, u.PasswordHash, u.ApiTokenDigest, u.IsAdmin,
                     u.CreatedAt, u.SubsonicPassword);
}

Result<std::int64_t> Users::count(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountUsers, {});
}

Result<User> Users::create(std::stop_token stop, const NewUser &user) const {
  return one<User>(*db_, std::move(stop), kCreateUser,
                   {user.Username, user.PasswordHash, user.ApiTokenDigest, user.IsAdmin});
}

Result<User> Users::byID(std::stop_token stop, const Uuid &id) const {
  return one<User>(*db_, std::move(stop), kUserByID, {id});
}

Result<User> Users::byUsername(std::stop_token stop, std::string_view username) const {
  return one<User>(*db_, std::move(stop), kUserByUsername, {username});
}

Result<User> Users::byAPITokenDigest(std::stop_token stop, std::string_view digest) const {
  return one<User>(*db_, std::move(stop), kUserByAPITokenDigest, {digest});
}

Status Users::setSubsonicPassword(std::stop_token stop, const Uuid &id,
                                  const std::optional<std::string> &sealed) const {
  return exec(*db_, std::move(stop), kSetSubsonicPassword, {id, sealed});
}

} // namespace tamberlo::store
