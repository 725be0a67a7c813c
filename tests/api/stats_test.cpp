// The administrators' catalogue totals, GET /api/admin/stats, through the
// mounted router over a real database.
#include "testing.h"

#include "support/seed.h"

namespace tamberlo::api::testing {
namespace {

// Adds an administrator to the base fixture's ordinary user. createUser derives the API token from
// the name, so "root" can sign in with "api-root", which stats() sends.
class StatsTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the account would be created on a half-built fixture.
    if (HasFatalFailure())
      return;
    root_ = createUser("root", "root-password", true);
  }

  http::Response stats() { return serve("GET", "/api/admin/stats", {{"X-API-Token", "api-root"}}); }

  void seedTrack(const store::Album &on, const store::Artist &by, std::int32_t durationMs,
                 std::int64_t size) {
    testdb::seedTrack(pool(), {.Title = "t",
                               .AlbumID = on.ID,
                               .ArtistID = by.ID,
                               .DurationMs = durationMs,
                               .FilePath = "/music/" + std::to_string(++files_) + ".mp3",
                               .FileSize = size,
                               .FileFormat = "mp3"});
  }

  store::User root_;

private:
  int files_ = 0;
};

TEST_F(StatsTest, EmptyCatalogue) {
  auto res = stats();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"artists":0,"albums":0,"tracks":0,"duration_sec":0,"size_bytes":0})"
                      "\n");
}

// The guest artist has a track but no album of its own, so counting artists through albums would
// give 2 instead of 3.
TEST_F(StatsTest, CountsAndSums) {
  const auto a = artist("A"), b = artist("B"), guest = artist("Guest"); // guest: no album
  const auto one = album("One", a), two = album("Two", b);
  // 2147485800 ms in all, past 32 bits, rounded once: 2147486 s (rounding
  // each track first would give 2147485). 5000001024 bytes, past 32 bits.
  seedTrack(one, a, 1400, 5'000'000'000);
  // The sizes add up to 5000000000 + 1000 + 24 = 5000001024.
  seedTrack(one, guest, 1400, 1000);
  seedTrack(two, b, 2'147'483'000, 24);

  auto res = stats();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"artists":3,"albums":2,"tracks":3,"duration_sec":2147486,)"
                      R"("size_bytes":5000001024})"
                      "\n");
  // The fixture's logger takes records from Debug up, so an empty buffer means that a successful
  // request logs nothing at these levels.
  EXPECT_TRUE(logs().empty());
}

// Missing credentials give 401, while a known user without the administrator flag gets 403. Both
// kinds of credential, session and API token, are tried for each account.
TEST_F(StatsTest, OnlyAdministrators) {
  const auto rootSession = startSession(root_);
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body; // the guard's, when it refuses
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401, "missing X-API-Token\n"},
      {"a user's session", {{"Authorization", "Bearer " + token_}}, 403, "admin required\n"},
      {"a user's API token", {{"X-API-Token", "api-reader"}}, 403, "admin required\n"},
      {"an administrator's session", {{"Authorization", "Bearer " + rootSession}}, 200, ""},
      {"an administrator's API token", {{"X-API-Token", "api-root"}}, 200, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve("GET", "/api/admin/stats", c.headers);
    // An accepted request is checked by status alone, as the totals have their own tests; the body
    // is printed to explain a mismatch.
    if (c.status == 200) {
      EXPECT_EQ(res.status, 200) << res.body;
    } else {
      expectPlain(res, c.status, c.body);
    }
  }
}

TEST_F(StatsTest, StoreFailureIsLoggedOnce) {
  // The failure is tied to one statement name, so the token check before it still reaches the
  // database and the request gets as far as the totals.
  faulty_->failStatement("CatalogueTotals");
  expectError(stats(), 500, "server_error", "lookup failed");
  // The client sees just "lookup failed"; the cause has to be in the err field of a single record,
  // so a second log call higher up would break the count.
  auto records = logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].msg, "api: catalogue totals failed");
  EXPECT_FALSE(records[0].err.empty());
}

} // namespace
} // namespace tamberlo::api::testing
