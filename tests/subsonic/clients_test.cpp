// The client endpoints through the router Mount builds, over a real database:
// every answer in JSON and in XML, field by field.
#include "clients_fixture.h"

#include "subsonic/authentication.h"
#include "subsonic/handlers.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "userstate/now_playing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::vector<std::string> field(const ordered_json &list, const char *key) {
  std::vector<std::string> out;
  for (const auto &e : list)
    out.push_back(e.value(key, ""));
  return out;
}

std::set<std::string> fieldSet(const ordered_json &list, const char *key) {
  auto v = field(list, key);
  return {v.begin(), v.end()};
}

// ---- connect ----

TEST_F(ClientsTest, License) {
  expectAnswer("getLicense", "", "license", {{"valid", true}});
  auto xml = get("getLicense.view", "f=xml");
  EXPECT_TRUE(xml.body.ends_with("<license valid=\"true\"></license></subsonic-response>"))
      << xml.body;
}

TEST_F(ClientsTest, OpenSubsonicExtensions) {
  const ordered_json expected =
      ordered_json::array({{{"name", "apiKeyAuthentication"}, {"versions", {1}}},
                           {{"name", "formPost"}, {"versions", {1}}},
                           {{"name", "indexBasedQueue"}, {"versions", {1}}},
                           {{"name", "songLyrics"}, {"versions", {1}}},
                           {{"name", "transcodeOffset"}, {"versions", {1}}},
                           {{"name", "transcoding"}, {"versions", {1}}}});
  expectAnswer("getOpenSubsonicExtensions", "", "openSubsonicExtensions", expected);

  // Reachable without credentials, and credentials sent along are not looked
  // at, wrong ones included.
  for (const std::string path : {"getOpenSubsonicExtensions", "getOpenSubsonicExtensions.view"})
    for (const std::string query : {"", "f=json", "apiKey=nope", "u=ghost&p=x", "u=alice&t=00&s=1"})
      for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method + " " + path + "?" + query);
        auto out = outcomeOf(call(method, path, query, true));
        ASSERT_TRUE(out.ok) << out.code << " " << out.message;
        EXPECT_EQ(out.body["openSubsonicExtensions"].dump(), expected.dump());
      }

  auto xml = call("GET", "getOpenSubsonicExtensions", "f=xml", true);
  EXPECT_TRUE(xml.body.ends_with(
      R"(openSubsonic="true"><openSubsonicExtensions name="apiKeyAuthentication">)"
      R"(<versions>1</versions></openSubsonicExtensions><openSubsonicExtensions name="formPost">)"
      R"(<versions>1</versions></openSubsonicExtensions><openSubsonicExtensions )"
      R"(name="indexBasedQueue"><versions>1</versions></openSubsonicExtensions>)"
      R"(<openSubsonicExtensions name="songLyrics"><versions>1</versions></openSubsonicExtensions>)"
      R"(<openSubsonicExtensions name="transcodeOffset"><versions>1</versions>)"
      R"(</openSubsonicExtensions><openSubsonicExtensions name="transcoding">)"
      R"(<versions>1</versions></openSubsonicExtensions></subsonic-response>)"))
      << xml.body;
}

TEST_F(ClientsTest, OnlyTheExtensionsPathGoesWithoutCredentials) {
  for (const std::string path :
       {"getopensubsonicextensions", "getOpenSubsonicExtensions.VIEW", "getOpenSubsonicExtensions/",
        "getOpenSubsonicExtensionsX", "getOpenSubsonicExtensions.view.view",
        "xgetOpenSubsonicExtensions", "ping", "getLicense", "getScanStatus", ""}) {
    SCOPED_TRACE(path);
    auto out = outcomeOf(call("GET", path, "", true));
    EXPECT_EQ(out.code, 10);
    EXPECT_EQ(out.message, kMsgMissingUser);
  }
  // The same paths with credentials reach the router, which does not know
  // them.
  auto unknown = outcomeOf(get("getOpenSubsonicExtensions/"));
  EXPECT_EQ(unknown.message, kMsgMethodNotImplemented);

  // What the middleware looks at is the path below /rest.
  http::Request req;
  for (const auto &[routePath, free] :
       std::vector<std::pair<std::string, bool>>{{"/getOpenSubsonicExtensions", true},
                                                 {"/getOpenSubsonicExtensions.view", true},
                                                 {"/getOpenSubsonicExtensions.vie", false},
                                                 {"/rest/getOpenSubsonicExtensions", false},
                                                 {"getOpenSubsonicExtensions", false},
                                                 {"/ping", false}}) {
    req.routePath = routePath;
    EXPECT_EQ(credentialFree(req), free) << routePath;
  }
}

TEST_F(ClientsTest, TokenInfo) {
  expectAnswer("tokenInfo", "", "tokenInfo", {{"username", "alice"}});
  expectAnswer("tokenInfo", "apiKey=root-key", "tokenInfo", {{"username", "root"}});
  expectFailure("tokenInfo", tokenQuery("alice", std::string(kAlicePassword)), 10,
                kMsgMissingAPIKey);
  expectFailure("tokenInfo", "apiKey=nope", 44, kMsgInvalidAPIKey);
}

// ---- form POST ----

http::Request post(std::string query, std::string body, std::string contentType,
                   std::string method = "POST") {
  http::Request req;
  req.method = std::move(method);
  req.path = "/rest/ping.view";
  req.rawQuery = std::move(query);
  req.target = req.path + "?" + req.rawQuery;
  if (!contentType.empty())
    req.headers.add("Content-Type", std::move(contentType));
  req.body = std::move(body);
  return req;
}

