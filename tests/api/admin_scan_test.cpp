#include "api/api.h"

#include "accounts/accounts.h"
#include "api/guards.h"
#include "api/handlers.h"
#include "http/router.h"
#include "library/audio_fixture.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tamberlo::api {
namespace {

struct CapturedLog {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  logging::LoggerPtr logger() const {
    auto out = text;
    return std::make_shared<const logging::Logger>([out](std::string_view line) { *out += line; },
                                                   logging::Level::Debug, logging::Format::Text);
  }
};

ScanTrigger fakeScan(library::ScanOutcome outcome) {
  return [outcome](std::stop_token) { return outcome; };
}

TEST(AdminScan, Answers) {
  struct Case {
    std::string name;
    library::ScanOutcome outcome;
    int status;
    std::string body;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"empty scan",
       {},
       200,
       R"({"scanned":0,"added":0,"updated":0,"skipped":0,"errored":0,"removed":0})"
       "\n",
       ""},
      {"counters",
       {{5, 2, 1, 1, 1}, std::nullopt},
       200,
       R"({"scanned":5,"added":2,"updated":1,"skipped":1,"errored":1,"removed":0})"
       "\n",
       ""},
      {"failure keeps the partial counters",
       {{3, 1, 0, 1, 1}, Error("library scan: walk /m<u>&s: boom")},
       500,
       R"({"error":"library scan: walk /m\u003cu\u003e\u0026s: boom",)"
       R"("stats":{"scanned":3,"added":1,"updated":0,"skipped":1,"errored":1,"removed":0}})"
       "\n",
       "level=ERROR msg=\"admin scan failed\" err=\"library scan: walk /m<u>&s: boom\"\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    http::Request req;
    auto res = handleAdminScan(fakeScan(c.outcome), *log.logger(), req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.body);
    if (c.log.empty()) {
      EXPECT_EQ(*log.text, "");
    } else {
      EXPECT_TRUE(log.text->ends_with(c.log)) << *log.text;
    }
  }
}

TEST(AdminScan, ScanStopsWithTheRequest) {
  std::stop_source clientGone;
  http::Request req;
  req.stop = clientGone.get_token();
  bool sawStop = false;
  ScanTrigger scan = [&](std::stop_token stop) {
    clientGone.request_stop(); // the client leaves mid-scan
    sawStop = stop.stop_requested();
    return library::ScanOutcome{{1, 0, 0, 0, 0}, Error("cancelled", ErrorKind::Cancelled)};
  };
  auto res = handleAdminScan(scan, *logging::Discard(), req);
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(res.status, 500);
}

TEST(AdminScanStatus, Answers) {
  using namespace std::chrono;
  const Timestamp noon = sys_days{2024y / May / 1} + 12h + 250ms; // the fraction is cut
  const library::FinishedScan done{noon, noon + 42s, {{5, 2, 1, 1, 1}, std::nullopt}};
  const library::FinishedScan failed{
      noon, noon + 1s, {{3, 1, 0, 1, 1}, Error("library scan: walk /m<u>&s: boom")}};
  struct Case {
    std::string name;
    library::ScanStatus status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"nothing scanned yet",
       {},
       R"({"scanning":false,"scanned":0})"
       "\n"},
      {"the first scan under way",
       {true, 7, std::nullopt},
       R"({"scanning":true,"scanned":7})"
       "\n"},
      {"after a scan",
       {false, 5, done},
       R"({"scanning":false,"scanned":5,"last_scan":{"started_at":"2024-05-01T12:00:00Z",)"
       R"("finished_at":"2024-05-01T12:00:42Z","stats":{"scanned":5,"added":2,"updated":1,)"
       R"("skipped":1,"errored":1,"removed":0}}})"
       "\n"},
      {"a failed scan, and the next one under way",
       {true, 1, failed},
       R"({"scanning":true,"scanned":1,"last_scan":{"started_at":"2024-05-01T12:00:00Z",)"
       R"("finished_at":"2024-05-01T12:00:01Z","stats":{"scanned":3,"added":1,"updated":0,)"
       R"("skipped":1,"errored":1,"removed":0},)"
       R"("error":"library scan: walk /m\u003cu\u003e\u0026s: boom"}})"
       "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto res = handleScanStatus([&] { return c.status; });
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.body);
  }
}

