// Routing under /rest and the system endpoints, through a router built by
// mountCore over a real database.
#include "subsonic/handlers.h"
#include "subsonic/protocol/envelope.h"
#include "system_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

const std::string kAliceKey = "apiKey=alice-key";
const std::string kRootKey = "apiKey=root-key";

const std::string kEnvelopeJSON = R"("status":"ok","version":"1.16.1","type":"tamberlo",)"
                                  R"("serverVersion":"dev","openSubsonic":true)";
const std::string kEnvelopeXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="ok" version="1.16.1" )"
    R"(type="tamberlo" serverVersion="dev" openSubsonic="true")";

// The record of a fixture account, which holds every permission.
std::string userJSON(std::string_view name, bool admin) {
  const std::string a = admin ? "true" : "false";
  return R"({"username":")" + std::string(name) +
         R"(","email":"","scrobblingEnabled":true,"adminRole":)" + a +
         R"(,"settingsRole":true,"downloadRole":true,"uploadRole":false,"playlistRole":true,)"
         R"("coverArtRole":true,"commentRole":false,"podcastRole":false,"streamRole":true,)"
         R"("jukeboxRole":false,"shareRole":false,"videoConversionRole":false,"folder":[1]})";
}

std::string userXML(std::string_view name, bool admin) {
  const std::string a = admin ? "true" : "false";
  return R"(<user username=")" + std::string(name) +
         R"(" email="" scrobblingEnabled="true" adminRole=")" + a +
         R"(" settingsRole="true" downloadRole="true" uploadRole="false" playlistRole="true")"
         R"( coverArtRole="true" commentRole="false" podcastRole="false" streamRole="true")"
         R"( jukeboxRole="false" shareRole="false" videoConversionRole="false">)"
         R"(<folder>1</folder></user>)";
}

TEST_F(SystemTest, ExactBytes) {
  struct Case {
    std::string path;
    std::string query;
    std::string json; // inside the envelope after its five keys
    std::string xml;  // the root's content
  };
  const std::vector<Case> cases = {
      {"/rest/ping.view", kAliceKey, "", ""},
      {"/rest/getMusicFolders.view", kAliceKey,
       R"(,"musicFolders":{"musicFolder":[{"id":1,"name":"Music"}]})",
       R"(<musicFolders><musicFolder id="1" name="Music"></musicFolder></musicFolders>)"},
      {"/rest/getUser.view", kAliceKey, ",\"user\":" + userJSON("alice", false),
       userXML("alice", false)},
      {"/rest/getUser.view", kRootKey, ",\"user\":" + userJSON("root", true),
       userXML("root", true)},
      {"/rest/getUser.view", kRootKey + "&username=alice", ",\"user\":" + userJSON("alice", false),
       userXML("alice", false)},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.path + "?" + tc.query);
    auto json = serve(*plainOff_, "GET", tc.path, tc.query);
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.headers.get("Content-Type"), kContentTypeJSON);
    EXPECT_EQ(json.body, "{\"subsonic-response\":{" + kEnvelopeJSON + tc.json + "}}\n");
    outcomeOf(json);

    auto xml = serve(*plainOff_, "GET", tc.path, tc.query + "&f=xml");
    EXPECT_EQ(xml.status, 200);
    EXPECT_EQ(xml.headers.get("Content-Type"), kContentTypeXML);
    EXPECT_EQ(xml.body, kEnvelopeXML + ">" + tc.xml + "</subsonic-response>");
    outcomeOf(xml);
  }
}