TEST(FormPost, ParametersFromQueryThenBody) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    http::Request req;
    std::vector<std::pair<std::string, std::string>> want; // all pairs, in order
  };
  const std::string big(kMaxFormBody - 4, 'x');
  const std::vector<Case> cases = {
      {post("a=1", "b=2&a=3", form), {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {post("", "u=al+ice&p=%26", form), {{"u", "al ice"}, {"p", "&"}}},
      {post("", "a=1", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8"), {{"a", "1"}}},
      {post("", "a=1", " application/x-www-form-urlencoded"), {{"a", "1"}}},
      // Exactly the largest body read.
      {post("", "a=" + big + "&b", form), {{"a", big}, {"b", ""}}},
      // Whatever the method a client chose.
      {post("q=1", "a=1", form, "GET"), {{"q", "1"}, {"a", "1"}}},
      {post("q=1", "a=1", form, "PUT"), {{"q", "1"}, {"a", "1"}}},
      {post("q=1", "a=1", form, "DELETE"), {{"q", "1"}, {"a", "1"}}},
      // Ignored: other types, no type, too large a body.
      {post("q=1", "a=1", "multipart/form-data; boundary=x"), {{"q", "1"}}},
      {post("q=1", "a=1", "application/json"), {{"q", "1"}}},
      {post("q=1", "a=1", "text/plain"), {{"q", "1"}}},
      {post("q=1", "a=1", "application/x-www-form-urlencodedx"), {{"q", "1"}}},
      {post("q=1", "a=1", ""), {{"q", "1"}}},
      {post("q=1", "a=" + big + "&bc", form), {{"q", "1"}}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.req.method + " " +
                 std::string(tc.req.headers.get("Content-Type").value_or("")) + " " +
                 tc.req.body.substr(0, 40));
    EXPECT_EQ(params(tc.req)->all(), tc.want);
  }
  EXPECT_EQ(params(post("a=1", "a=2", form))->get("a"), "1"); // the query wins
}

TEST_F(ClientsTest, FormPostAuthenticatesAndChoosesTheEncoding) {
  const auto token = tokenQuery("alice", std::string(kAlicePassword));
  // serve() sends a body as a form.
  auto ping = [&](const std::string &query, const std::string &body) {
    return serve(*api_, "POST", "/rest/ping.view", query, body);
  };
  auto byToken = outcomeOf(ping("", token));
  EXPECT_TRUE(byToken.ok) << byToken.message;
  auto byKey = ping("", "apiKey=alice-key&f=xml");
  EXPECT_EQ(byKey.headers.get("Content-Type"), kContentTypeXML);
  EXPECT_TRUE(outcomeOf(byKey).ok);
  // The query string comes first.
  auto split = ping("f=json&apiKey=alice-key", "f=xml&apiKey=nope");
  EXPECT_EQ(split.headers.get("Content-Type"), kContentTypeJSON);
  EXPECT_TRUE(outcomeOf(split).ok);
  auto wrongFirst = outcomeOf(ping("apiKey=nope", "apiKey=alice-key"));
  EXPECT_EQ(wrongFirst.code, 44);

  // A handler's own parameters come from the body as well.
  auto dir = outcomeOf(serve(*api_, "POST", "/rest/getMusicDirectory", "", token + "&id=1"));
  ASSERT_TRUE(dir.ok) << dir.message;
  EXPECT_EQ(dir.body["directory"]["child"].size(), 2u); // Alpha and Beta Band

  // Not a form: the body is not read, so there are no credentials.
  auto req = post("", token, "text/plain");
  auto notForm = outcomeOf(api_->serve(req));
  EXPECT_EQ(notForm.code, 10);
  EXPECT_EQ(notForm.message, kMsgMissingUser);
  auto large = outcomeOf(ping("", token + "&pad=" + std::string(kMaxFormBody, 'x')));
  EXPECT_EQ(large.code, 10);
}

// ---- folder browsing ----

TEST_F(ClientsTest, MusicDirectory) {
  auto artistEntry = [](const store::Artist &a) {
    return ordered_json{
        {"id", id(a.ID)}, {"parent", "1"}, {"isDir", true}, {"title", a.Name}, {"artist", a.Name}};
  };
  // The artists of albums, as getIndexes lists them: Gamma, only on a track,
  // is reached through it.
  expectAnswer(
      "getMusicDirectory", "id=1", "directory",
      {{"id", "1"}, {"name", "Music"}, {"child", {artistEntry(alpha_), artistEntry(beta_)}}});

  expectAnswer("getMusicDirectory", "id=" + id(beta_.ID), "directory",
               {{"id", id(beta_.ID)},
                {"name", "Beta Band"},
                {"parent", "1"},
                {"child",
                 {{{"id", id(first_.ID)},
                   {"parent", id(beta_.ID)},
                   {"isDir", true},
                   {"title", "First & Last"},
                   {"album", "First & Last"},
                   {"artist", "Beta Band"},
                   {"year", 2001},
                   {"coverArt", id(first_.ID)},
                   {"created", "2024-01-01T00:01:00Z"}},
                  {{"id", id(second_.ID)},
                   {"parent", id(beta_.ID)},
                   {"isDir", true},
                   {"title", "Second"},
                   {"album", "Second"},
                   {"artist", "Beta Band"},
                   {"created", "2024-01-01T00:02:00Z"}}}}});

  // An album's songs are getAlbum's, parent = the album.
  for (const auto *album : {&first_, &second_}) {
    auto songs = payload("getAlbum", "id=" + id(album->ID), "album")["song"];
    ASSERT_FALSE(songs.empty());
    for (const auto &song : songs)
      EXPECT_EQ(song["parent"], id(album->ID));
    expectAnswer("getMusicDirectory", "id=" + id(album->ID), "directory",
                 {{"id", id(album->ID)},
                  {"name", album->Title},
                  {"parent", id(beta_.ID)},
                  {"child", songs}});
  }
  EXPECT_EQ(payload("getMusicDirectory", "id=" + id(first_.ID), "directory")["child"],
            ordered_json({songOf(f1_), songOf(f2_)}));

  // An artist without albums: an empty list.
  expectAnswer("getMusicDirectory", "id=" + id(gamma_.ID), "directory",
               {{"id", id(gamma_.ID)},
                {"name", "Gamma"},
                {"parent", "1"},
                {"child", ordered_json::array()}});
  // Identifiers in capitals or without dashes name the same directory.
  auto upper = id(beta_.ID);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(payload("getMusicDirectory", "id=" + upper, "directory")["name"], "Beta Band");

  expectFailure("getMusicDirectory", "", 10, "Missing required parameter: id");
  expectFailure("getMusicDirectory", "id=", 10, "Missing required parameter: id");
  for (const std::string &bad : std::vector<std::string>{"2", "0", "01", "music", id(f1_.ID),
                                                         "00000000-0000-0000-0000-000000000000"})
    expectFailure("getMusicDirectory", "id=" + bad, 70, kMsgDirectoryNotFound);
}

TEST_F(ClientsTest, AlbumListAsDirectories) {
  const ordered_json alpha = {{"id", id(alphaAlbum_.ID)},
                              {"parent", id(alpha_.ID)},
                              {"isDir", true},
                              {"title", "Alpha Album"},
                              {"album", "Alpha Album"},
                              {"artist", "Alpha"},
                              {"year", 1999},
                              {"created", "2024-01-01T00:00:00Z"}};
  const ordered_json first = {{"id", id(first_.ID)},
                              {"parent", id(beta_.ID)},
                              {"isDir", true},
                              {"title", "First & Last"},
                              {"album", "First & Last"},
                              {"artist", "Beta Band"},
                              {"year", 2001},
                              {"coverArt", id(first_.ID)},
                              {"created", "2024-01-01T00:01:00Z"}};
  const ordered_json second = {{"id", id(second_.ID)},
                               {"parent", id(beta_.ID)},
                               {"isDir", true},
                               {"title", "Second"},
                               {"album", "Second"},
                               {"artist", "Beta Band"},
                               {"created", "2024-01-01T00:02:00Z"}};
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"type=newest", {second, first, alpha}},
      {"type=alphabeticalByName&size=2&offset=1", {first, second}},
      {"type=alphabeticalByArtist", {alpha, first, second}},
      {"type=byGenre&genre=Jazz", nullptr}, // checked below: order by id
      {"type=byYear&fromYear=1990&toYear=2010", {alpha, first}},
      {"type=byYear&fromYear=2010&toYear=1990", {first, alpha}},
      {"type=byYear&fromYear=2001&toYear=2001", ordered_json::array({first})},
      {"type=byYear&fromYear=1999&toYear=1999&offset=1", ordered_json::array()},
      {"type=highest", ordered_json::array()},
      {"type=starred", ordered_json::array()},
      {"type=recent", ordered_json::array()},
      {"type=frequent", ordered_json::array()},
  };
  for (const auto &[query, expected] : cases) {
    if (expected.is_null())
      continue;
    expectAnswer("getAlbumList", query, "albumList", {{"album", expected}});
  }
  EXPECT_EQ(
      fieldSet(payload("getAlbumList", "type=byGenre&genre=Jazz", "albumList")["album"], "title"),
      (std::set<std::string>{"First & Last", "Second"}));
  EXPECT_EQ(payload("getAlbumList", "type=random&size=500", "albumList")["album"].size(), 3u);

  // getAlbumList2 knows the same new types, with album records.
  EXPECT_EQ(field(payload("getAlbumList2", "type=byYear&fromYear=2010&toYear=1990",
                          "albumList2")["album"],
                  "name"),
            (std::vector<std::string>{"First & Last", "Alpha Album"}));
  for (const std::string type : {"highest", "starred"})
    expectAnswer("getAlbumList2", "type=" + type, "albumList2", {{"album", ordered_json::array()}});

  for (const std::string endpoint : {"getAlbumList", "getAlbumList2"}) {
    expectFailure(endpoint, "", 10, "Missing required parameter: type");
    expectFailure(endpoint, "type=byYear", 10, "Missing required parameter: fromYear");
    expectFailure(endpoint, "type=byYear&toYear=2000", 10, "Missing required parameter: fromYear");
    expectFailure(endpoint, "type=byYear&fromYear=1990", 10, "Missing required parameter: toYear");
    expectFailure(endpoint, "type=byYear&fromYear=x&toYear=2000", 10,
                  "Missing required parameter: fromYear");
    expectFailure(endpoint, "type=byGenre", 10, "Missing required parameter: genre");
    expectFailure(endpoint, "type=Highest", 0, "Invalid list type: Highest");
    expectFailure(endpoint, "type=byRating", 0, "Invalid list type: byRating");
  }
}

TEST_F(ClientsTest, Search2) {
  // The band's albums and songs are found by its name too: only the
  // artists are asked for here, and only the albums next.
  expectAnswer("search2", "query=band&albumCount=0&songCount=0", "searchResult2",
               {{"artist", {{{"id", id(beta_.ID)}, {"name", "Beta Band"}}}},
                {"album", ordered_json::array()},
                {"song", ordered_json::array()}});
  expectAnswer("search2", "query=last&songCount=0", "searchResult2",
               {{"artist", ordered_json::array()},
                {"album",
                 {{{"id", id(first_.ID)},
                   {"parent", id(beta_.ID)},
                   {"isDir", true},
                   {"title", "First & Last"},
                   {"album", "First & Last"},
                   {"artist", "Beta Band"},
                   {"year", 2001},
                   {"coverArt", id(first_.ID)},
                   {"created", "2024-01-01T00:01:00Z"}}}},
                {"song", ordered_json::array()}});
  // Songs are named after their own artist (s1 is a guest's).
  expectAnswer("search2", "query=only", "searchResult2",
               {{"artist", ordered_json::array()},
                {"album", ordered_json::array()},
                {"song", ordered_json::array({songOf(s1_)})}});
  EXPECT_EQ(songOf(s1_)["artist"], "Gamma");
}

TEST_F(ClientsTest, EmptySearchPagesThroughEverything) {
  for (const std::string endpoint : {"search2", "search3"}) {
    const std::string key = endpoint == "search2" ? "searchResult2" : "searchResult3";
    for (const std::string query : {"", "query=", "query=%22%22"}) {
      SCOPED_TRACE(endpoint + "?" + query);
      auto all = payload(endpoint, query, key);
      EXPECT_EQ(field(all["artist"], "name"),
                (std::vector<std::string>{"Alpha", "Beta Band", "Gamma"}));
      EXPECT_EQ(all["album"].size(), 3u);
      EXPECT_EQ(field(all["song"], "title"),
                (std::vector<std::string>{"Closing", "End", "Only", "Opening", "Start"}));
      // Paged the way a synchronising client pages.
      std::vector<std::string> titles;
      for (int offset = 0; offset < 6; offset += 2) {
        auto page = payload(
            endpoint,
            query + (query.empty() ? "" : "&") +
                "artistCount=0&albumCount=0&songCount=2&songOffset=" + std::to_string(offset),
            key);
        EXPECT_TRUE(page["artist"].empty());
        for (const auto &t : field(page["song"], "title"))
          titles.push_back(t);
      }
      EXPECT_EQ(titles, field(all["song"], "title"));
    }
  }
  // Other quoting is punctuation: alone it finds nothing, around a word it
  // does not count.
  EXPECT_TRUE(payload("search3", "query=%22%22%22", "searchResult3")["song"].empty());
  EXPECT_EQ(field(payload("search2", "query=%22only%22", "searchResult2")["song"], "title"),
            (std::vector<std::string>{"Only"}));
}

// Names are not unique; paging must still give every row exactly once.
TEST_F(ClientsTest, EmptySearchPagesGiveEveryRowOnce) {
  exec("INSERT INTO artists (name, sort_name) SELECT 'Same', 'Same' FROM generate_series(1, 40)");
  exec("INSERT INTO albums (title, sort_title, artist_id) SELECT 'Same', 'Same', $1 "
       "FROM generate_series(1, 40)",
       {beta_.ID});
  exec("INSERT INTO tracks (title, album_id, artist_id, duration_ms, file_path, file_size, "
       "file_format) SELECT 'Same', $1, $2, 1000, '/same/' || n, 1, 'mp3' "
       "FROM generate_series(1, 40) AS n",
       {first_.ID, beta_.ID});
  const std::vector<std::pair<std::string, std::size_t>> kinds = {
      {"artist", 43}, {"album", 43}, {"song", 45}};
  for (const auto &[kind, total] : kinds) {
    SCOPED_TRACE(kind);
    std::vector<std::string> ids;
    for (int offset = 0; offset < 60; offset += 7) {
      // The kind asked for first: the first value of a name counts.
      std::string query = "query=&" + kind + "Count=7&" + kind +
                          "Offset=" + std::to_string(offset) +
                          "&artistCount=0&albumCount=0&songCount=0";
      for (const auto &i : field(payload("search2", query, "searchResult2")[kind], "id"))
        ids.push_back(i);
    }
    EXPECT_EQ(ids.size(), total);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), total);
  }
}