// The group as the root router mounts it: the guard runs before the group's
// own routing, so only an administrator learns about 404 and 405 there.
class AdminGroupTest : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    testdb::DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    store::Store q(pool());
    ASSERT_TRUE(q.users.create({}, {.Username = "boss",
                                    .FoldedName = "boss",
                                    .PasswordHash = "h",
                                    .ApiTokenDigest = accounts::apiTokenDigest("adm"),
                                    .IsAdmin = true}));
    ASSERT_TRUE(q.users.create({}, {.Username = "joe",
                                    .FoldedName = "joe",
                                    .PasswordHash = "h",
                                    .ApiTokenDigest = accounts::apiTokenDigest("usr")}));
  }

  // The group over scan jobs of these music folders, as the server mounts it.
  void mount(std::vector<std::string> folders) {
    scans_ = std::make_shared<library::ScanJobs>(
        library::New(poolPtr(), logging::Discard(), std::move(folders)));
    MountAdmin(root_, poolPtr(), scanTriggerFor(scans_), scanStatusFor(scans_), logging::Discard());
  }

  http::Response serve(const std::string &method, const std::string &path,
                       const std::string &token) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    if (!token.empty())
      req.headers.add("X-API-Token", token);
    return root_.serve(req);
  }

  void TearDown() override {
    scans_.reset(); // stops a background scan before the database goes
    testdb::DatabaseTest::TearDown();
  }

  http::Router root_;
  std::shared_ptr<library::ScanJobs> scans_;
};

TEST_F(AdminGroupTest, GuardedRoutes) {
  mount({});
  struct Case {
    std::string method, path, token;
    int status;
    std::string body; // checked when not empty
  };
  const std::vector<Case> cases = {
      {"POST", "/api/admin/scan", "", 401, "missing X-API-Token\n"},
      {"POST", "/api/admin/scan", "bad", 401, "invalid token\n"},
      {"POST", "/api/admin/scan", "usr", 403, "admin required\n"},
      {"GET", "/api/admin/scan", "", 401, "missing X-API-Token\n"},
      {"GET", "/api/admin/scan", "usr", 403, "admin required\n"},
      {"GET", "/api/admin/scan", "adm", 200,
       R"({"scanning":false,"scanned":0})"
       "\n"},
      {"PUT", "/api/admin/scan", "adm", 405, ""},
      {"POST", "/api/admin/other", "usr", 403, "admin required\n"},
      {"POST", "/api/admin/other", "adm", 404, ""},
      {"POST", "/api/admin/scan", "adm", 200,
       R"({"scanned":0,"added":0,"updated":0,"skipped":0,"errored":0,"removed":0})"
       "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " token=" + c.token);
    auto res = serve(c.method, c.path, c.token);
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

// The status follows the scans, whoever started them: the one the request
// ran, a background one, one that failed.
TEST_F(AdminGroupTest, ScanStatusFollowsTheScans) {
  using library::testing::audioFiles;
  library::testing::TempDir music;
  music.copy(audioFiles().mp3, "album/one.mp3");
  music.copy(audioFiles().flac, "album/two.flac");
  mount({music.path().string()});
  auto status = [&] {
    auto res = serve("GET", "/api/admin/scan", "adm");
    EXPECT_EQ(res.status, 200);
    return nlohmann::json::parse(res.body);
  };
  auto lastStats = [&] { return status()["last_scan"]["stats"]; };
  auto seconds = [](Timestamp t) { return std::chrono::floor<std::chrono::seconds>(t); };
  auto now = [] {
    return std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
  };

  EXPECT_EQ(serve("GET", "/api/admin/scan", "adm").body, R"({"scanning":false,"scanned":0})"
                                                         "\n");

  const auto before = now();
  auto posted = serve("POST", "/api/admin/scan", "adm");
  const auto after = now();
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.body, R"({"scanned":2,"added":2,"updated":0,"skipped":0,"errored":0,)"
                         R"("removed":0})"
                         "\n");
  auto s = status();
  EXPECT_EQ(s["scanning"], false);
  EXPECT_EQ(s["scanned"], 2);
  EXPECT_EQ(s["last_scan"]["stats"], nlohmann::json::parse(posted.body));
  EXPECT_FALSE(s["last_scan"].contains("error"));
  const auto started = parseRFC3339(s["last_scan"]["started_at"].get<std::string>());
  const auto finished = parseRFC3339(s["last_scan"]["finished_at"].get<std::string>());
  ASSERT_TRUE(started && finished) << s;
  EXPECT_LE(seconds(before), *started);
  EXPECT_LE(*started, *finished);
  EXPECT_LE(*finished, after);

  ASSERT_TRUE(scans_->start());
  for (int i = 0; i < 3000 && scans_->running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(scans_->running());
  EXPECT_EQ(lastStats(), nlohmann::json::parse(R"({"scanned":2,"added":0,"updated":0,)"
                                               R"("skipped":2,"errored":0,"removed":0})"));

  std::stop_source gone;
  gone.request_stop();
  const auto cancelled = scans_->run(gone.get_token());
  ASSERT_TRUE(cancelled.error);
  ASSERT_TRUE(cancelled.error->is(ErrorKind::Cancelled)) << cancelled.error->message();
  s = status();
  EXPECT_EQ(s["scanning"], false);
  EXPECT_EQ(s["last_scan"]["error"], cancelled.error->message());
  EXPECT_EQ(s["last_scan"]["stats"]["scanned"], 0);
}

} // namespace
} // namespace tamberlo::api