TEST_F(SystemTest, GetUser) {
  struct Case {
    std::string query;
    std::string user; // expected record; empty when refused
    int code = -1;
    std::string_view message = {};
  };
  const std::vector<Case> cases = {
      {kAliceKey, "alice"},
      {kAliceKey + "&username=alice", "alice"},
      {kAliceKey + "&username=", "alice"},
      {kAliceKey + "&username=root", "", 50, kMsgOtherUsers},
      // Names match in any letter case.
      {kAliceKey + "&username=ALICE", "alice"},
      {kAliceKey + "&username=ghost", "", 50, kMsgOtherUsers},
      {kRootKey, "root"},
      {kRootKey + "&username=root", "root"},
      {kRootKey + "&username=alice", "alice"},
      {kRootKey + "&username=nopw", "nopw"},
      {kRootKey + "&username=ghost", "", 70, kMsgUserNotFound},
      {kRootKey + "&username=ALICE", "alice"},
      {kRootKey + "&username=Root", "root"},
      // A name that is not text is refused as a value, before who asks.
      {kAliceKey + "&username=%FF%FE", "", 10, "Invalid value of parameter: username"},
      {kRootKey + "&username=alice%00", "", 10, "Invalid value of parameter: username"},
      {kRootKey + "&username=%FF%FE", "", 10, "Invalid value of parameter: username"},
      {kRootKey + "&username=alice&username=ghost", "alice"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.query);
    for (const char *f : {"", "&f=xml"}) {
      auto out = outcomeOf(serve(*plainOff_, "GET", "/rest/getUser", tc.query + f));
      if (tc.user.empty()) {
        EXPECT_EQ(out.code, tc.code);
        EXPECT_EQ(out.message, tc.message);
      } else if (*f == '\0') {
        ASSERT_TRUE(out.ok) << out.message;
        EXPECT_EQ(out.body["user"].value("username", ""), tc.user);
        EXPECT_EQ(out.body["user"].value("adminRole", false), tc.user == "root");
        EXPECT_EQ(out.body["user"].value("email", "-"), "");
      } else {
        EXPECT_TRUE(out.ok);
      }
    }
  }
}

TEST_F(SystemTest, GetUserWithoutAuthenticatedUser) {
  http::Request req;
  req.method = "GET";
  req.rawQuery = "username=alice";
  auto out = outcomeOf(Handlers{poolPtr()}.getUser(req));
  EXPECT_EQ(out.code, 50);
  EXPECT_EQ(out.message, kMsgNotAuthenticated);
}

TEST_F(SystemTest, GetUserStoreFailure) {
  auto broken = db::Pool::Create({}, url());
  ASSERT_TRUE(broken) << broken.error().message();
  (*broken)->Close();
  http::Request req;
  req.method = "GET";
  req.rawQuery = "username=alice";
  setUser(req, row("root"));
  auto out = outcomeOf(Handlers{*broken}.getUser(req));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.message, kMsgFailedToLoadUser);
}

// What a routed request comes back as.
enum class Want { Ping, Folders, User, Stub, NotImplemented, MissingAuth, NotAllowed, Preflight };