// ---- home and detail screens ----

// Every album record of the tag form counts its songs and sums their
// rounded durations, also when both are 0; every artist record counts its
// albums, also when it has none.
TEST_F(ClientsTest, AlbumAndArtistRecordsCarryTheirCounts) {
  const auto halves = addAlbum(alpha_, "Halves", std::nullopt);
  addTrack(halves, "Half One", "Pop", 1, 1400);
  addTrack(halves, "Half Two", "Pop", 2, 1400);
  const auto keeper = addArtist("Keeper");
  const auto empty = addAlbum(keeper, "Empty", Date{std::chrono::year{2010} / 1 / 1});
  const auto nobody = addArtist("Nobody");
  // {songCount, duration}: each song rounded on its own, as getAlbum sums
  // them (1 + 1 for Halves, not the 3 of 2.8 s).
  const std::map<std::string, std::pair<int, int>> expected = {
      {id(alphaAlbum_.ID), {2, 441}}, {id(first_.ID), {2, 270}}, {id(second_.ID), {1, 60}},
      {id(halves.ID), {2, 2}},        {id(empty.ID), {0, 0}},
  };
  for (const auto &[album, counts] : expected) {
    ASSERT_TRUE(outcomeOf(get("star", "albumId=" + album)).ok);
    ASSERT_TRUE(outcomeOf(get("setRating", "id=" + album + "&rating=3")).ok);
  }
  ASSERT_TRUE(outcomeOf(get("star", "artistId=" + id(nobody.ID))).ok);
  ASSERT_TRUE(
      outcomeOf(get("scrobble", "id=" + id(a1_.ID) + "&id=" + id(f1_.ID) + "&id=" + id(s1_.ID)))
          .ok);

  struct Case {
    std::string endpoint, query, key;
    std::size_t albums; // album records the answer holds
  };
  const std::vector<Case> cases = {
      {"getAlbumList2", "type=newest&size=500", "albumList2", 5},
      {"getAlbumList2", "type=random&size=500", "albumList2", 5},
      {"getAlbumList2", "type=alphabeticalByName&size=500", "albumList2", 5},
      {"getAlbumList2", "type=alphabeticalByArtist&size=500", "albumList2", 5},
      {"getAlbumList2", "type=byYear&fromYear=1000&toYear=3000", "albumList2", 3},
      {"getAlbumList2", "type=byGenre&genre=Jazz", "albumList2", 2},
      {"getAlbumList2", "type=starred&size=500", "albumList2", 5},
      {"getAlbumList2", "type=highest&size=500", "albumList2", 5},
      {"getAlbumList2", "type=frequent&size=500", "albumList2", 3},
      {"getAlbumList2", "type=recent&size=500", "albumList2", 3},
      {"getArtist", "id=" + id(alpha_.ID), "artist", 2},
      {"getArtist", "id=" + id(keeper.ID), "artist", 1},
      {"search3", "query=%22%22&albumCount=500", "searchResult3", 5},
      {"getStarred2", "", "starred2", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.endpoint + "?" + c.query);
    const auto albums = payload(c.endpoint, c.query, c.key)["album"];
    ASSERT_EQ(albums.size(), c.albums);
    for (const auto &album : albums) {
      const auto want = expected.at(album.value("id", ""));
      EXPECT_EQ(album.value("songCount", -1), want.first) << album.value("name", "");
      EXPECT_EQ(album.value("duration", -1), want.second) << album.value("name", "");
    }
    const auto root = wellFormedXML(get(c.endpoint, c.query + "&f=xml").body);
    ASSERT_EQ(root.children.size(), 1u);
    std::size_t seen = 0;
    for (const auto &album : root.children[0].children) {
      if (album.name != "album")
        continue;
      ++seen;
      const auto want = expected.at(*album.attribute("id"));
      ASSERT_NE(album.attribute("songCount"), nullptr) << *album.attribute("name");
      ASSERT_NE(album.attribute("duration"), nullptr) << *album.attribute("name");
      EXPECT_EQ(*album.attribute("songCount"), std::to_string(want.first));
      EXPECT_EQ(*album.attribute("duration"), std::to_string(want.second));
    }
    EXPECT_EQ(seen, c.albums);
  }

  // Artist records: an artist without albums counts 0.
  const auto artistCounts = [&](const ordered_json &artists) {
    std::map<std::string, int> out;
    for (const auto &a : artists)
      out[a.value("name", "")] = a.value("albumCount", -1);
    return out;
  };
  const auto found =
      artistCounts(payload("search3", "query=%22%22&artistCount=500", "searchResult3")["artist"]);
  EXPECT_EQ(found.at("Alpha"), 2);
  EXPECT_EQ(found.at("Keeper"), 1);
  EXPECT_EQ(found.at("Gamma"), 0);
  EXPECT_EQ(found.at("Nobody"), 0);
  EXPECT_EQ(artistCounts(payload("getStarred2", "", "starred2")["artist"]),
            (std::map<std::string, int>{{"Nobody", 0}}));
  const auto indexes = payload("getArtists", "", "artists");
  for (const auto &index : indexes["index"])
    for (const auto &a : index["artist"])
      EXPECT_TRUE(a.contains("albumCount")) << a.dump();
  const auto xml = get("search3", "query=Nobody&f=xml").body;
  EXPECT_NE(xml.find(R"(name="Nobody" albumCount="0")"), std::string::npos) << xml;
}

