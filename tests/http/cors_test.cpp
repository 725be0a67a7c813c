#include "http/cors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamberlo::http {
namespace {

Request requestFrom(std::string method, std::optional<std::string> origin,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
  Request req;
  req.method = std::move(method);
  req.path = req.target = "/api/me";
  if (origin)
    req.headers.add("Origin", *origin);
  for (auto &[name, value] : extra)
    req.headers.add(std::move(name), std::move(value));
  return req;
}

// The handler behind the middleware: an answer that already varies.
Handler answered(int &calls) {
  return [&calls](Request &) {
    ++calls;
    Response res = Response::json(200, "{}\n");
    res.headers.add("Vary", "Accept-Encoding");
    return res;
  };
}

TEST(CorsOrigins, AreOriginsAsBrowsersWriteThem) {
  struct Case {
    std::string entry;
    std::optional<std::string> origin; // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"https://player.example", "https://player.example"},
      {"HTTPS://Player.Example", "https://player.example"},
      {"http://player.example:8080", "http://player.example:8080"},
      {"http://player.example:80", "http://player.example"},
      {"https://player.example:443", "https://player.example"},
      {"https://player.example:80", "https://player.example:80"},
      {"http://192.168.1.20:3000", "http://192.168.1.20:3000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {" https://player.example ", "https://player.example"},
      {"*", std::nullopt},
      {"null", std::nullopt},
      {"player.example", std::nullopt},
      {"ftp://player.example", std::nullopt},
      {"https://player.example/", std::nullopt},
      {"https://player.example/app", std::nullopt},
      {"https://player.example?x=1", std::nullopt},
      {"https://user@player.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://player.example:", std::nullopt},
      {"https://player.example:0", std::nullopt},
      {"https://player.example:65536", std::nullopt},
      {"https://player.example:8o", std::nullopt},
      {"https://pla yer.example", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[]:80", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    auto parsed = CorsOrigins::parse({c.entry});
    if (!c.origin) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().is(ErrorKind::Invalid));
      EXPECT_NE(parsed.error().message().find(c.entry.substr(0, 5)), std::string::npos)
          << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->allows(*c.origin));
    EXPECT_FALSE(parsed->allows(*c.origin + "/"));
  }
  auto star = CorsOrigins::parse({"https://a.example", "*"});
  ASSERT_FALSE(star);
  EXPECT_NE(star.error().message().find("credentials"), std::string::npos);
  EXPECT_TRUE(CorsOrigins::parse({})->empty());
}

TEST(OpenCors, AnswersPreflightsItselfAndOpensEveryAnswer) {
  int calls = 0;
  const Handler h = openCors("GET, POST")(answered(calls));
  for (const auto &origin : std::vector<std::optional<std::string>>{"https://x.example", {}}) {
    auto req = requestFrom("GET", origin);
    auto res = h(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Expose-Headers"), kExposedHeaders);
    EXPECT_FALSE(res.headers.has("Access-Control-Allow-Credentials"));
    EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
  }
  EXPECT_EQ(calls, 2);

  struct Case {
    std::string asked; // Access-Control-Request-Headers; "-": none sent
    std::string allowed;
  };
  const std::vector<Case> cases = {
      {"x-custom, content-type", "x-custom, content-type"},
      {"-", "Authorization, Content-Type, Range, X-Requested-With, X-API-Token"},
      {"bad header(", "Authorization, Content-Type, Range, X-Requested-With, X-API-Token"},
      {std::string(2000, 'a'), "Authorization, Content-Type, Range, X-Requested-With, X-API-Token"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked.substr(0, 20));
    std::vector<std::pair<std::string, std::string>> extra = {
        {"Access-Control-Request-Method", "POST"}};
    if (c.asked != "-")
      extra.emplace_back("Access-Control-Request-Headers", c.asked);
    auto req = requestFrom("OPTIONS", "https://x.example", extra);
    auto res = h(req);
    EXPECT_EQ(res.status, 204);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), c.allowed);
    EXPECT_EQ(res.headers.get("Access-Control-Max-Age"), std::to_string(kPreflightMaxAgeSeconds));
  }
  EXPECT_EQ(calls, 2) << "no preflight reaches the handler";
}

TEST(CredentialedCors, OnlyListedOriginsAndAlwaysVary) {
  const auto origins = CorsOrigins::parse({"https://player.example", "http://localhost:5173"});
  ASSERT_TRUE(origins);
  int calls = 0;
  const Handler h = credentialedCors(*origins, "GET, PATCH")(answered(calls));
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    int status;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "https://player.example", 200, true},
      {"POST", "http://localhost:5173", 200, true},
      {"OPTIONS", "https://player.example", 204, true},
      {"GET", "https://evil.example", 200, false},
      {"GET", "https://player.example.evil.example", 200, false},
      {"GET", "HTTPS://PLAYER.EXAMPLE", 200, false},
      {"GET", "null", 200, false},
      {"GET", std::nullopt, 200, false},
      {"OPTIONS", "https://evil.example", 200, false}, // passed on to the routes
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin.value_or("(none)"));
    auto req = requestFrom(c.method, c.origin, {{"Access-Control-Request-Method", "PATCH"}});
    auto res = h(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.headers.get("Vary").value_or("").find("Origin"), std::string::npos);
    if (!c.allowed) {
      for (const char *name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                               "Access-Control-Allow-Methods", "Access-Control-Expose-Headers"})
        EXPECT_FALSE(res.headers.has(name)) << name;
      continue;
    }
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(res.headers.get("Access-Control-Expose-Headers"), kExposedHeaders);
    if (c.method == "OPTIONS") {
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET, PATCH");
    }
  }
  EXPECT_EQ(calls, 8);

  // Without a list nothing changes: same-origin only.
  int untouched = 0;
  const Handler none = credentialedCors(CorsOrigins{}, "GET")(answered(untouched));
  auto req = requestFrom("GET", "https://player.example");
  auto res = none(req);
  EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
}

} // namespace
} // namespace tamberlo::http