TEST_F(SystemTest, Routing) {
  // A stand-in catalogue endpoint registered through the same hook Mount
  // uses.
  auto r = router({}, [](http::Router &rest) {
    registerEndpoint(rest, "/getAlbum",
                     [](http::Request &) { return http::Response::text(200, "stub"); });
  });

  struct Case {
    std::string method;
    std::string path;
    std::string query;
    Want want;
  };
  std::vector<Case> cases;
  // Every method a client may choose reads the same; HEAD answers as GET.
  for (const char *method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    for (const char *suffix : {"", ".view"}) {
      const std::string s = suffix;
      cases.push_back({method, "/rest/ping" + s, kAliceKey, Want::Ping});
      cases.push_back({method, "/rest/getMusicFolders" + s, kAliceKey, Want::Folders});
      cases.push_back({method, "/rest/getUser" + s, kAliceKey, Want::User});
      cases.push_back({method, "/rest/getAlbum" + s, kAliceKey, Want::Stub});
      cases.push_back({method, "/rest/getPlaylists" + s, kAliceKey, Want::NotImplemented});
      cases.push_back({method, "/rest/Ping" + s, kAliceKey, Want::NotImplemented});
      cases.push_back({method, "/rest/ping" + s, "", Want::MissingAuth});
      cases.push_back({method, "/rest/getPlaylists" + s, "", Want::MissingAuth});
    }
    cases.push_back({method, "/rest/ping.VIEW", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/PING", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/getuser.view", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/ping/", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/ping.view.view", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/view", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/.view", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/ping/extra", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest//ping", kAliceKey, Want::NotImplemented});
    cases.push_back({method, std::string("/rest/ping\0", 11), kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest/\xFF\xFE", kAliceKey, Want::NotImplemented});
    cases.push_back({method, "/rest", "", Want::MissingAuth});
    cases.push_back({method, "/rest/", "", Want::MissingAuth});
  }
  for (const char *method : {"PATCH", "get"}) {
    for (const char *path : {"/rest/ping", "/rest/ping.view", "/rest/getAlbum",
                             "/rest/getAlbum.view", "/rest/getUser", "/rest/getMusicFolders"}) {
      cases.push_back({method, path, kAliceKey, Want::NotAllowed});
      cases.push_back({method, path, "", Want::MissingAuth});
    }
    cases.push_back({method, "/rest/getPlaylists", kAliceKey, Want::NotImplemented});
  }
  // A preflight, with or without credentials, on any path.
  for (const char *path : {"/rest/ping", "/rest/getAlbum.view", "/rest/getPlaylists", "/rest"})
    for (const std::string &query : {kAliceKey, std::string()})
      cases.push_back({"OPTIONS", path, query, Want::Preflight});

  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.method + " " + queryEscape(tc.path) + "?" + tc.query);
    auto resp = serve(*r, tc.method, tc.path, tc.query);
    if (tc.want == Want::NotAllowed) {
      EXPECT_EQ(resp.status, 405);
      EXPECT_EQ(resp.body, "");
      auto allow = resp.headers.values("Allow");
      EXPECT_EQ(std::vector<std::string>(allow.begin(), allow.end()),
                (std::vector<std::string>{"GET", "HEAD", "POST", "PUT", "DELETE"}));
      continue;
    }
    if (tc.want == Want::Preflight) {
      EXPECT_EQ(resp.status, 204);
      EXPECT_EQ(resp.body, "");
      EXPECT_EQ(resp.headers.get("Access-Control-Allow-Origin"), "*");
      continue;
    }
    if (tc.want == Want::Stub) {
      EXPECT_EQ(resp.body, "stub");
      continue;
    }
    auto out = outcomeOf(resp);
    switch (tc.want) {
    case Want::Ping:
      EXPECT_TRUE(out.ok);
      EXPECT_EQ(out.body.size(), 5u);
      break;
    case Want::Folders:
      EXPECT_TRUE(out.ok);
      EXPECT_TRUE(out.body.contains("musicFolders"));
      break;
    case Want::User:
      EXPECT_TRUE(out.ok);
      EXPECT_EQ(out.body["user"].value("username", ""), "alice");
      break;
    case Want::NotImplemented:
      EXPECT_EQ(out.code, 0);
      EXPECT_EQ(out.message, kMsgMethodNotImplemented);
      break;
    case Want::MissingAuth:
      EXPECT_EQ(out.code, 10);
      EXPECT_EQ(out.message, kMsgMissingUser);
      break;
    default:
      break;
    }
  }
}

TEST_F(SystemTest, ParametersFromTheQueryStringThenTheFormBody) {
  struct Case {
    std::string path;
    std::string query;
    std::string body; // sent as a form
    int code;         // -1: ok
    std::string_view message;
    std::string_view contentType;
  };
  const std::vector<Case> cases = {
      // Credentials in the body count.
      {"/rest/ping.view", "", kAliceKey, -1, {}, kContentTypeJSON},
      {"/rest/ping.view", "", "u=alice&p=x", 40, kMsgWrongCredentials, kContentTypeJSON},
      {"/rest/ping.view",
       "",
       "u=alice&p=" + queryEscape(std::string(kAlicePassword)),
       -1,
       {},
       kContentTypeJSON},
      {"/rest/ping.view", "u=alice", "t=00&s=1", 40, kMsgWrongCredentials, kContentTypeJSON},
      // The query string's value comes first.
      {"/rest/ping.view", "apiKey=nope", kAliceKey, 44, kMsgInvalidAPIKey, kContentTypeJSON},
      // So does the encoding.
      {"/rest/ping.view", kAliceKey, "f=xml", -1, {}, kContentTypeXML},
      {"/rest/ping.view", "f=xml", "f=json&" + kAliceKey, -1, {}, kContentTypeXML},
      // And a handler's own parameter.
      {"/rest/getUser.view", kAliceKey, "username=root", 50, kMsgOtherUsers, kContentTypeJSON},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.query + " | " + tc.body);
    auto resp = serve(*plainOn_, "POST", tc.path, tc.query, tc.body);
    EXPECT_EQ(resp.headers.get("Content-Type"), tc.contentType);
    auto out = outcomeOf(resp);
    EXPECT_EQ(out.code, tc.code);
    EXPECT_EQ(out.message, tc.message);
  }
}