TEST_F(ClientsTest, Genres) {
  // Blank genres are not genres; names are exact ("Jazz" is not "jazz").
  expectAnswer("getGenres", "", "genres",
               {{"genre",
                 {{{"songCount", 2}, {"albumCount", 2}, {"value", "Jazz"}},
                  {{"songCount", 2}, {"albumCount", 1}, {"value", "Rock"}}}}});
  addTrack(second_, "Later", "jazz", 2, 1000);
  addTrack(second_, "Calm", "Ambient", 3, 1000);
  auto names = field(payload("getGenres", "", "genres")["genre"], "value");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"Ambient", "jazz", "Jazz", "Rock"}));
  std::erase(names, "jazz"); // where it sorts depends on the collation
  EXPECT_EQ(names, (std::vector<std::string>{"Ambient", "Jazz", "Rock"}));
  auto xml = get("getGenres", "f=xml");
  EXPECT_NE(xml.body.find(R"(<genre songCount="2" albumCount="1">Rock</genre>)"), std::string::npos)
      << xml.body;
}

TEST_F(ClientsTest, GenresOfAnEmptyLibrary) {
  exec("TRUNCATE tracks, albums, artists CASCADE");
  expectAnswer("getGenres", "", "genres", {{"genre", ordered_json::array()}});
}

