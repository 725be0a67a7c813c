// Users: the Subsonic record of an account, and the administration of
// accounts from a Subsonic client. The rules (names, passwords, the last
// administrator) are the accounts component's; this file reads parameters
// and turns outcomes into answers.
#include "subsonic/handlers.h"

#include "common/crypto.h"
#include "common/text.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamberlo::subsonic {
namespace {

// The one music folder (kMusicFolderID) every account reads.
constexpr std::int64_t kMusicFolder = 1;

// Defaults of createUser for roles not given, as clients expect them.
constexpr bool kDefaultAdmin = false;
constexpr bool kDefaultSettings = true;
constexpr bool kDefaultStream = true;
constexpr bool kDefaultDownload = false;
constexpr bool kDefaultScrobble = true;

bool isAdmin(const std::optional<store::User> &user) {
  return user && user->IsAdmin;
}

// The roles with a permission behind them; the others (uploadRole,
// playlistRole, jukeboxRole, ...) are accepted and ignored.
struct Roles {
  std::optional<bool> Admin;
  std::optional<bool> Settings;
  std::optional<bool> Stream;
  std::optional<bool> Download;
  std::optional<bool> Scrobble;
};

std::expected<Roles, Refusal> readRoles(const http::Params &p) {
  Roles roles;
  const std::pair<std::string_view, std::optional<bool> Roles::*> fields[] = {
      {"adminRole", &Roles::Admin},
      {"settingsRole", &Roles::Settings},
      {"streamRole", &Roles::Stream},
      {"downloadRole", &Roles::Download},
      {"scrobblingEnabled", &Roles::Scrobble},
  };
  for (const auto &[key, field] : fields) {
    auto value = booleanParam(p, key);
    if (!value)
      return std::unexpected(std::move(value.error()));
    roles.*field = *value;
  }
  return roles;
}

// The "password" parameter in the clear: nothing when absent or empty, the
// decoded bytes of an "enc:" value.
std::expected<std::optional<std::string>, Refusal> passwordParam(const http::Params &p) {
  const auto value = p.get("password");
  if (value.empty())
    return std::nullopt;
  auto clear = decodePassword(value);
  if (!clear)
    return std::unexpected(Refusal{kErrGeneric, std::string(kMsgMalformedPassword)});
  return std::move(*clear);
}

// The account of that name in any letter case and Unicode form; 70 when
// there is none.
std::expected<store::User, Refusal> accountNamed(std::stop_token stop, db::DBTX &db,
                                                 std::string_view name) {
  auto user = accounts::userByName(std::move(stop), db, name);
  if (!user) {
    if (user.error().is(ErrorKind::NotFound))
      return std::unexpected(Refusal{kErrNotFound, std::string(kMsgUserNotFound)});
    return std::unexpected(
        Refusal{kErrGeneric, std::string(kMsgFailedToLoadUser), std::move(user.error())});
  }
  return std::move(*user);
}

// An outcome of the accounts component as a refusal: 70 for an unknown
// account, the rule's own reason for a refused name, password or change of
// the last administrator, and `failure` for anything else (logged).
Refusal accountRefusal(Error err, std::string_view failure) {
  if (err.is(ErrorKind::NotFound))
    return {kErrNotFound, std::string(kMsgUserNotFound), std::nullopt};
  if (err.is(ErrorKind::Invalid) || err.is(ErrorKind::Conflict))
    return {kErrGeneric, err.message(), std::nullopt};
  return {kErrGeneric, std::string(failure), std::move(err)};
}

} // namespace

User userPayload(const store::User &account) {
  User user;
  user.Username = account.Username;
  user.ScrobblingEnabled = permitted(account, &store::User::CanScrobble);
  user.AdminRole = account.IsAdmin;
  user.SettingsRole = permitted(account, &store::User::CanChangePassword);
  user.DownloadRole = permitted(account, &store::User::CanDownload);
  user.UploadRole = false;
  user.PlaylistRole = true;
  user.CoverArtRole = true;
  user.CommentRole = false;
  user.PodcastRole = false;
  user.StreamRole = permitted(account, &store::User::CanStream);
  user.JukeboxRole = false;
  user.ShareRole = false;
  user.VideoConversionRole = false;
  user.Folders = {kMusicFolder};
  return user;
}

http::Response Handlers::getUser(http::Request &req) const {
  const auto caller = UserFromContext(req);
  if (!caller)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);

  const auto query = params(req);
  const auto name = query->get("username");
  if (name.empty() || name == caller->Username)
    return Write(req, UserResponse{NewEnvelope(kStatusOK), userPayload(*caller)});

  auto other = accountNamed(req.stop, *pool, name);
  if (!other) {
    // Whether a name exists is for administrators to learn.
    if (!caller->IsAdmin && other.error().Code == kErrNotFound)
      return WriteFail(req, kErrNotAuthorized, kMsgOtherUsers);
    return refuse(req, other.error());
  }
  // Anyone may see their own record, whatever case they spell it in.
  if (!caller->IsAdmin && other->ID != caller->ID)
    return WriteFail(req, kErrNotAuthorized, kMsgOtherUsers);
  return Write(req, UserResponse{NewEnvelope(kStatusOK), userPayload(*other)});
}