// Every answer of this layer, success or failure, in every encoding, parses
// strictly, with the namespace on the XML root.
TEST_F(SystemTest, EveryAnswerParsesStrictly) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/rest/ping", kAliceKey},
      {"/rest/getMusicFolders.view", kAliceKey},
      {"/rest/getUser", kAliceKey},
      {"/rest/getUser", kRootKey + "&username=alice"},
      {"/rest/getUser", kRootKey + "&username=ghost"},
      {"/rest/getUser", kAliceKey + "&username=root"},
      {"/rest/getPlaylists", kAliceKey},
      {"/rest", kAliceKey},
      {"/rest/ping", ""},
      {"/rest/ping", "apiKey=nope"},
      {"/rest/ping", "u=ghost&p=x"},
      {"/rest/ping", "u=alice"},
      {"/rest/ping", tokenQuery("nopw", "")},
      {"/rest/ping", "u=alice&t=00&s=1"},
      {"/rest/ping", "u=alice&p=x"},
      {"/rest/ping", "u=nopw&p=x&plain=on"},
      {"/rest/ping", "u=alice&p=enc:0&plain=on"},
      {"/rest/ping", "u=broken&p=x&plain=on"},
  };
  const std::vector<std::string> formats = {"",
                                            "&f=json",
                                            "&f=xml",
                                            "&f=XmL",
                                            "&f=jsonp",
                                            "&f=jsonp&callback=cb",
                                            "&f=jsonp&callback=a.b_c.$d",
                                            "&f=jsonp&callback=alert(1)",
                                            "&f=yaml"};
  for (const auto &[path, query] : requests) {
    const auto &r = query.find("plain=on") != std::string::npos ? *plainOn_ : *plainOff_;
    std::optional<std::pair<int, std::string>> first;
    for (const auto &f : formats) {
      SCOPED_TRACE(path + "?" + query + f);
      auto out = outcomeOf(serve(r, "GET", path, query + f));
      if (f.find("alert") != std::string::npos)
        continue; // the callback is refused before anything else
      // The same outcome in every encoding.
      if (!first)
        first.emplace(out.code, out.message);
      EXPECT_EQ(out.code, first->first);
      EXPECT_EQ(out.message, first->second);
    }
  }
}

