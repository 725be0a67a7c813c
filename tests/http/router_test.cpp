#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

namespace tamberlo::http {
namespace {

Request makeRequest(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  return r;
}

Response call(const Router &router, std::string method, std::string path) {
  Request req = makeRequest(std::move(method), std::move(path));
  return router.serve(req);
}

Handler answer(std::string body) {
  return [body](Request &) { return Response::text(200, body); };
}

// Middleware that records its name in the trail as it passes.
Middleware tracer(std::string name, std::shared_ptr<std::vector<std::string>> trail) {
  return [name, trail](Handler next) -> Handler {
    return [name, trail, next](Request &req) {
      trail->push_back(name);
      return next(req);
    };
  };
}

Middleware deny(int status) {
  return [status](Handler) -> Handler {
    return [status](Request &) { return plainError(status, "denied"); };
  };
}

TEST(Router, DefaultNotFoundAndMethodNotAllowed) {
  Router r;
  r.get("/healthz", answer("ok"));
  r.post("/healthz", answer("ok"));

  auto nf = call(r, "GET", "/missing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.headers.get("X-Content-Type-Options"), "nosniff");

  auto na = call(r, "DELETE", "/healthz");
  EXPECT_EQ(na.status, 405);
  EXPECT_TRUE(na.body.empty());
  auto allow = na.headers.values("Allow");
  ASSERT_EQ(allow.size(), 3u);
  EXPECT_EQ(allow[0], "GET");
  EXPECT_EQ(allow[1], "HEAD"); // a GET route answers HEAD too
  EXPECT_EQ(allow[2], "POST");

  // Paths match exactly: a trailing slash is another path.
  EXPECT_EQ(call(r, "GET", "/healthz/").status, 404);
}

// HEAD goes to the GET route, through the same middleware and with the
// route's parameters, unless a HEAD route of its own is there; the handler
// sees the method it was asked with. Nothing else takes another method's
// route.
TEST(Router, HeadIsAnsweredByTheGetRoute) {
  auto trail = std::make_shared<std::vector<std::string>>();
  Router r;
  auto method = [](Request &req) {
    return Response::text(200, req.method + " " + std::string(req.param("id")));
  };
  r.route("/api", [&](Router &api) {
    api.group([&](Router &guarded) {
      guarded.use(tracer("guard", trail));
      guarded.get("/albums/{id}", method);
    });
    api.get("/own", answer("get"));
    api.handle("HEAD", "/own", answer("head"));
    api.post("/login", answer("login"));
  });
  r.handleInline("GET", "/healthz", answer("ok"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD", "/api/albums/7", 200, "HEAD 7"},
      {"GET", "/api/albums/7", 200, "GET 7"},
      {"HEAD", "/api/own", 200, "head"},
      {"GET", "/api/own", 200, "get"},
      {"HEAD", "/api/login", 405, ""},
      {"POST", "/api/albums/7", 405, ""},
      {"HEAD", "/api/missing", 404, "404 page not found\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(*trail, (std::vector<std::string>{"guard", "guard"}));
  EXPECT_FALSE(call(r, "HEAD", "/api/own").headers.has("Allow"));
  const auto refused = call(r, "DELETE", "/api/own");
  auto allow = refused.headers.values("Allow");
  EXPECT_EQ(std::vector<std::string>(allow.begin(), allow.end()),
            (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_TRUE(r.runsInline(makeRequest("HEAD", "/healthz")));
  EXPECT_FALSE(r.runsInline(makeRequest("POST", "/healthz")));
}

TEST(Router, UrlParametersAreOneSegment) {
  Router r;
  r.get("/api/albums/{id}",
        [](Request &req) { return Response::text(200, std::string(req.param("id"))); });
  EXPECT_EQ(call(r, "GET", "/api/albums/abc").body, "abc");
  EXPECT_EQ(call(r, "GET", "/api/albums/a/b").status, 404);
  EXPECT_EQ(call(r, "GET", "/api/albums/").status, 404);
}

TEST(Router, SubRouterMiddlewareRunsBeforeItsRouting) {
  // A guarded sub-router answers unknown paths and wrong methods with the
  // guard's reply, not 404/405.
  Router r;
  r.route("/api/admin", [](Router &admin) {
    admin.use(deny(401));
    admin.post("/scan", answer("scanned"));
  });
  EXPECT_EQ(call(r, "POST", "/api/admin/scan").status, 401);
  EXPECT_EQ(call(r, "GET", "/api/admin/scan").status, 401);
  EXPECT_EQ(call(r, "GET", "/api/admin/other").status, 401);
  EXPECT_EQ(call(r, "GET", "/api/adminx").status, 404);
}

TEST(Router, LongestPrefixWinsAndSubRouterHasOwnNotFound) {
  Router r;
  r.route("/api", [](Router &api) { api.get("/me", answer("me")); });
  r.route("/api/admin", [](Router &admin) { admin.post("/scan", answer("scan")); });
  r.route("/rest", [](Router &rest) {
    rest.get("/ping", answer("pong"));
    rest.notFound([](Request &) { return Response::text(200, "not implemented"); });
  });

  EXPECT_EQ(call(r, "GET", "/api/me").body, "me");
  EXPECT_EQ(call(r, "POST", "/api/admin/scan").body, "scan");
  EXPECT_EQ(call(r, "GET", "/api/admin/me").status, 404);
  EXPECT_EQ(call(r, "GET", "/rest/ping").body, "pong");
  for (auto path : {"/rest", "/rest/", "/rest/Ping", "/rest/nothing"})
    EXPECT_EQ(call(r, "GET", path).body, "not implemented") << path;
  EXPECT_EQ(call(r, "DELETE", "/rest/ping").status, 405);
}

TEST(Router, GroupMiddlewareWrapsOnlyGroupRoutes) {
  auto trail = std::make_shared<std::vector<std::string>>();
  Router r;
  r.use(tracer("root", trail));
  r.route("/api", [&](Router &api) {
    api.use(tracer("api", trail));
    api.post("/auth/login", answer("login"));
    api.group([&](Router &guarded) {
      guarded.use(tracer("guard", trail));
      guarded.get("/me", answer("me"));
    });
  });

  EXPECT_EQ(call(r, "GET", "/api/me").body, "me");
  EXPECT_EQ(*trail, (std::vector<std::string>{"root", "api", "guard"}));

  trail->clear();
  EXPECT_EQ(call(r, "POST", "/api/auth/login").body, "login");
  EXPECT_EQ(*trail, (std::vector<std::string>{"root", "api"}));

  // Unknown paths and wrong methods never pass the group's guard.
  trail->clear();
  EXPECT_EQ(call(r, "GET", "/api/unknown").status, 404);
  EXPECT_EQ(call(r, "POST", "/api/me").status, 405);
  EXPECT_EQ(*trail, (std::vector<std::string>{"root", "api", "root", "api"}));
}

TEST(Router, RecovererTurnsExceptionIntoEmpty500AndKeepsServing) {
  Router r;
  r.use(requestId());
  r.use(recoverer());
  r.get("/boom", [](Request &) -> Response { throw std::runtime_error("boom"); });
  r.get("/fine", answer("fine"));

  auto res = call(r, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(res.abort);
  EXPECT_EQ(call(r, "GET", "/fine").status, 200);

  Request upgrade = makeRequest("GET", "/boom");
  upgrade.headers.add("Connection", "Upgrade");
  EXPECT_TRUE(r.serve(upgrade).abort);
}

TEST(Router, RequestIdTakesClientValueOrMakesUniqueOne) {
  Router r;
  r.use(requestId());
  r.get("/id", [](Request &req) { return Response::text(200, *requestIdOf(req)); });

  Request sent = makeRequest("GET", "/id");
  sent.headers.add("X-Request-Id", "abc-123");
  EXPECT_EQ(r.serve(sent).body, "abc-123");
  auto a = call(r, "GET", "/id").body, b = call(r, "GET", "/id").body;
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, b);
}

// The names the metrics and the access log use: one per route, whatever
// the ids in the path, the method, or a guard refusing before the route.
TEST(Router, PatternOfNamesTheRouteNotThePath) {
  Router root;
  root.get("/healthz", answer("ok"));
  root.notFound(answer("page"));
  root.route("/api", [](Router &api) {
    api.get("/albums/{id}", answer("album"));
    api.group([](Router &g) {
      g.use(deny(401));
      g.handle("PUT", "/albums/{id}/star", answer("starred"));
    });
  });
  root.route("/api/admin", [](Router &admin) {
    admin.use(deny(403));
    admin.get("/users/{id}", answer("user"));
  });
  root.route("/rest", [](Router &rest) {
    rest.get("/getAlbum", answer("a"));
    rest.notFound(answer("unknown endpoint"));
  });
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"GET", "/healthz", "/healthz"},
      {"HEAD", "/healthz", "/healthz"},
      {"GET", "/api/albums/123", "/api/albums/{id}"},
      {"GET", "/api/albums/456", "/api/albums/{id}"},
      {"PUT", "/api/albums/9/star", "/api/albums/{id}/star"},
      {"GET", "/api/admin/users/7", "/api/admin/users/{id}"},
      {"GET", "/api/nothing/here", ""},
      {"GET", "/rest/getAlbum", "/rest/getAlbum"},
      {"GET", "/rest/noSuchCall", "/rest/*"},
      {"GET", "/artists/some/page", "/*"},
      {"GET", "", "/*"},
  };
  for (const auto &[method, path, want] : cases) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(root.patternOf(makeRequest(method, path)), want);
  }
}

TEST(Query, ParsesLikeGo) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"flag", {{"flag", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"trunc=%4&ok=1", {{"ok", "1"}}},
      {"semi=1;x=2&ok=1", {{"ok", "1"}}},
      {"&&a=&", {{"a", ""}}},
      {"nul=%00", {{"nul", std::string(1, '\0')}}},
      {"k%3Dx=v%26w", {{"k=x", "v&w"}}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parseQuery(c.raw).all(), c.want) << c.raw;
  EXPECT_EQ(parseQuery("a=1&a=2").get("a"), "1");
  EXPECT_EQ(parseQuery("").get("missing"), "");
}

TEST(Cookies, ReadLikeGo) {
  struct Case {
    std::vector<std::string> lines;
    std::string name;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{"tamberlo_session=abc"}, "tamberlo_session", "abc"},
      {{"a=1; tamberlo_session=xyz; b=2"}, "tamberlo_session", "xyz"},
      {{"tamberlo_session=\"quoted\""}, "tamberlo_session", "quoted"},
      {{"tamberlo_session="}, "tamberlo_session", ""},
      {{"other=1"}, "tamberlo_session", std::nullopt},
      {{"garbage"}, "garbage", std::nullopt},
      {{"tamberlo_session=a b"}, "tamberlo_session", std::nullopt},
      {{"x=1", "tamberlo_session=second"}, "tamberlo_session", "second"},
      {{";;; ;=; tamberlo_session=ok"}, "tamberlo_session", "ok"},
  };
  for (const auto &c : cases) {
    Request req;
    for (auto &l : c.lines)
      req.headers.add("Cookie", l);
    EXPECT_EQ(req.cookie(c.name), c.want) << c.lines[0];
  }
}

} // namespace
} // namespace tamberlo::http