TEST_F(ClientsTest, RandomSongs) {
  std::map<std::string, ordered_json> byID;
  for (const auto *t : {&a1_, &a2_, &f1_, &f2_, &s1_})
    byID[id(t->ID)] = songOf(*t);
  // Every entry is the song record of getSong; no song twice.
  auto expectSongs = [&](const std::string &query, std::set<std::string> want, std::size_t n) {
    SCOPED_TRACE(query);
    auto songs = payload("getRandomSongs", query, "randomSongs")["song"];
    ASSERT_EQ(songs.size(), n);
    auto ids = fieldSet(songs, "id");
    EXPECT_EQ(ids.size(), n);
    for (const auto &song : songs)
      EXPECT_EQ(song.dump(), byID[song.value("id", "")].dump());
    if (n == want.size())
      EXPECT_EQ(ids, want);
    else
      for (const auto &i : ids)
        EXPECT_TRUE(want.contains(i)) << i;
  };
  const std::set<std::string> all = {id(a1_.ID), id(a2_.ID), id(f1_.ID), id(f2_.ID), id(s1_.ID)};
  expectSongs("", all, 5);
  expectSongs("size=1000", all, 5);
  expectSongs("size=2", all, 2);
  expectSongs("size=0", all, 1);
  expectSongs("size=-4", all, 1);
  expectSongs("size=x", all, 5);
  expectSongs("genre=Jazz", {id(f1_.ID), id(s1_.ID)}, 2);
  expectSongs("genre=jazz", {}, 0);
  expectSongs("genre=", all, 5);
  expectSongs("fromYear=2000", {id(f1_.ID), id(f2_.ID)}, 2);
  expectSongs("toYear=2000", {id(a1_.ID), id(a2_.ID)}, 2);
  expectSongs("fromYear=2001&toYear=1999", {id(a1_.ID), id(a2_.ID), id(f1_.ID), id(f2_.ID)}, 4);
  expectSongs("fromYear=1999&toYear=1999", {id(a1_.ID), id(a2_.ID)}, 2);
  expectSongs("genre=Rock&fromYear=2000", {}, 0);
  expectSongs("genre=Jazz&toYear=3000", {id(f1_.ID)}, 1);
  expectSongs("fromYear=abc", all, 5); // not a number: no bound

  // The XML answer carries the same records.
  auto xml = wellFormedXML(get("getRandomSongs", "size=5&f=xml").body);
  ASSERT_EQ(xml.children.size(), 1u);
  EXPECT_EQ(xml.children[0].name, "randomSongs");
  ASSERT_EQ(xml.children[0].children.size(), 5u);
  for (const auto &song : xml.children[0].children) {
    EXPECT_EQ(song.name, "song");
    expectXMLMatches(song, byID[*song.attribute("id")], "randomSongs");
  }

  exec("TRUNCATE tracks, albums, artists CASCADE");
  expectAnswer("getRandomSongs", "", "randomSongs", {{"song", ordered_json::array()}});
}

