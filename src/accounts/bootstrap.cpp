#include "accounts/accounts.h"

#include "logging/logging.h"

#include <unistd.h>

namespace tamberlo::accounts {

namespace {

constexpr int kBcryptCost = 10;
constexpr std::size_t kAPITokenBytes = 32; // 43 characters

std::string generatedBanner(std::string_view username, std::string_view password,
                            std::string_view token) {
  std::string out = "\n--- tamberlo admin bootstrap (shown once) ---\n";
  out.append("username:  ").append(username).append("\n");
  out.append("password:  ").append(password).append("\n");
  out.append("api_token: ").append(token).append("\n");
  out += "(password works for both the native UI and Subsonic clients)\n---\n\n";
  return out;
}

std::string configuredBanner(std::string_view username, std::string_view token) {
  std::string out = "\n--- tamberlo admin api token (shown once) ---\n";
  out.append("username:  ").append(username).append("\n");
  out.append("api_token: ").append(token).append("\n");
  out += "(your configured password now also works for Subsonic clients)\n---\n\n";
  return out;
}

} // namespace

BannerSink stderrBanner() {
  return logging::fdSink(STDERR_FILENO);
}

Status Bootstrap(std::stop_token stop, db::DBTX &db, const Secrets &secrets,
                 std::string_view username, std::string_view password,
                 const logging::LoggerPtr &logger, const BannerSink &banner) {
  if (username.empty())
    return {};
  store::Store q(db);
  auto count = q.users.count(stop);
  if (!count)
    return fail(std::move(count.error()).wrap("auth: count users"));
  if (*count > 0)
    return {};

  const bool generated = password.empty();
  std::string chosen(password);
  if (generated) {
    auto fresh = generatePassword();
    if (!fresh)
      return fail(std::move(fresh.error()).wrap("auth: generate password"));
    chosen = std::move(*fresh);
  }
  auto hash = crypto::bcryptHash(chosen, kBcryptCost);
  if (!hash)
    return fail(std::move(hash.error()).wrap("auth: hash password"));
  auto token = randomToken(kAPITokenBytes);
  if (!token)
    return fail(std::move(token.error()).wrap("auth: generate api token"));
  // Sealed before anything is written, so a cipher failure leaves the
  // database untouched and the next start tries again.
  auto sealed = secrets.seal(chosen);
  if (!sealed)
    return fail(std::move(sealed.error()).wrap("auth: seal subsonic password"));

  auto user = q.users.create(stop, {.Username = std::string(username),
                                    .FoldedName = foldName(username),
                                    .PasswordHash = std::move(*hash),
                                    .ApiTokenDigest = apiTokenDigest(*token),
                                    .IsAdmin = true});
  if (!user)
    return fail(std::move(user.error()).wrap("auth: insert admin"));
  if (auto set = q.users.setSubsonicPassword(stop, user->ID, *sealed); !set)
    return fail(std::move(set.error()).wrap("auth: set subsonic password"));

  if (logger)
    logger->info("admin bootstrapped", {{"username", username}, {"user_id", user->ID.toString()}});
  if (banner)
    banner(generated ? generatedBanner(username, chosen, *token)
                     : configuredBanner(username, *token));
  return {};
}

} // namespace tamberlo::accounts