http::Response Handlers::getUsers(http::Request &req) const {
  if (!isAdmin(UserFromContext(req)))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  auto all = accounts::allUsers(req.stop, *pool);
  if (!all)
    return failed(req, kMsgFailedToLoadUsers, all.error());
  UsersContainer users;
  users.Users.reserve(all->size());
  for (const auto &account : *all)
    users.Users.push_back(userPayload(account));
  return answer<"users">(req, std::move(users));
}

http::Response Handlers::createUser(http::Request &req) const {
  if (!isAdmin(UserFromContext(req)))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  const auto query = params(req);
  const auto username = query->get("username");
  if (username.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingUsername);
  auto password = passwordParam(*query);
  if (!password)
    return refuse(req, password.error());
  if (!*password)
    return WriteFail(req, kErrMissingParameter, kMsgMissingPassword);
  const auto roles = readRoles(*query);
  if (!roles)
    return refuse(req, roles.error());
  if (!secrets)
    return WriteFail(req, kErrGeneric, kMsgPasswordsUnavailable);

  const accounts::NewAccount account{
      .Username = std::string(username),
      .Password = std::move(**password),
      .IsAdmin = roles->Admin.value_or(kDefaultAdmin),
      .Can = {.Stream = roles->Stream.value_or(kDefaultStream),
              .Download = roles->Download.value_or(kDefaultDownload),
              .ChangePassword = roles->Settings.value_or(kDefaultSettings),
              .Scrobble = roles->Scrobble.value_or(kDefaultScrobble)}};
  // The new account's API token is not shown: a Subsonic client signs in
  // with the password, and the native API can issue a new token.
  auto created = accounts::createUser(req.stop, *pool, *secrets, account);
  if (!created)
    return refuse(req, accountRefusal(std::move(created.error()), kMsgFailedToCreateUser));
  return okEnvelope(req);
}

http::Response Handlers::updateUser(http::Request &req) const {
  if (!isAdmin(UserFromContext(req)))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  const auto query = params(req);
  const auto username = query->get("username");
  if (username.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingUsername);
  auto password = passwordParam(*query);
  if (!password)
    return refuse(req, password.error());
  const auto roles = readRoles(*query);
  if (!roles)
    return refuse(req, roles.error());
  if (*password && !secrets)
    return WriteFail(req, kErrGeneric, kMsgPasswordsUnavailable);

  const auto target = accountNamed(req.stop, *pool, username);
  if (!target)
    return refuse(req, target.error());
  const accounts::AccountChanges changes{.Password = std::move(*password),
                                         .IsAdmin = roles->Admin,
                                         .CanStream = roles->Stream,
                                         .CanDownload = roles->Download,
                                         .CanChangePassword = roles->Settings,
                                         .CanScrobble = roles->Scrobble};
  auto updated =
      accounts::updateUser(req.stop, *pool, secrets ? &*secrets : nullptr, target->ID, changes);
  if (!updated)
    return refuse(req, accountRefusal(std::move(updated.error()), kMsgFailedToUpdateUser));
  return okEnvelope(req);
}

http::Response Handlers::deleteUser(http::Request &req) const {
  if (!isAdmin(UserFromContext(req)))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  const auto query = params(req);
  const auto username = query->get("username");
  if (username.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingUsername);

  const auto target = accountNamed(req.stop, *pool, username);
  if (!target)
    return refuse(req, target.error());
  auto deleted = accounts::deleteUser(req.stop, *pool, target->ID);
  if (!deleted)
    return refuse(req, accountRefusal(std::move(deleted.error()), kMsgFailedToDeleteUser));
  return okEnvelope(req);
}

http::Response Handlers::changePassword(http::Request &req) const {
  const auto caller = UserFromContext(req);
  if (!caller || !permitted(*caller, &store::User::CanChangePassword))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  const auto query = params(req);
  const auto username = query->get("username");
  if (username.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingUsername);
  auto password = passwordParam(*query);
  if (!password)
    return refuse(req, password.error());
  if (!*password)
    return WriteFail(req, kErrMissingParameter, kMsgMissingPassword);
  if (!secrets)
    return WriteFail(req, kErrGeneric, kMsgPasswordsUnavailable);

  const auto target = accountNamed(req.stop, *pool, username);
  if (!target) {
    // Whether a name exists is for administrators to learn.
    if (!caller->IsAdmin && target.error().Code == kErrNotFound)
      return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
    return refuse(req, target.error());
  }
  if (!caller->IsAdmin && target->ID != caller->ID)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  // No session is kept: a Subsonic request has none, so every session of
  // the native API ends, as after any change of password.
  auto changed = accounts::changePassword(req.stop, *pool, *secrets, target->ID, **password);
  if (!changed)
    return refuse(req, accountRefusal(std::move(changed.error()), kMsgFailedToChangePassword));
  return okEnvelope(req);
}

} // namespace tamberlo::subsonic