TEST_F(ClientsTest, RandomSongsAtMost500) {
  exec("INSERT INTO tracks (title, album_id, artist_id, duration_ms, file_path, file_size, "
       "file_format) SELECT 'bulk ' || n, $1, $2, 1000, '/bulk/' || n, 1, 'mp3' "
       "FROM generate_series(1, 600) AS n",
       {first_.ID, beta_.ID});
  auto songs = payload("getRandomSongs", "size=1000", "randomSongs")["song"];
  EXPECT_EQ(songs.size(), 500u);
  EXPECT_EQ(fieldSet(songs, "id").size(), 500u);
  // A full answer whatever the random starting point (the window wraps).
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(payload("getRandomSongs", "size=50", "randomSongs")["song"].size(), 50u);
}

// Forwards every statement to another DBTX and keeps the last one with its
// arguments.
class Capture : public db::DBTX {
public:
  explicit Capture(db::DBTX &to) : to_(to) {}
  Result<db::CommandTag> Exec(std::stop_token stop, std::string_view sql,
                              const db::Args &args) override {
    keep(sql, args);
    return to_.Exec(std::move(stop), sql, args);
  }
  Result<db::Rows> Query(std::stop_token stop, std::string_view sql,
                         const db::Args &args) override {
    keep(sql, args);
    return to_.Query(std::move(stop), sql, args);
  }
  std::string sql;
  db::Args args;

private:
  void keep(std::string_view s, const db::Args &a) {
    sql = s;
    args = a;
  }
  db::DBTX &to_;
};

// On a large table the random songs come from index range scans that read
// no more than the window, whatever the starting point.
TEST_F(ClientsTest, RandomSongsReadAWindowNotTheTable) {
  exec("INSERT INTO tracks (title, album_id, artist_id, duration_ms, file_path, file_size, "
       "file_format, genre) SELECT 'bulk ' || n, $1, $2, 1000, '/bulk/' || n, 1, 'mp3', "
       "CASE WHEN n % 2 = 0 THEN 'Jazz' END FROM generate_series(1, 20000) AS n",
       {first_.ID, beta_.ID});
  exec("INSERT INTO genres (name) VALUES ('Jazz') ON CONFLICT DO NOTHING");
  exec("INSERT INTO track_genres (track_id, genre_id, position) SELECT t.id, g.id, 0 "
       "FROM tracks t JOIN genres g ON g.name = t.genre WHERE t.file_path LIKE '/bulk/%'");
  exec("ANALYZE tracks");
  exec("ANALYZE track_genres");
  exec("ANALYZE albums");
  for (const auto &genre : std::vector<std::optional<std::string>>{std::nullopt, "Jazz"}) {
    SCOPED_TRACE(genre.value_or("no genre"));
    for (int round = 0; round < 5; ++round) {
      Capture capture(pool());
      auto tracks =
          store::Store(capture).tracks.random({}, {.Limit = 50, .Window = 200, .Genre = genre});
      ASSERT_TRUE(tracks) << tracks.error().message();
      EXPECT_EQ(tracks->size(), 50u);
      auto plan = pool().Query(
          {}, "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) " + capture.sql, capture.args);
      ASSERT_TRUE(plan) << plan.error().message();
      std::string text;
      long rowsFromTracks = 0, scans = 0;
      for (int i = 0; i < plan->size(); ++i) {
        const std::string line(plan->text(i, 0));
        text += line + "\n";
        if (line.find("Index Scan using tracks_pkey on tracks") == std::string::npos)
          continue;
        ++scans;
        if (line.find("(never executed)") != std::string::npos)
          continue; // the first part filled the window
        auto at = line.find("actual rows=");
        ASSERT_NE(at, std::string::npos) << line;
        rowsFromTracks += std::stol(line.substr(at + 12));
      }
      EXPECT_EQ(text.find("Seq Scan on tracks"), std::string::npos) << text;
      EXPECT_EQ(scans, 2) << text;
      EXPECT_EQ(rowsFromTracks, 200) << text;
    }
  }
}

