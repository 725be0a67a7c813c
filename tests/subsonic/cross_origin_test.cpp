// What a web client served from its own origin meets: every /rest answer and
// every signed picture link readable by its page, media and images included,
// and its preflights answered before any credentials are asked for.
#include "clients_fixture.h"

#include "subsonic/handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

const std::string kOrigin = "https://client.example:8443";

class CrossOriginTest : public ClientsTest {
protected:
  http::Response send(const std::string &method, const std::string &path, const std::string &query,
                      const http::Headers &extra = {}) const {
    http::Request req;
    req.method = method;
    req.path = path;
    req.rawQuery = query;
    req.target = path + (query.empty() ? "" : "?" + query);
    req.headers.add("Origin", kOrigin);
    for (const auto &[name, value] : extra.all())
      req.headers.add(name, value);
    return api_->serve(req);
  }

  // A signed link to the album's picture (at its own size), as a path and
  // query.
  std::pair<std::string, std::string> signedLink(const store::Album &album) const {
    const auto link = signedImageURL(http::Request{}, secrets(), "al-" + id(album.ID), 0);
    const auto question = link.find('?');
    return {link.substr(0, question), link.substr(question + 1)};
  }
};

http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Headers out;
  for (const auto &[name, value] : fields)
    out.add(name, value);
  return out;
}

// OPTIONS anywhere below /rest, and on a signed link, is a preflight: 204,
// the methods and the headers the browser asks for, a max age, and no
// credentials needed.
TEST_F(CrossOriginTest, PreflightsAreAnsweredBeforeAuthentication) {
  const auto [image, signature] = signedLink(first_);
  struct Case {
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"/rest/ping", ""},
      {"/rest/ping.view", "u=alice&t=00&s=1"},
      {"/rest/stream", "id=" + id(f1_.ID)},
      {"/rest/getCoverArt.view", ""},
      {"/rest/noSuchEndpoint", ""},
      {"/rest", ""},
      {image, signature},
      {image, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    auto res = send("OPTIONS", c.path, c.query,
                    headers({{"Access-Control-Request-Method", "GET"},
                             {"Access-Control-Request-Headers", "range, x-client"}}));
    EXPECT_EQ(res.status, 204);
    EXPECT_TRUE(res.body.empty());
    EXPECT_FALSE(res.failureCode);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, DELETE, HEAD, OPTIONS");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "range, x-client");
    EXPECT_EQ(res.headers.get("Access-Control-Max-Age"), "86400");
    EXPECT_FALSE(res.headers.has("Access-Control-Allow-Credentials"));
  }
  // Without the browser naming its headers, the ones clients send.
  auto plain = send("OPTIONS", "/rest/ping", "");
  EXPECT_EQ(plain.status, 204);
  EXPECT_NE(plain.headers.get("Access-Control-Allow-Headers").value_or("").find("Range"),
            std::string::npos);
}

// Every kind of answer may be read cross-origin, its ranges too.
TEST_F(CrossOriginTest, EveryAnswerMayBeReadByAnyOrigin) {
  const auto [image, signature] = signedLink(first_);
  const std::string key = "apiKey=alice-key";
  struct Case {
    std::string label, method, path, query;
    http::Headers extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"success", "GET", "/rest/ping.view", key + "&f=json", {}, 200},
      {"wrong credentials", "GET", "/rest/ping.view", "u=alice&t=00&s=1", {}, 200},
      {"no credentials", "POST", "/rest/getAlbum", "", {}, 200},
      {"unknown endpoint", "GET", "/rest/createShare", key, {}, 200},
      {"method not allowed", "PATCH", "/rest/ping", key, {}, 405},
      {"the file", "GET", "/rest/stream", key + "&id=" + id(f1_.ID), {}, 200},
      {"a range of the file", "GET", "/rest/stream", key + "&id=" + id(f1_.ID),
       headers({{"Range", "bytes=10-19"}}), 206},
      {"a download", "GET", "/rest/download.view", key + "&id=" + id(f1_.ID),
       headers({{"Range", "bytes=-5"}}), 206},
      {"a cover", "GET", "/rest/getCoverArt", key + "&id=" + id(first_.ID), {}, 200},
      {"no cover", "GET", "/rest/getCoverArt", key + "&id=" + id(second_.ID), {}, 200},
      {"a signed link", "GET", image, signature, {}, 200},
      {"a forged link", "GET", image, "size=0&sig=AAAA", {}, 404},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    auto res = send(c.method, c.path, c.query, c.extra);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    const std::string exposed(res.headers.get("Access-Control-Expose-Headers").value_or(""));
    for (const char *name : {"Content-Length", "Content-Range", "Accept-Ranges"})
      EXPECT_NE(exposed.find(name), std::string::npos) << name << " in " << exposed;
    EXPECT_FALSE(res.headers.has("Access-Control-Allow-Credentials"));
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
