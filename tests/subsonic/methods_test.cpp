// The methods clients choose: any of GET, POST, PUT and DELETE reads the
// parameters the same way (query, then a form body), and HEAD, which
// players and renderers probe media with, answers as GET.
#include "clients_fixture.h"

#include "http/content_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

class MethodsTest : public ClientsTest {
protected:
  http::Response send(const std::string &method, const std::string &endpoint,
                      const std::string &query, const std::string &form = {},
                      const std::string &range = {}) const {
    http::Request req;
    req.method = method;
    req.path = "/rest/" + endpoint;
    req.rawQuery = query;
    req.target = req.path + "?" + query;
    if (!form.empty()) {
      req.headers.add("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    if (!range.empty())
      req.headers.add("Range", range);
    return api_->serve(req);
  }
};

TEST_F(MethodsTest, EveryMethodReadsTheQueryAndTheFormBody) {
  for (const char *method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // Credentials and parameters in the query, then in the body.
    auto made =
        outcomeOf(send(method, "createPlaylist",
                       "apiKey=alice-key&name=" + std::string(method) + "&songId=" + id(a1_.ID)));
    ASSERT_TRUE(made.ok) << made.code << " " << made.message;
    EXPECT_EQ(made.body["playlist"].value("name", ""), method);
    auto formed = outcomeOf(
        send(method, "createPlaylist.view", "", "apiKey=alice-key&name=form&songId=" + id(a2_.ID)));
    ASSERT_TRUE(formed.ok) << formed.code << " " << formed.message;
    EXPECT_EQ(formed.body["playlist"].value("name", ""), "form");

    // Deleting it with the method the client chose deletes it.
    for (const auto &playlist : {made.body["playlist"], formed.body["playlist"]}) {
      const std::string pl = playlist.value("id", "");
      EXPECT_TRUE(outcomeOf(send(method, "deletePlaylist", "apiKey=alice-key&id=" + pl)).ok);
      expectFailure("getPlaylist", "id=" + pl, 70, "Playlist not found");
    }
  }
}

// HEAD gets GET's answer, its header fields and the length of its body
// alike; the server sends the header alone.
TEST_F(MethodsTest, HeadAnswersAsGet) {
  const std::string key = "apiKey=alice-key";
  struct Case {
    std::string endpoint, query, range;
  };
  const std::vector<Case> cases = {
      {"stream", key + "&id=" + id(f1_.ID), ""},
      {"stream.view", key + "&id=" + id(f1_.ID), "bytes=100-199"},
      {"stream", key + "&id=" + id(f1_.ID), "bytes=9000-"},
      {"download", key + "&id=" + id(f1_.ID), ""},
      {"getCoverArt", key + "&id=" + id(first_.ID), ""},
      {"getCoverArt", key + "&id=" + id(second_.ID), ""},
      {"getAlbum", key + "&id=" + id(first_.ID), ""},
      {"getAlbum.view", key + "&id=" + id(first_.ID) + "&f=xml", ""},
      {"getOpenSubsonicExtensions", "", ""},
      {"ping", "u=alice&t=00&s=1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.endpoint + "?" + c.query + " " + c.range);
    const auto get = send("GET", c.endpoint, c.query, {}, c.range);
    const auto head = send("HEAD", c.endpoint, c.query, {}, c.range);
    EXPECT_EQ(head.status, get.status);
    for (const char *name : {"Content-Type", "Content-Length", "Accept-Ranges", "Content-Range",
                             "Content-Disposition", "ETag"})
      EXPECT_EQ(head.headers.get(name), get.headers.get(name)) << name;
    EXPECT_EQ(http::testing::wireBody(head).size(), http::testing::wireBody(get).size());
    EXPECT_EQ(head.failureCode, get.failureCode);
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