TEST_F(ClientsTest, InfoLookups) {
  struct Case {
    std::string endpoint, key;
    ordered_json expected;
    std::string known;
    std::string notFound;
    std::string other; // an identifier of the other kind
  };
  const std::vector<Case> cases = {
      {"getArtistInfo",
       "artistInfo",
       {{"similarArtist", ordered_json::array()}},
       id(gamma_.ID),
       "Artist not found",
       id(first_.ID)},
      {"getArtistInfo2",
       "artistInfo2",
       {{"similarArtist", ordered_json::array()}},
       id(alpha_.ID),
       "Artist not found",
       id(a1_.ID)},
      {"getAlbumInfo", "albumInfo", ordered_json::object(), id(first_.ID), "Album not found",
       id(beta_.ID)},
      {"getAlbumInfo2", "albumInfo", ordered_json::object(), id(second_.ID), "Album not found",
       id(s1_.ID)},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    expectAnswer(tc.endpoint, "id=" + tc.known, tc.key, tc.expected);
    expectFailure(tc.endpoint, "", 10, "Missing required parameter: id");
    expectFailure(tc.endpoint, "id=" + tc.other, 70, tc.notFound);
    expectFailure(tc.endpoint, "id=nope", 70, tc.notFound);
  }
  EXPECT_TRUE(get("getAlbumInfo", "id=" + id(first_.ID) + "&f=xml")
                  .body.ends_with("<albumInfo></albumInfo></subsonic-response>"));
}

TEST_F(ClientsTest, ListsWithoutSources) {
  const auto emptySongs = ordered_json{{"song", ordered_json::array()}};
  expectAnswer("getTopSongs", "artist=Alpha", "topSongs", emptySongs);
  expectAnswer("getTopSongs", "artist=Nobody&count=5", "topSongs", emptySongs);
  expectAnswer("getSimilarSongs", "id=" + id(a1_.ID), "similarSongs", emptySongs);
  expectAnswer("getSimilarSongs2", "id=" + id(alpha_.ID) + "&count=3", "similarSongs2", emptySongs);
  expectFailure("getTopSongs", "", 10, kMsgMissingArtist);
  expectFailure("getSimilarSongs", "", 10, "Missing required parameter: id");
  expectFailure("getSimilarSongs2", "id=", 10, "Missing required parameter: id");
}

TEST_F(ClientsTest, PerUserListsAreEmpty) {
  const auto starred = ordered_json{{"artist", ordered_json::array()},
                                    {"album", ordered_json::array()},
                                    {"song", ordered_json::array()}};
  expectAnswer("getStarred", "", "starred", starred);
  expectAnswer("getStarred2", "", "starred2", starred);
  expectAnswer("getPlaylists", "", "playlists", {{"playlist", ordered_json::array()}});
  expectAnswer("getPlaylists", "username=alice", "playlists",
               {{"playlist", ordered_json::array()}});
  expectAnswer("getPlayQueue", "", "playQueue", nullptr);
  EXPECT_TRUE(
      get("getStarred2", "f=xml").body.ends_with("<starred2></starred2></subsonic-response>"));
}

TEST_F(ClientsTest, NowPlayingFromScrobbles) {
  expectAnswer("getNowPlaying", "", "nowPlaying", {{"entry", ordered_json::array()}});
  auto scrobble = [&](const std::string &key, const store::Track &t) {
    ASSERT_TRUE(outcomeOf(get("scrobble", key + "&submission=false&id=" + id(t.ID))).ok);
  };
  scrobble("apiKey=alice-key", f1_);
  scrobble("apiKey=root-key", a1_);
  scrobble("apiKey=alice-key", s1_); // replaces f1
  // A track that does not exist is accepted by scrobble and left out here.
  ASSERT_TRUE(outcomeOf(get("scrobble", "apiKey=nopw-key&submission=false&id="
                                        "00000000-0000-4000-8000-000000000000"))
                  .ok);
  auto entry = [&](const store::Track &t, const std::string &user) {
    // The song's scalar keys, then who plays it, then the song's lists and
    // objects: JSON writes every scalar before the nested values.
    const auto song = songOf(t);
    ordered_json e;
    for (const auto &[k, v] : song.items())
      if (v.is_primitive())
        e[k] = v;
    e["username"] = user;
    e["minutesAgo"] = 0;
    e["playerId"] = 0;
    for (const auto &[k, v] : song.items())
      if (!v.is_primitive())
        e[k] = v;
    return e;
  };
  expectAnswer("getNowPlaying", "", "nowPlaying",
               {{"entry", {entry(s1_, "alice"), entry(a1_, "root")}}});
}

