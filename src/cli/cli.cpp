#include "cli/cli.h"

#include "accounts/accounts.h"
#include "config/config.h"
#include "db/db.h"
#include "library/library.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

namespace tamberlo::cli {

namespace {

enum class Action { UserList, UserAdd, UserResetPassword, UserDelete, Scan };

struct Syntax {
  std::string_view words; // as typed, and as failure lines name the command
  Action action;
  bool takesName;
  bool takesAdmin;
};

constexpr Syntax kCommands[] = {
    {"user list", Action::UserList, false, false},
    {"user add", Action::UserAdd, true, true},
    {"user reset-password", Action::UserResetPassword, true, false},
    {"user delete", Action::UserDelete, true, false},
    {"scan", Action::Scan, false, false},
};

constexpr std::string_view kUsageText =
    "Commands (without one, tamberlo serves):\n"
    "  user list                  every user: name, administrator or not, permissions\n"
    "  user add NAME [--admin]    create a user; prints its generated password and API token "
    "once\n"
    "  user reset-password NAME   a new password for the user, printed; ends their sessions\n"
    "  user delete NAME           delete the user and everything they own\n"
    "  scan                       scan the music folders once and print the counters\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

struct Command {
  const Syntax *syntax = nullptr;
  std::string name; // the user, for the commands that take one
  bool admin = false;
};

std::expected<Command, std::string> parse(std::span<const std::string> args) {
  if (args.empty())
    return std::unexpected("missing command");
  std::string words = args.front();
  std::size_t next = 1;
  if (words == "user") {
    if (args.size() < 2)
      return std::unexpected("user: missing subcommand (list, add, reset-password, delete)");
    words += " " + args[1];
    next = 2;
  }
  const auto *syntax = std::ranges::find(kCommands, words, &Syntax::words);
  if (syntax == std::end(kCommands))
    return std::unexpected("unknown command " + logging::quote(words));

  Command cmd{.syntax = syntax};
  std::vector<std::string> operands;
  bool flagsDone = false; // after "--", a name may start with "-"
  for (const auto &arg : args.subspan(next)) {
    if (!flagsDone && arg == "--") {
      flagsDone = true;
      continue;
    }
    if (!flagsDone && arg.size() > 1 && arg[0] == '-') {
      const std::string flag = arg.substr(arg[1] == '-' ? 2 : 1);
      if (flag == "admin" && syntax->takesAdmin) {
        cmd.admin = true;
        continue;
      }
      return std::unexpected(words + ": flag provided but not defined: " + arg);
    }
    operands.push_back(arg);
  }
  const std::size_t wanted = syntax->takesName ? 1 : 0;
  if (operands.size() < wanted)
    return std::unexpected(words + ": missing NAME");
  if (operands.size() > wanted)
    return std::unexpected(words + ": unexpected argument " + logging::quote(operands[wanted]));
  if (wanted == 1)
    cmd.name = operands.front();
  return cmd;
}

// The configured level, but never below warn: the records go to standard
// error beside the command's answer and should only be the ones that matter.
Result<logging::LoggerPtr> commandLogger(const config::LogConfig &cfg, const Console &console) {
  auto level = logging::parseLevel(cfg.Level);
  if (!level)
    return fail(std::move(level.error()));
  const auto quietest = std::max(static_cast<int>(*level), static_cast<int>(logging::Level::Warn));
  return logging::New(console.err, logging::levelName(static_cast<logging::Level>(quietest)),
                      cfg.Format);
}

// Code points, for lining up columns of names that are valid UTF-8.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(std::string_view text, std::size_t columns) {
  std::string out(text);
  out.append(columns - std::min(columns, width(text)), ' ');
  return out;
}

// A header row, then one row per user; the permissions are those the user
// holds in effect (an administrator holds all of them).
std::string userTable(const std::vector<store::User> &users) {
  constexpr std::pair<std::string_view, bool store::User::*> kPermissions[] = {
      {"stream", &store::User::CanStream},
      {"download", &store::User::CanDownload},
      {"change_password", &store::User::CanChangePassword},
      {"scrobble", &store::User::CanScrobble},
  };
  std::size_t nameWidth = width("NAME");
  for (const auto &u : users)
    nameWidth = std::max(nameWidth, width(u.Username));
  std::string out = padded("NAME", nameWidth) + "  ADMIN  PERMISSIONS\n";
  for (const auto &u : users) {
    std::string held;
    for (const auto &[name, permission] : kPermissions)
      if (accounts::allowed(u, permission))
        held.append(held.empty() ? "" : ",").append(name);
    out += padded(u.Username, nameWidth) + "  " + (u.IsAdmin ? "yes  " : "no   ") + "  " +
           (held.empty() ? "-" : held) + "\n";
  }
  return out;
}

// What every command needs once its arguments are known.
struct Context {
  std::stop_token stop;
  const config::Config &cfg;
  logging::LoggerPtr log;
  db::PoolPtr pool;
  const accounts::Secrets *secrets; // for the commands that set a password
  const Console &console;
};

Status userList(const Context &ctx) {
  auto users = accounts::allUsers(ctx.stop, *ctx.pool);
  if (!users)
    return fail(std::move(users.error()));
  ctx.console.out(userTable(*users));
  return {};
}

Status userAdd(const Context &ctx, const Command &cmd) {
  auto password = accounts::generatePassword();
  if (!password)
    return fail(std::move(password.error()).wrap("generate password"));
  auto created =
      accounts::createUser(ctx.stop, *ctx.pool, *ctx.secrets,
                           {.Username = cmd.name, .Password = *password, .IsAdmin = cmd.admin});
  if (!created)
    return fail(std::move(created.error()));
  ctx.console.out("username:  " + created->User.Username + "\npassword:  " + *password +
                  "\napi_token: " + created->APIToken + "\n");
  return {};
}

// The new password and the end of the user's sessions, in one transaction:
// a reset that fails halfway must not leave a password in force that was
// never shown.
Status resetPassword(const Context &ctx, const Uuid &userID, const std::string &password) {
  auto conn = ctx.pool->Acquire(ctx.stop);
  if (!conn)
    return fail(std::move(conn.error()));
  if (auto begun = conn->Exec(ctx.stop, "BEGIN"); !begun)
    return fail(std::move(begun.error()));
  // Left inside the transaction on a failure, the connection is discarded,
  // which rolls it back.
  if (auto changed = accounts::changePassword(ctx.stop, *conn, *ctx.secrets, userID, password);
      !changed)
    return changed;
  if (auto committed = conn->Exec(ctx.stop, "COMMIT"); !committed)
    return fail(std::move(committed.error()));
  return {};
}

Status userResetPassword(const Context &ctx, const Command &cmd) {
  auto user = accounts::userByName(ctx.stop, *ctx.pool, cmd.name);
  if (!user)
    return fail(std::move(user.error()));
  auto password = accounts::generatePassword();
  if (!password)
    return fail(std::move(password.error()).wrap("generate password"));
  if (auto changed = resetPassword(ctx, user->ID, *password); !changed)
    return fail(std::move(changed.error()));
  ctx.console.out("username:  " + user->Username + "\npassword:  " + *password + "\n");
  return {};
}

Status userDelete(const Context &ctx, const Command &cmd) {
  auto user = accounts::userByName(ctx.stop, *ctx.pool, cmd.name);
  if (!user)
    return fail(std::move(user.error()));
  if (auto removed = accounts::deleteUser(ctx.stop, *ctx.pool, user->ID); !removed)
    return fail(std::move(removed.error()));
  ctx.console.out("deleted user " + user->Username + "\n");
  return {};
}

// Through the scan jobs like every other scan, so it waits for a scan of a
// running server on the same database instead of racing it.
Status scan(const Context &ctx) {
  library::ScanJobs scans(library::New(ctx.pool, ctx.log, ctx.cfg.Library.ScanPaths));
  auto outcome = scans.run(ctx.stop);
  if (outcome.error)
    return fail(std::move(*outcome.error));
  ctx.console.out(outcome.stats.toJSON() + "\n");
  return {};
}

// The key the server seals Subsonic passwords with. A missing key file is
// made only while no account exists: with accounts, the server has a key
// somewhere else (the command was run without its settings), and a password
// sealed under a new one would not open for the server.
Result<accounts::Secrets> commandSecrets(std::stop_token stop, const config::AuthConfig &auth,
                                         db::DBTX &db) {
  auto keyFile = config::secretKeyFile(auth);
  if (!keyFile)
    return fail(std::move(keyFile.error()));
  std::error_code ec;
  if (!std::filesystem::exists(*keyFile, ec)) {
    auto users = accounts::allUsers(stop, db);
    if (!users)
      return fail(std::move(users.error()).wrap("list users"));
    if (!users->empty())
      return fail("secret key file " + logging::quote(*keyFile) +
                  " not found: run the command with the server's settings "
                  "(auth.secret_key_file, VOLUTRA_AUTH_SECRET_KEY_FILE)");
  }
  return accounts::LoadSecrets(*keyFile);
}

// The database, migrated when it is new, its users' folded names filled in
// as the server does at start-up. A database at another version is refused
// rather than migrated: a server of the version it is at may be running on
// it, and the schema is changed by the server that starts.
Result<db::PoolPtr> openDatabase(std::stop_token stop, const std::string &url,
                                 const logging::LoggerPtr &log) {
  auto pool = db::Open(stop, url);
  if (!pool)
    return fail(std::move(pool.error()).wrap("open db"));
  if (auto schema = db::CheckReady(**pool, std::chrono::seconds(10), stop); !schema) {
    if (schema.error().message() != db::kSchemaNotMigrated)
      return fail(std::move(schema.error()).wrap("database"));
    if (auto st = db::Migrate(url, log); !st)
      return fail(std::move(st.error()).wrap("migrate"));
  }
  if (auto st = accounts::foldStoredNames(stop, **pool, log); !st)
    return fail(std::move(st.error()).wrap("fold user names"));
  return pool;
}

Status execute(std::stop_token stop, std::string_view configPath, const Command &cmd,
               const Console &console) {
  auto cfg = config::Load(configPath);
  if (!cfg)
    return fail(std::move(cfg.error()).wrap("load config"));
  auto log = commandLogger(cfg->Log, console);
  if (!log)
    return fail(std::move(log.error()).wrap("init logger"));

  const Action action = cmd.syntax->action;
  // A full scan of no folder would report nothing done and succeed.
  if (action == Action::Scan && cfg->Library.ScanPaths.empty())
    return fail("no music folders configured (library.scan_paths)");
  auto pool = openDatabase(stop, cfg->Database.URL, *log);
  if (!pool)
    return fail(std::move(pool.error()));

  // Only the commands that seal a password read the key, so the others do
  // not create a key file where the server would not look for one.
  std::optional<accounts::Secrets> secrets;
  if (action == Action::UserAdd || action == Action::UserResetPassword) {
    auto loaded = commandSecrets(stop, cfg->Auth, **pool);
    if (!loaded)
      return fail(std::move(loaded.error()));
    secrets.emplace(std::move(*loaded));
  }
  const Context ctx{stop, *cfg, *log, *pool, secrets ? &*secrets : nullptr, console};

  switch (action) {
  case Action::UserList:
    return userList(ctx);
  case Action::UserAdd:
    return userAdd(ctx, cmd);
  case Action::UserResetPassword:
    return userResetPassword(ctx, cmd);
  case Action::UserDelete:
    return userDelete(ctx, cmd);
  case Action::Scan:
    return scan(ctx);
  }
  return fail("unknown command");
}

} // namespace

std::string_view usage() {
  return kUsageText;
}

int run(std::stop_token stop, std::string_view configPath, const std::vector<std::string> &args,
        const Console &console) {
  auto cmd = parse(args);
  if (!cmd) {
    console.err(cmd.error() + "\n" + std::string(kUsageText));
    return kUsage;
  }
  if (auto done = execute(std::move(stop), configPath, *cmd, console); !done) {
    console.err("tamberlo: " + std::string(cmd->syntax->words) + ": " + done.error().message() +
                "\n");
    return kFailed;
  }
  return kDone;
}

} // namespace tamberlo::cli
