// What the native API makes of parameters that are not what they should be:
// query values that are not valid UTF-8 or hold a NUL byte answer 400
// bad_request without reaching a statement of their route or the log, and
// so does a NUL escaped in a JSON body; limits and offsets of any magnitude
// stay within their bounds.
#include "testing.h"

#include <string>
#include <vector>

namespace tamberlo::api::testing {
namespace {

using nlohmann::json;

// The seven ways a parameter's bytes can fail to be text, percent-encoded:
// a NUL, a byte that never occurs in UTF-8, a Latin-1 letter, a surrogate,
// an overlong form, a sequence cut short and a lone continuation byte.
const std::vector<std::string> kBadText = {"a%00b",  "%ff",    "caf%e9", "%ed%a0%80",
                                           "%c0%af", "%e2%82", "%80"};

class ApiParamsTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure())
      return;
    admin_ = createUser("boss", "boss-password", true);
    abba_ = artist("ABBA");
    arrival_ = album("Arrival", abba_);
    dancing_ = track("Dancing Queen", arrival_, abba_, 1, 1, 230000);
  }

  // One request as the reader (or, for /api/admin, by the administrator's
  // API token); expects no log line and no statement beyond the guard's.
  http::Response quietly(const std::string &method, const std::string &target,
                         const std::string &body = {}) {
    const bool admin = target.starts_with("/api/admin/");
    const Headers credentials = admin ? Headers{{"X-API-Token", "api-boss"}}
                                      : Headers{{"Authorization", "Bearer " + token_}};
    // What the guard alone costs: a route that answers without a statement.
    faulty_->resetCount();
    serve("GET", admin ? "/api/admin/users?limit=x" : "/api/me", credentials);
    const int guard = faulty_->statements();

    clearLogs();
    faulty_->resetCount();
    auto res = serve(method, target, credentials, body);
    EXPECT_EQ(faulty_->statements(), target.starts_with("/api/auth/") ? 0 : guard)
        << "a statement of the route ran";
    for (const auto &record : logs())
      ADD_FAILURE() << "logged " << record.level << " " << record.msg << " " << record.err;
    return res;
  }

  store::User admin_;
  store::Artist abba_;
  store::Album arrival_;
  store::Track dancing_;
};

TEST_F(ApiParamsTest, QueryTextThatIsNotUTF8OrHoldsNULIsRefused) {
  struct Route {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params; // every one it reads, good
  };
  const std::string track = "/api/tracks/" + dancing_.ID.toString();
  const std::vector<Route> routes = {
      {"/api/search", {{"q", "abba"}, {"limit", "5"}, {"offset", "0"}}},
      {"/api/artists", {{"sort", "alpha"}, {"limit", "5"}, {"offset", "0"}}},
      {"/api/albums", {{"list", "by_name"}, {"limit", "5"}, {"offset", "0"}}},
      {"/api/albums/" + arrival_.ID.toString() + "/cover", {{"size", "100"}}},
      {track + "/cover", {{"size", "100"}}},
      {"/api/artists/" + abba_.ID.toString() + "/image", {{"size", "100"}}},
      {track + "/stream", {{"format", "mp3"}, {"max_bitrate", "128"}, {"offset_sec", "1"}}},
      {"/api/admin/users", {{"limit", "5"}, {"offset", "0"}}},
  };
  const auto errors = pool().stats().queryErrors;
  for (const auto &route : routes) {
    for (const auto &[name, good] : route.params) {
      for (const auto &bad : kBadText) {
        // The parameter under test once, with that value; the others good.
        std::string target = route.path;
        char separator = '?';
        for (const auto &[other, value] : route.params) {
          target += separator + other + "=" + (other == name ? bad : value);
          separator = '&';
        }
        SCOPED_TRACE(target);
        expectError(quietly("GET", target), 400, "bad_request",
                    name + " must be valid UTF-8 without NUL");
      }
    }
  }
  EXPECT_EQ(pool().stats().queryErrors, errors) << "a statement failed";
}

