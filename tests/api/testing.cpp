#include "testing.h"

#include "support/seed.h"

#include "accounts/accounts.h"
#include "common/crypto.h"

#include <filesystem>

namespace tamberlo::api::testing {

// ---- ApiTest ----

void ApiTest::SetUp() {
  testdb::DatabaseTest::SetUp();
  if (HasFatalFailure())
    return;
  faulty_ = std::make_shared<FaultyDB>(poolPtr());
  auto buffer = logBuffer_;
  auto logger = std::make_shared<const logging::Logger>(
      [buffer](std::string_view line) {
        std::lock_guard lock(buffer->mu);
        buffer->lines.emplace_back(line);
      },
      logging::Level::Debug, logging::Format::JSON);
  router_ = std::make_unique<http::Router>();
  throttle_ = std::make_shared<accounts::LoginThrottle>();
  // The tests' files live in scratch folders under the system's temporary
  // folder: that is their music folder.
  const auto roots = std::make_shared<library::Roots>(
      std::vector<std::string>{std::filesystem::temp_directory_path().string()});
  Mount(*router_, faulty_, logger,
        {.Secrets = testSecrets(), .Throttle = throttle_, .Roots = roots});
  MountAdmin(*router_, faulty_, nullptr, nullptr, logger,
             {.Secrets = testSecrets(), .Throttle = throttle_, .Roots = roots});
  reader_ = createUser("reader", "reader-password");
  token_ = startSession(reader_);
}

http::Response ApiTest::serve(std::string method, std::string target, const Headers &headers,
                              std::string body, bool tls) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  auto qmark = target.find('?');
  std::string rawPath = target.substr(0, qmark);
  req.rawQuery = qmark == std::string::npos ? "" : target.substr(qmark + 1);
  req.path = http::unescape(rawPath, false).value_or(rawPath);
  for (const auto &[k, v] : headers)
    req.headers.add(k, v);
  req.body = std::move(body);
  req.tls = tls;
  req.remoteAddress = remoteAddress_;
  return router_->serve(req);
}

http::Response ApiTest::get(std::string target) {
  return serve("GET", std::move(target), {{"Authorization", "Bearer " + token_}});
}

http::Response ApiTest::serveAs(const std::string &token, std::string method, std::string target,
                                std::string body) {
  return serve(std::move(method), std::move(target), {{"Authorization", "Bearer " + token}},
               std::move(body));
}

store::User ApiTest::createUser(const std::string &name, const std::string &password, bool admin) {
  auto hash = crypto::bcryptHash(password, 4);
  EXPECT_TRUE(hash) << hash.error().message();
  auto user = q().users.create({}, {.Username = name,
                                    .FoldedName = accounts::foldName(name),
                                    .PasswordHash = hash.value_or(""),
                                    .ApiTokenDigest = accounts::apiTokenDigest("api-" + name),
                                    .IsAdmin = admin});
  EXPECT_TRUE(user) << user.error().message();
  return user.value_or(store::User{});
}

std::string ApiTest::startSession(const store::User &user) {
  auto token = accounts::MintSessionToken();
  EXPECT_TRUE(token);
  auto digest = accounts::HashSessionToken(*token);
  auto session = q().sessions.insert({}, {.UserID = user.ID,
                                          .TokenHash = store::Bytes(digest.begin(), digest.end()),
                                          .UserAgent = "test"});
  EXPECT_TRUE(session) << session.error().message();
  return *token;
}

bool ApiTest::sessionExists(const std::string &token) const {
  return q().sessions.byTokenHash({}, accounts::HashSessionToken(token)).has_value();
}

store::Artist ApiTest::artist(const std::string &name, const std::string &sortName) {
  return testdb::seedArtist(pool(), {.Name = name, .SortName = sortName.empty() ? name : sortName});
}

store::Album ApiTest::album(const std::string &title, const store::Artist &by,
                            std::optional<Date> released, const std::string &sortTitle) {
  return testdb::seedAlbum(pool(), {.Title = title,
                                    .SortTitle = sortTitle.empty() ? title : sortTitle,
                                    .ArtistID = by.ID,
                                    .ReleaseDate = released});
}

store::Track ApiTest::track(const std::string &title, const store::Album &on,
                            const store::Artist &by, std::optional<std::int32_t> number,
                            std::optional<std::int32_t> disc, std::int32_t durationMs) {
  return testdb::seedTrack(pool(), {.Title = title,
                                    .AlbumID = on.ID,
                                    .ArtistID = by.ID,
                                    .TrackNumber = number,
                                    .DiscNumber = disc,
                                    .DurationMs = durationMs,
                                    .FilePath = "/music/" + std::to_string(++tracks_) + ".flac",
                                    .FileSize = 1000,
                                    .FileFormat = "flac"});
}

void ApiTest::exec(std::string_view sql) {
  auto done = pool().Exec({}, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

std::vector<LogRecord> ApiTest::logs() const {
  std::lock_guard lock(logBuffer_->mu);
  std::vector<LogRecord> out;
  for (const auto &line : logBuffer_->lines) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j.value("level", ""), j.value("msg", ""), j.value("err", "")});
  }
  return out;
}

void ApiTest::clearLogs() {
  std::lock_guard lock(logBuffer_->mu);
  logBuffer_->lines.clear();
}

// ---- Assertions ----

nlohmann::json parse(const http::Response &res) {
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << res.body;
  return j;
}

std::string errorJSON(std::string_view code, std::string_view message) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" +
         std::string(message) + "\"}}\n";
}

void expectError(const http::Response &res, int status, std::string_view code,
                 std::string_view message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, errorJSON(code, message));
}

void expectPlain(const http::Response &res, int status, std::string_view body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, body);
}

accounts::Secrets testSecrets() {
  crypto::Key key{};
  key.fill(0x5a);
  return accounts::Secrets(key);
}

Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

} // namespace tamberlo::api::testing
