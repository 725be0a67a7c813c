// Managing the household's accounts: every rule about names, passwords,
// administrators and tokens, so both front ends only translate.
#include "accounts/accounts.h"
#include "common/text.h"

namespace tamberlo::accounts {

namespace {

constexpr int kBcryptCost = 10;
constexpr std::size_t kAPITokenBytes = 32;
constexpr std::size_t kMaxUsernameChars = 64;
constexpr std::size_t kMaxPasswordBytes = 72; // bcrypt reads no further

Error invalid(std::string_view reason) {
  return Error(std::string(reason), ErrorKind::Invalid);
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A store NotFound on a guarded change means either no such user or the
// last administrator; one more lookup tells which.
Error notFoundOr(std::stop_token stop, db::DBTX &db, const Uuid &id, std::string_view lastAdmin) {
  auto user = store::Users(db).byID(std::move(stop), id);
  if (user)
    return Error(std::string(lastAdmin), ErrorKind::Conflict);
  if (user.error().is(ErrorKind::NotFound))
    return Error(std::string(kNoSuchUser), ErrorKind::NotFound);
  return std::move(user.error());
}

Error takenOr(Error err) {
  if (err.is(ErrorKind::Conflict))
    return Error(std::string(kUsernameTaken), ErrorKind::Conflict);
  return err;
}

struct Secret {
  std::string Hash;
  std::string Sealed;
};

Result<Secret> protect(const Secrets &secrets, std::string_view password) {
  auto hash = crypto::bcryptHash(password, kBcryptCost);
  if (!hash)
    return fail(std::move(hash.error()).wrap("hash password"));
  auto sealed = secrets.seal(password);
  if (!sealed)
    return fail(std::move(sealed.error()).wrap("seal subsonic password"));
  return Secret{std::move(*hash), std::move(*sealed)};
}

} // namespace

Status checkUsername(std::string_view username) {
  if (!text::storable(username))
    return fail(invalid("username must be valid UTF-8 without NUL"));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < username.size(); ++chars) {
    char32_t c = 0;
    i += text::decodeUtf8(username, i, c);
    if (isControl(c))
      return fail(invalid("username must not contain control characters"));
  }
  if (chars == 0 || chars > kMaxUsernameChars)
    return fail(invalid("username must be 1 to 64 characters"));
  return {};
}

Status checkPassword(std::string_view password) {
  if (password.empty() || password.size() > kMaxPasswordBytes)
    return fail(invalid("password must be 1 to 72 bytes"));
  if (password.find('\0') != std::string_view::npos)
    return fail(invalid("password must not contain NUL"));
  return {};
}

Result<CreatedAccount> createUser(std::stop_token stop, db::DBTX &db, const Secrets &secrets,
                                  const NewAccount &account) {
  if (auto ok = checkUsername(account.Username); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = checkPassword(account.Password); !ok)
    return fail(std::move(ok.error()));
  auto secret = protect(secrets, account.Password);
  if (!secret)
    return fail(std::move(secret.error()));
  auto token = randomToken(kAPITokenBytes);
  if (!token)
    return fail(std::move(token.error()).wrap("generate api token"));
  auto user = store::Users(db).create(stop, {.Username = account.Username,
                                             .FoldedName = foldName(account.Username),
                                             .PasswordHash = std::move(secret->Hash),
                                             .ApiTokenDigest = apiTokenDigest(*token),
                                             .IsAdmin = account.IsAdmin,
                                             .SubsonicPassword = std::move(secret->Sealed),
                                             .CanStream = account.Can.Stream,
                                             .CanDownload = account.Can.Download,
                                             .CanChangePassword = account.Can.ChangePassword,
                                             .CanScrobble = account.Can.Scrobble});
  if (!user)
    return fail(takenOr(std::move(user.error())));
  return CreatedAccount{std::move(*user), std::move(*token)};
}

Result<store::User> updateUser(std::stop_token stop, db::DBTX &db, const Secrets *secrets,
                               const Uuid &id, const AccountChanges &changes,
                               const std::optional<Uuid> &keepSession) {
  store::UserUpdate update{
      .Username = changes.Username,
      .FoldedName = changes.Username ? std::optional(foldName(*changes.Username)) : std::nullopt,
      .IsAdmin = changes.IsAdmin,
      .CanStream = changes.CanStream,
      .CanDownload = changes.CanDownload,
      .CanChangePassword = changes.CanChangePassword,
      .CanScrobble = changes.CanScrobble};
  if (changes.Username)
    if (auto ok = checkUsername(*changes.Username); !ok)
      return fail(std::move(ok.error()));
  if (changes.Password) {
    if (auto ok = checkPassword(*changes.Password); !ok)
      return fail(std::move(ok.error()));
    if (!secrets)
      return fail("no secret key to seal the password with");
    auto secret = protect(*secrets, *changes.Password);
    if (!secret)
      return fail(std::move(secret.error()));
    update.PasswordHash = std::move(secret->Hash);
    update.SubsonicPassword = std::move(secret->Sealed);
  }
  auto user = store::Users(db).update(stop, id, update);
  if (!user) {
    if (user.error().is(ErrorKind::NotFound))
      return fail(notFoundOr(stop, db, id, kLastAdminDemoted));
    return fail(takenOr(std::move(user.error())));
  }
  if (changes.Password)
    if (auto ended = store::Sessions(db).removeAllOfUser(stop, id, keepSession); !ended)
      return fail(std::move(ended.error()).wrap("end other sessions"));
  return user;
}

Status deleteUser(std::stop_token stop, db::DBTX &db, const Uuid &id) {
  auto removed = store::Users(db).remove(stop, id);
  if (!removed && removed.error().is(ErrorKind::NotFound))
    return fail(notFoundOr(stop, db, id, kLastAdminDeleted));
  return removed;
}

Result<std::string> regenerateAPIToken(std::stop_token stop, db::DBTX &db, const Uuid &id) {
  auto token = randomToken(kAPITokenBytes);
  if (!token)
    return fail(std::move(token.error()).wrap("generate api token"));
  auto user = store::Users(db).setAPITokenDigest(std::move(stop), id, apiTokenDigest(*token));
  if (!user) {
    if (user.error().is(ErrorKind::NotFound))
      return fail(Error(std::string(kNoSuchUser), ErrorKind::NotFound));
    return fail(std::move(user.error()));
  }
  return token;
}

Status changePassword(std::stop_token stop, db::DBTX &db, const Secrets &secrets,
                      const Uuid &userID, std::string_view newPassword,
                      const std::optional<Uuid> &keepSession) {
  auto changed = updateUser(std::move(stop), db, &secrets, userID,
                            {.Password = std::string(newPassword)}, keepSession);
  if (!changed)
    return fail(std::move(changed.error()));
  return {};
}

namespace {

Result<store::User> named(Result<store::User> user) {
  if (!user && user.error().is(ErrorKind::NotFound))
    return fail(Error(std::string(kNoSuchUser), ErrorKind::NotFound));
  return user;
}

} // namespace

Result<store::User> userByID(std::stop_token stop, db::DBTX &db, const Uuid &id) {
  return named(store::Users(db).byID(std::move(stop), id));
}

Result<store::User> userByName(std::stop_token stop, db::DBTX &db, std::string_view name) {
  if (!text::storable(name))
    return fail(Error(std::string(kNoSuchUser), ErrorKind::NotFound));
  return named(store::Users(db).byFoldedName(std::move(stop), foldName(name)));
}

Result<std::vector<store::User>> allUsers(std::stop_token stop, db::DBTX &db) {
  return store::Users(db).all(std::move(stop));
}

Result<UserPage> listUsers(std::stop_token stop, db::DBTX &db, store::Page page) {
  const store::Users users(db);
  auto rows = users.page(stop, page);
  if (!rows)
    return fail(std::move(rows.error()));
  auto total = users.count(stop);
  if (!total)
    return fail(std::move(total.error()));
  return UserPage{std::move(*rows), *total};
}

} // namespace tamberlo::accounts
