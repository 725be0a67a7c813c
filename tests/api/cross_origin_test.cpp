// The native API and other origins: same-origin unless server.cors_origins
// lists the page's origin, which may then call every route with
// credentials; and HEAD, answered on every GET route as GET.
#include "testing.h"

#include "api/guards.h"

#include "http/content_support.h"
#include "support/tempdir.h"

#include <cstdlib>

namespace tamberlo::api::testing {
namespace {

const std::string kPlayer = "https://player.example";

class CrossOriginTest : public ApiTest {
protected:
  // The API mounted again, as the server does with server.cors_origins.
  void allow(const std::vector<std::string> &origins) {
    auto parsed = http::CorsOrigins::parse(origins);
    ASSERT_TRUE(parsed) << parsed.error().message();
    router_ = std::make_unique<http::Router>();
    Mount(*router_, faulty_, logging::Discard(),
          {.Secrets = testSecrets(), .Throttle = throttle_, .Cors = *parsed});
    MountAdmin(*router_, faulty_, nullptr, nullptr, logging::Discard(),
               {.Secrets = testSecrets(), .Throttle = throttle_, .Cors = *parsed});
  }
};

TEST_F(CrossOriginTest, OnlyListedOriginsMayCallWithCredentials) {
  const std::string cookie = std::string(kSessionCookie) + "=" + token_;
  struct Case {
    std::string label, method, target;
    Headers headers; // Origin added
    int status;
    // For an origin not listed: what a same-origin page gets, no preflight
    // answered (the routes answer OPTIONS as a method they do not take, the
    // administrators' guard before them).
    int unlisted = 0; // 0: status
  };
  const std::vector<Case> cases = {
      {"a read with the cookie", "GET", "/api/me", {{"Cookie", cookie}}, 200},
      {"a read with the bearer token",
       "GET",
       "/api/me",
       {{"Authorization", "Bearer " + token_}},
       200},
      {"refused by the guard", "GET", "/api/me", {}, 401},
      {"no such route", "GET", "/api/nothing", {}, 404},
      {"a preflight, before the guard",
       "OPTIONS",
       "/api/me/queue",
       {{"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type, x-requested-with"}},
       204,
       405},
      {"a preflight of the administrators' routes",
       "OPTIONS",
       "/api/admin/users",
       {{"Access-Control-Request-Method", "POST"}},
       204,
       401},
      {"a login", "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, 400},
      // The cookie's own rule stays: a change needs what only a script sends.
      {"a form change with the cookie",
       "POST",
       "/api/auth/logout",
       {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
       403},
  };
  struct Setting {
    std::vector<std::string> origins;
    std::string origin;
    bool allowed;
  };
  const std::vector<Setting> settings = {
      {{}, kPlayer, false},
      {{kPlayer, "http://localhost:5173"}, kPlayer, true},
      {{kPlayer}, "https://other.example", false},
      {{kPlayer}, "https://player.example:8443", false},
  };
  for (const auto &setting : settings) {
    allow(setting.origins);
    for (const auto &c : cases) {
      SCOPED_TRACE(setting.origin + " (" + std::to_string(setting.origins.size()) +
                   " listed): " + c.label);
      auto headers = c.headers;
      headers.emplace_back("Origin", setting.origin);
      auto res = serve(c.method, c.target, headers);
      EXPECT_EQ(res.status, !setting.allowed && c.unlisted ? c.unlisted : c.status);
      EXPECT_EQ(res.headers.get("Vary").value_or("").find("Origin") != std::string::npos,
                !setting.origins.empty());
      if (!setting.allowed) {
        for (const char *name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                 "Access-Control-Allow-Methods"})
          EXPECT_FALSE(res.headers.has(name)) << name;
        continue;
      }
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), setting.origin);
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Credentials"), "true");
      if (c.method == "OPTIONS") {
        EXPECT_NE(res.headers.get("Access-Control-Allow-Methods").value_or("").find("PATCH"),
                  std::string::npos);
        EXPECT_FALSE(res.headers.get("Access-Control-Allow-Headers").value_or("").empty());
      }
    }
  }
}

// HEAD on the stream, the covers and a JSON answer: GET's status, header
// fields and body length, so the server's Content-Length is GET's.
TEST_F(CrossOriginTest, HeadAnswersAsGet) {
  testsupport::TempDir dir;
  const std::string flac = dir / "shown/01.flac";
  dir.write("shown/cover.png", "\x89PNG\r\n\x1a\n sent as it is");
  ASSERT_EQ(std::system(
                ("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 '" + flac + "'").c_str()),
            0);
  const auto by = artist("Painter");
  const auto shown = album("Shown", by);
  const auto tone = track("Tone", shown, by, 1, 1, 1000);
  exec("UPDATE tracks SET file_path = '" + flac + "', file_format = 'flac' WHERE id = '" +
       uuidToString(tone.ID) + "'");
  const std::string trackPath = "/api/tracks/" + uuidToString(tone.ID);
  const std::string albumPath = "/api/albums/" + uuidToString(shown.ID);
  struct Case {
    std::string target, range;
  };
  const std::vector<Case> cases = {
      {trackPath + "/stream", ""},
      {trackPath + "/stream", "bytes=10-99"},
      {trackPath + "/stream", "bytes=999999-"},
      {albumPath + "/cover", ""},
      {trackPath + "/cover", ""},
      {albumPath, ""},
      {"/api/albums?list=by_name", ""},
      {"/api/me", ""},
      {"/api/tracks/nope", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    Headers headers = {{"Authorization", "Bearer " + token_}};
    if (!c.range.empty())
      headers.emplace_back("Range", c.range);
    const auto get = serve("GET", c.target, headers);
    const auto head = serve("HEAD", c.target, headers);
    EXPECT_EQ(head.status, get.status);
    for (const char *name :
         {"Content-Type", "Content-Length", "Accept-Ranges", "Content-Range", "ETag"})
      EXPECT_EQ(head.headers.get(name), get.headers.get(name)) << name;
    EXPECT_EQ(http::testing::wireBody(head).size(), http::testing::wireBody(get).size());
  }
  // Without credentials HEAD is refused as GET is.
  EXPECT_EQ(serve("HEAD", albumPath).status, 401);
}

} // namespace
} // namespace tamberlo::api::testing