// Bodies are text already (one that is not valid UTF-8 is refused whole),
// but "\u0000" decodes to a NUL byte: the rules of each field refuse it, a
// credential as a wrong one, and no statement fails on it.
TEST_F(ApiParamsTest, BodyTextWithNULNeverReachesAStatement) {
  struct Route {
    std::string method, path;
    std::string body; // "@" stands for the text of the field under test
    int status;
  };
  const std::string playlist = [&] {
    auto res = serveAs(token_, "POST", "/api/playlists", R"({"name":"Mix"})");
    EXPECT_EQ(res.status, 201) << res.body;
    return "/api/playlists/" + parse(res).value("id", "");
  }();
  const std::string track = "/api/tracks/" + dancing_.ID.toString();
  const std::string user = "/api/admin/users/" + reader_.ID.toString();
  const std::vector<Route> routes = {
      {"POST", "/api/auth/login", R"({"username":"@","password":"reader-password"})", 401},
      {"POST", "/api/auth/login", R"({"username":"reader","password":"@"})", 401},
      {"PUT", "/api/me/password", R"({"current_password":"@","new_password":"n3w-password"})", 401},
      {"PUT", "/api/me/password", R"({"current_password":"reader-password","new_password":"@"})",
       400},
      {"POST", "/api/playlists", R"({"name":"@"})", 400},
      {"POST", "/api/playlists", R"({"name":"Mix","comment":"@"})", 400},
      {"POST", "/api/playlists", R"({"name":"Mix","track_ids":["@"]})", 400},
      {"PATCH", playlist, R"({"name":"@"})", 400},
      {"PATCH", playlist, R"({"comment":"@"})", 400},
      {"PUT", playlist + "/tracks", R"({"track_ids":["@"]})", 400},
      {"POST", playlist + "/tracks", R"({"track_ids":["@"]})", 400},
      {"PUT", "/api/me/queue", R"({"track_ids":["@"]})", 400},
      {"POST", track + "/plays", R"({"played_at":"@"})", 400},
      {"POST", "/api/now-playing", R"({"track_id":"@"})", 400},
      {"POST", "/api/admin/users", R"({"username":"@","password":"a long passphrase"})", 400},
      {"POST", "/api/admin/users", R"({"username":"newbie","password":"@"})", 400},
      {"PATCH", user, R"({"username":"@"})", 400},
      {"PATCH", user, R"({"password":"@"})", 400},
  };
  const auto errors = pool().stats().queryErrors;
  for (const auto &route : routes) {
    // A NUL escaped in JSON, at the start, inside and at the end.
    for (const std::string text : {"\\u0000pw", "long pass\\u0000phrase", "passphrase\\u0000"}) {
      std::string body = route.body;
      body.replace(body.find('@'), 1, text);
      SCOPED_TRACE(route.method + " " + route.path + " " + body);
      const bool admin = route.path.starts_with("/api/admin/");
      clearLogs();
      auto res = serve(route.method, route.path,
                       admin ? Headers{{"X-API-Token", "api-boss"}}
                             : Headers{{"Authorization", "Bearer " + token_}},
                       body);
      EXPECT_EQ(res.status, route.status) << res.body;
      for (const auto &record : logs())
        ADD_FAILURE() << "logged " << record.level << " " << record.msg << " " << record.err;
    }
  }
  EXPECT_EQ(pool().stats().queryErrors, errors) << "a statement failed";
  // Nothing was changed on the way.
  auto login =
      serve("POST", "/api/auth/login", {}, R"({"username":"reader","password":"reader-password"})");
  EXPECT_EQ(login.status, 200) << login.body;
}

// ---- limits and offsets ----

TEST_F(ApiParamsTest, LimitsAndOffsetsStayInTheirBounds) {
  struct Case {
    std::string value;
    int status;
    int limit, offset; // of the answer when status is 200
  };
  // A limit beyond the largest page is the largest page, a negative one the
  // smallest; an offset beyond every list is past the end, a negative one
  // counts as 0; a value that is not a decimal integer of 64 bits is refused.
  const std::vector<Case> limits = {
      {"2147483648", 200, 200, 0}, {"4294967296", 200, 200, 0},
      {"4294967297", 200, 200, 0}, {"9223372036854775808", 400, 0, 0},
      {"-1", 200, 1, 0},           {"1e308", 400, 0, 0},
      {"1x", 400, 0, 0},           {"", 200, 50, 0},
  };
  const std::vector<Case> offsets = {
      {"2147483648", 200, 50, 2147483647},
      {"4294967296", 200, 50, 2147483647},
      {"4294967297", 200, 50, 2147483647},
      {"9223372036854775808", 400, 0, 0},
      {"-1", 200, 50, 0},
      {"1e308", 400, 0, 0},
      {"1x", 400, 0, 0},
      {"", 200, 50, 0},
  };
  // Where each route keeps its page in the answer.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/artists?sort=alpha", ""},
      {"/api/albums?list=by_name", ""},
      {"/api/search?q=abba", "artists"},
  };
  for (const auto &[path, key] : routes) {
    for (const auto &[name, cases] : {std::pair{"limit", &limits}, std::pair{"offset", &offsets}}) {
      for (const auto &c : *cases) {
        const std::string target = path + "&" + name + "=" + c.value;
        SCOPED_TRACE(target);
        auto res = get(target);
        ASSERT_EQ(res.status, c.status) << res.body;
        if (c.status != 200) {
          expectError(res, 400, "bad_request", "invalid limit or offset");
          continue;
        }
        const auto body = parse(res);
        const auto &page = key.empty() ? body : body[key];
        EXPECT_EQ(page.value("limit", -1), c.limit);
        EXPECT_EQ(page.value("offset", -1), c.offset);
        EXPECT_EQ(page["items"].size(), c.offset == 0 ? 1u : 0u);
      }
    }
  }
}

} // namespace
} // namespace tamberlo::api::testing
