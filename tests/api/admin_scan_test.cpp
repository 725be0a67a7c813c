#include "api/api.h"

#include "accounts/accounts.h"
#include "api/guards.h"
#include "http/router.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

// The group as the root router mounts it: the guard runs before the group's
// own routing, so only an administrator learns about 404 and 405 there.
class AdminGroupTest : public testdb::DatabaseTest {};

TEST_F(AdminGroupTest, GuardedRoutes) {
  store::Store q(pool());
  ASSERT_TRUE(q.users.create({}, {.Username = "boss",
                                  .PasswordHash = "h",
                                  .ApiTokenDigest = accounts::apiTokenDigest("adm"),
                                  .IsAdmin = true}));
  ASSERT_TRUE(q.users.create(
      {},
      {.Username = "joe", .PasswordHash = "h", .ApiTokenDigest = accounts::apiTokenDigest("usr")}));

  auto scans = std::make_shared<library::ScanJobs>(library::New(poolPtr(), logging::Discard(), {}));
  http::Router root;
  root.route("/api/admin", [&](http::Router &admin) {
    admin.use(RequireAdmin(poolPtr()));
    admin.post("/scan", adminScanHandler(scanTriggerFor(scans), logging::Discard()));
  });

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
      {"GET", "/api/admin/scan", "adm", 405, ""},
      {"POST", "/api/admin/other", "usr", 403, "admin required\n"},
      {"POST", "/api/admin/other", "adm", 404, ""},
      {"POST", "/api/admin/scan", "adm", 200,
       R"({"scanned":0,"added":0,"updated":0,"skipped":0,"errored":0,"removed":0})"
       "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " token=" + c.token);
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.target = c.path;
    if (!c.token.empty())
      req.headers.add("X-API-Token", c.token);
    auto res = root.serve(req);
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

} // namespace
} // namespace tamberlo::api