// Hostile or broken input never crashes and gets the documented answer.
TEST_F(SystemTest, BadInput) {
  const std::string big(200000, 'a');
  const std::string aliceToken = tokenQuery("alice", std::string(kAlicePassword));
  std::string many;
  for (int i = 0; i < 5000; ++i)
    many += "x=" + std::to_string(i) + "&";

  struct Case {
    std::string name;
    std::string query;
    int code; // -1: ok
    std::string_view message = {};
  };
  const std::vector<Case> cases = {
      // Pairs with broken percent-encoding are dropped whole.
      {"bad escape in u", "u=%zz&t=00&s=1", 10, kMsgMissingUser},
      {"bad escape in apiKey", "apiKey=%G0", 10, kMsgMissingUser},
      {"truncated escape in apiKey", "apiKey=alice-key%", 10, kMsgMissingUser},
      {"bad escape in a key", "api%Key=alice-key", 10, kMsgMissingUser},
      {"bad escape in t", "u=alice&t=%&s=1", 10, kMsgMissingCredentials},
      {"bad escape in f", kAliceKey + "&f=%x", -1},
      {"bad escape elsewhere", kAliceKey + "&junk=%%%", -1},
      {"semicolon pair dropped", "apiKey=alice-key;x=1", 10, kMsgMissingUser},
      // Invalid UTF-8 and NUL bytes.
      {"invalid UTF-8 in u", "u=%FF%FE&t=00&s=1", 40, kMsgWrongCredentials},
      {"overlong UTF-8 in u", "u=%C0%AF&p=x", 40, kMsgWrongCredentials},
      {"NUL cuts no name short", "u=alice%00root&" + aliceToken.substr(8), 40,
       kMsgWrongCredentials},
      {"trailing NUL in u", "u=alice%00&" + aliceToken.substr(8), 40, kMsgWrongCredentials},
      {"NUL in apiKey", "apiKey=alice-key%00", 44, kMsgInvalidAPIKey},
      {"invalid UTF-8 in apiKey", "apiKey=%FF", 44, kMsgInvalidAPIKey},
      {"NUL in t", "u=alice&t=%00&s=1", 40, kMsgWrongCredentials},
      {"NUL in s", "u=alice&t=00&s=%00", 40, kMsgWrongCredentials},
      {"invalid UTF-8 in s", "u=alice&t=00&s=%FF", 40, kMsgWrongCredentials},
      {"NUL in f", kAliceKey + "&f=xml%00", 10, "Invalid value of parameter: f"},
      {"NUL in callback", kAliceKey + "&f=jsonp&callback=cb%00", 0, "Invalid callback"},
      {"invalid UTF-8 in username", kRootKey + "&username=%C3", 10,
       "Invalid value of parameter: username"},
      {"NUL in a parameter name", "api%00Key=alice-key", 10, kMsgMissingUser},
      // Very long and repeated parameters.
      {"long u", "u=" + big + "&t=00&s=1", 40, kMsgWrongCredentials},
      {"long apiKey", "apiKey=" + big, 44, kMsgInvalidAPIKey},
      {"long salt", "u=alice&t=00&s=" + big, 40, kMsgWrongCredentials},
      {"long f", kAliceKey + "&f=" + big, -1},
      {"long callback", kAliceKey + "&f=jsonp&callback=" + big, 0, "Invalid callback"},
      {"long unknown parameter", kAliceKey + "&zz=" + big, -1},
      {"thousands of parameters", many + kAliceKey, -1},
      {"first apiKey counts", kAliceKey + "&apiKey=nope", -1},
      {"first apiKey counts, wrong", "apiKey=nope&" + kAliceKey, 44, kMsgInvalidAPIKey},
      {"first u counts", aliceToken + "&u=root", -1},
      {"first u counts, wrong", "u=root&" + aliceToken, 40, kMsgWrongCredentials},
      {"first t counts", aliceToken + "&t=00", -1},
      {"repeated f, first counts", kAliceKey + "&f=xml&f=json", -1},
      // Odd f and callback values.
      {"f empty", kAliceKey + "&f=", -1},
      {"f unknown", kAliceKey + "&f=<xml>", -1},
      {"f jsonp, empty callback", kAliceKey + "&f=jsonp&callback=", -1},
      {"callback with script", kAliceKey + "&f=jsonp&callback=%3Cscript%3E", 0, "Invalid callback"},
      {"callback with parens", kAliceKey + "&f=jsonp&callback=a()", 0, "Invalid callback"},
      {"callback with trailing dot", kAliceKey + "&f=jsonp&callback=a.", 0, "Invalid callback"},
      {"callback on a failure", "f=jsonp&callback=x%0Ay", 0, "Invalid callback"},
      {"callback without jsonp", kAliceKey + "&callback=alert(1)", -1},
      // Empty and odd pair shapes.
      {"bare ampersands", "&&&" + kAliceKey + "&&", -1},
      {"empty first apiKey hides a later one", "apiKey&" + kAliceKey, 10, kMsgMissingUser},
      {"value without key", "=alice-key&" + kAliceKey, -1},
      {"plus is a space", "apiKey=alice+key", 44, kMsgInvalidAPIKey},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const char *f : {"", "&f=xml"}) {
      auto out = outcomeOf(serve(*plainOn_, "GET", "/rest/getUser.view", tc.query + f));
      EXPECT_EQ(out.code, tc.code);
      EXPECT_EQ(out.message, tc.message);
    }
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