TEST_F(ClientsTest, NowPlayingWindow) {
  // Handlers with a clock of the test's own, behind the middleware.
  const Timestamp now = Timestamp(sys_days{2025y / May / 5} + 12h);
  auto handlers = newHandlers(poolPtr(), nullptr);
  handlers.now = [now] { return now; };
  auto r = router({}, [&](http::Router &rest) { registerEndpoints(rest, handlers); });
  auto set = [&](const std::string &user, const store::Track &t, Timestamp at) {
    ASSERT_TRUE(userstate::announceNowPlaying({}, pool(), row(user).ID, t.ID, "", at));
  };
  // Each notice removes those expired at its own time: the latest goes first.
  set("empty", f2_, now + 2min); // a clock step back: just now
  set("alice", f1_, now - 3min - 59s);
  set("root", a2_, now - 10min);      // still within the window
  set("nopw", s1_, now - 10min - 1s); // just out
  auto out = outcomeOf(serve(*r, "GET", "/rest/getNowPlaying", "apiKey=alice-key"));
  ASSERT_TRUE(out.ok) << out.message;
  const auto &entries = out.body["nowPlaying"]["entry"];
  EXPECT_EQ(field(entries, "username"), (std::vector<std::string>{"empty", "alice", "root"}));
  std::vector<int> minutes;
  for (const auto &e : entries)
    minutes.push_back(e["minutesAgo"]);
  EXPECT_EQ(minutes, (std::vector<int>{0, 3, 10}));
  EXPECT_EQ(field(entries, "id"), (std::vector<std::string>{id(f2_.ID), id(f1_.ID), id(a2_.ID)}));
}

TEST_F(ClientsTest, ScanStatusAndStart) {
  expectAnswer("getScanStatus", "", "scanStatus", {{"scanning", false}, {"count", 0}});
  expectFailure("startScan", "", 50, kMsgNotAuthorizedToScan);

  // One audio file (not a real one) for the scan to look at.
  http::testing::writeFileAt(dir_ / "scan/broken.mp3", "not audio", Timestamp{});
  auto started = payload("startScan", "apiKey=root-key", "scanStatus");
  EXPECT_EQ(started.dump(), R"({"scanning":true,"count":0})");
  // The scan runs in the background; the status follows it to its end.
  ordered_json status;
  for (int i = 0; i < 600; ++i) {
    status = payload("getScanStatus", "", "scanStatus");
    if (status["scanning"] == false && status["count"] == 1)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status.dump(), R"({"scanning":false,"count":1})");
  auto xml = get("getScanStatus", "f=xml");
  EXPECT_TRUE(xml.body.ends_with(
      R"(<scanStatus scanning="false" count="1"></scanStatus></subsonic-response>)"));
}

TEST_F(ClientsTest, ScanWithoutScanner) {
  http::Router r;
  Mount(r, poolPtr(), logging::Discard(), {}, secrets(), nullptr);
  auto status = outcomeOf(serve(r, "GET", "/rest/getScanStatus", "apiKey=alice-key"));
  EXPECT_EQ(status.body["scanStatus"].dump(), R"({"scanning":false,"count":0})");
  auto start = outcomeOf(serve(r, "GET", "/rest/startScan.view", "apiKey=root-key"));
  EXPECT_EQ(start.code, 0);
  EXPECT_EQ(start.message, kMsgScanUnavailable);
  auto refused = outcomeOf(serve(r, "POST", "/rest/startScan", "apiKey=alice-key"));
  EXPECT_EQ(refused.code, 50);
}

// A scan started in the background that cannot get its turn is stopped, and
// waited for, when its owner goes.
TEST_F(ClientsTest, BackgroundScanStopsWithItsOwner) {
  // Another process's scan holds the database's scan lock.
  auto holder = pool().Acquire({});
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(holder->Exec({}, "SELECT pg_advisory_lock($1)", {library::scanLockKey}));

  auto scans = std::make_unique<library::ScanJobs>(scanner_);
  EXPECT_TRUE(scans->start());
  EXPECT_TRUE(scans->running());
  EXPECT_TRUE(scans->start()); // still the one scan
  for (int i = 0; i < 600 && !scanner_->scanning(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(scanner_->scanning());
  scans.reset(); // returns once the waiting scan has given up
  EXPECT_FALSE(scanner_->scanning());
  ASSERT_TRUE(holder->Exec({}, "SELECT pg_advisory_unlock($1)", {library::scanLockKey}));

  // Without the lock a scan runs to its end, and the next one can start.
  library::ScanJobs again(scanner_);
  EXPECT_TRUE(again.start());
  for (int i = 0; i < 600 && again.running(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(again.running());
  EXPECT_TRUE(again.start());
}

// Every endpoint of this package answers GET, POST, PUT and DELETE at its
// name and with ".view", behind the middleware (but for the extensions).
TEST_F(ClientsTest, EveryEndpointIsRegistered) {
  const std::vector<std::string> names = {
      "getLicense",    "tokenInfo",      "getMusicDirectory", "getAlbumList",     "search2",
      "getGenres",     "getRandomSongs", "getArtistInfo",     "getArtistInfo2",   "getAlbumInfo",
      "getAlbumInfo2", "getTopSongs",    "getSimilarSongs",   "getSimilarSongs2", "getStarred",
      "getStarred2",   "getPlaylists",   "getPlayQueue",      "getNowPlaying",    "getScanStatus",
      "startScan"};
  for (const auto &name : names)
    for (const char *suffix : {"", ".view"}) {
      const std::string path = name + suffix;
      SCOPED_TRACE(path);
      auto wrong = call("PATCH", path, "");
      EXPECT_EQ(wrong.status, 405);
      auto refused = outcomeOf(call("POST", path, "", true));
      EXPECT_EQ(refused.code, 10);
      EXPECT_EQ(refused.message, kMsgMissingUser);
      auto answered = outcomeOf(call("POST", path, ""));
      EXPECT_NE(answered.message, kMsgMethodNotImplemented);
    }
  EXPECT_EQ(call("PATCH", "getOpenSubsonicExtensions", "", true).status, 405);
}

} // namespace
} // namespace tamberlo::subsonic::testing
