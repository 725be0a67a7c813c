// The caller's own state through the native API: stars, ratings, plays, now
// playing, album lists, playlists and the play queue, each user apart.
#include "testing.h"

#include "userstate/now_playing.h"

namespace tamberlo::api::testing {
namespace {

using nlohmann::json;

class UserStateTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure())
      return;
    other_ = createUser("other", "other-password");
    otherToken_ = startSession(other_);
    abba_ = artist("ABBA");
    zappa_ = artist("Zappa");
    arrival_ = album("Arrival", abba_, ymd(1976, 10, 11));
    waterloo_ = album("Waterloo", abba_, ymd(1974, 3, 4));
    hot_ = album("Hot Rats", zappa_); // undated
    dancing_ = track("Dancing Queen", arrival_, abba_, 1, 1, 230000);
    money_ = track("Money, Money, Money", arrival_, abba_, 2, 1, 185000);
    peaches_ = track("Peaches en Regalia", hot_, zappa_, 1, 1, 218000);
  }

  // A request of the signed-in user "reader" (or of token) with a client name.
  http::Response as(const std::string &token, std::string method, std::string target,
                    std::string body = {}, std::string agent = "Player/1.0") {
    return serve(std::move(method), std::move(target),
                 {{"Authorization", "Bearer " + token}, {"User-Agent", agent}}, std::move(body));
  }
  http::Response mine(std::string method, std::string target, std::string body = {}) {
    return as(token_, std::move(method), std::move(target), std::move(body));
  }
  json getJSON(const std::string &token, const std::string &target) {
    auto res = as(token, "GET", target);
    EXPECT_EQ(res.status, 200) << target << " " << res.body;
    return parse(res);
  }

  static Timestamp now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  }

  static std::vector<std::string> ids(const json &list) {
    std::vector<std::string> out;
    for (const auto &item : list)
      out.push_back(item["id"]);
    return out;
  }

  store::User other_;
  std::string otherToken_;
  store::Artist abba_, zappa_;
  store::Album arrival_, waterloo_, hot_;
  store::Track dancing_, money_, peaches_;
};

TEST_F(UserStateTest, StarsArePerUser) {
  const std::string track = "/api/tracks/" + dancing_.ID.toString();
  const std::string album = "/api/albums/" + arrival_.ID.toString();
  const std::string artist = "/api/artists/" + abba_.ID.toString();
  for (const auto &base : {track, album, artist})
    EXPECT_EQ(mine("PUT", base + "/star").status, 204) << base;
  // Starring twice is no error.
  EXPECT_EQ(mine("PUT", track + "/star").status, 204);

  auto starred = getJSON(token_, "/api/me/starred");
  EXPECT_EQ(ids(starred["artists"]), std::vector<std::string>{abba_.ID.toString()});
  EXPECT_EQ(ids(starred["albums"]), std::vector<std::string>{arrival_.ID.toString()});
  EXPECT_EQ(ids(starred["tracks"]), std::vector<std::string>{dancing_.ID.toString()});
  EXPECT_EQ(starred["tracks"][0]["starred"], true);
  EXPECT_EQ(getJSON(otherToken_, "/api/me/starred"),
            json::parse(R"({"artists":[],"albums":[],"tracks":[]})"));

  for (const auto &base : {track, album, artist}) {
    EXPECT_EQ(getJSON(token_, base)["starred"], true) << base;
    EXPECT_EQ(getJSON(otherToken_, base)["starred"], false) << base;
  }

  EXPECT_EQ(mine("DELETE", track + "/star").status, 204);
  EXPECT_EQ(mine("DELETE", track + "/star").status, 204);
  EXPECT_EQ(getJSON(token_, track)["starred"], false);
  EXPECT_EQ(getJSON(token_, album)["starred"], true);
}

// An identifier of nothing, or of another kind, is not found; one that does
// not parse is a bad request. Nothing is written.
TEST_F(UserStateTest, StarAndRateNeedAnItemOfTheKind) {
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/tracks/" + arrival_.ID.toString(), 404, "track not found"},
      {"/api/albums/" + dancing_.ID.toString(), 404, "album not found"},
      {"/api/artists/" + arrival_.ID.toString(), 404, "artist not found"},
      {"/api/tracks/" + unknown, 404, "track not found"},
      {"/api/albums/" + unknown, 404, "album not found"},
      {"/api/artists/" + unknown, 404, "artist not found"},
      {"/api/tracks/nope", 400, "invalid track id"},
      {"/api/albums/nope", 400, "invalid album id"},
      {"/api/artists/nope", 400, "invalid artist id"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string code = c.status == 404 ? "not_found" : "bad_request";
    expectError(mine("PUT", c.path + "/star"), c.status, code, c.message);
    expectError(mine("DELETE", c.path + "/star"), c.status, code, c.message);
    expectError(mine("PUT", c.path + "/rating", R"({"rating":3})"), c.status, code, c.message);
  }
  EXPECT_EQ(getJSON(token_, "/api/me/starred"),
            json::parse(R"({"artists":[],"albums":[],"tracks":[]})"));
  EXPECT_EQ(getJSON(token_, "/api/albums/" + arrival_.ID.toString())["rating"], 0);
  EXPECT_TRUE(logs().empty());
}

TEST_F(UserStateTest, Ratings) {
  const std::string album = "/api/albums/" + arrival_.ID.toString();
  struct Case {
    std::string body;
    int status;     // 204 or 400
    int wantRating; // after the request
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"rating":4})", 204, 4, ""},
      {R"({"RATING":5})", 204, 5, ""},
      {R"({"rating":0})", 204, 0, ""},
      {R"({"rating":3})", 204, 3, ""},
      {R"({"rating":6})", 400, 3, "rating must be 0 to 5"},
      {R"({"rating":-1})", 400, 3, "rating must be 0 to 5"},
      {R"({"rating":99999999999999999999})", 400, 3, "invalid JSON body"},
      {R"({"rating":2.5})", 400, 3, "invalid JSON body"},
      {R"({"rating":2e0})", 400, 3, "invalid JSON body"},
      {R"({"rating":"2"})", 400, 3, "invalid JSON body"},
      {R"({"rating":true})", 400, 3, "invalid JSON body"},
      {R"({"rating":null})", 400, 3, "rating must be 0 to 5"},
      {R"({})", 400, 3, "rating must be 0 to 5"},
      {"", 400, 3, "invalid JSON body"},
      {"[3]", 400, 3, "invalid JSON body"},
      {R"({"rating":)", 400, 3, "invalid JSON body"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    auto res = mine("PUT", album + "/rating", c.body);
    if (c.status == 204)
      EXPECT_EQ(res.status, 204) << res.body;
    else
      expectError(res, 400, "bad_request", c.message);
    EXPECT_EQ(getJSON(token_, album)["rating"], c.wantRating);
  }
  EXPECT_EQ(getJSON(otherToken_, album)["rating"], 0);
  EXPECT_EQ(
      mine("PUT", "/api/tracks/" + money_.ID.toString() + "/rating", R"({"rating":2})").status,
      204);
  EXPECT_EQ(
      mine("PUT", "/api/artists/" + zappa_.ID.toString() + "/rating", R"({"rating":1})").status,
      204);
  EXPECT_EQ(getJSON(token_, "/api/tracks/" + money_.ID.toString())["rating"], 2);
  EXPECT_EQ(getJSON(token_, "/api/artists/" + zappa_.ID.toString())["rating"], 1);
}

TEST_F(UserStateTest, Plays) {
  const std::string plays = "/api/tracks/" + dancing_.ID.toString() + "/plays";
  EXPECT_EQ(mine("POST", plays, R"({"played_at":"2024-05-01T12:34:56.5+02:00"})").status, 204);
  auto track = getJSON(token_, "/api/tracks/" + dancing_.ID.toString());
  EXPECT_EQ(track["play_count"], 1);
  EXPECT_EQ(track["last_played_at"], "2024-05-01T10:34:56Z");
  // An album's plays are its tracks'.
  auto album = getJSON(token_, "/api/albums/" + arrival_.ID.toString());
  EXPECT_EQ(album["play_count"], 1);
  EXPECT_EQ(album["last_played_at"], "2024-05-01T10:34:56Z");
  EXPECT_EQ(album["tracks"][0]["play_count"], 1);
  EXPECT_FALSE(album["tracks"][1].contains("last_played_at"));

  // No body, or one without a time: now.
  EXPECT_EQ(mine("POST", plays).status, 204);
  EXPECT_EQ(mine("POST", plays, "{}").status, 204);
  track = getJSON(token_, "/api/tracks/" + dancing_.ID.toString());
  EXPECT_EQ(track["play_count"], 3);
  EXPECT_GT(track["last_played_at"].get<std::string>(), "2025");

  auto others = getJSON(otherToken_, "/api/tracks/" + dancing_.ID.toString());
  EXPECT_EQ(others["play_count"], 0);
  EXPECT_FALSE(others.contains("last_played_at"));

  for (std::string body :
       {R"({"played_at":"yesterday"})", R"({"played_at":"2024-02-30T00:00:00Z"})",
        R"({"played_at":"2024-05-01T12:34:56"})", R"({"played_at":"2024-05-01 12:34:56Z"})"}) {
    SCOPED_TRACE(body);
    expectError(mine("POST", plays, body), 400, "bad_request",
                "played_at must be an RFC 3339 time");
  }
  for (std::string body : {R"({"played_at":5})", "[", "null x"}) {
    SCOPED_TRACE(body);
    if (body == "null x") // only the first value counts, as everywhere in this API
      EXPECT_EQ(mine("POST", plays, body).status, 204);
    else
      expectError(mine("POST", plays, body), 400, "bad_request", "invalid JSON body");
  }
  expectError(mine("POST", "/api/tracks/" + arrival_.ID.toString() + "/plays"), 404, "not_found",
              "track not found");
  expectError(mine("POST", "/api/tracks/x/plays"), 400, "bad_request", "invalid track id");
}

// Without the permission plays and notices are acknowledged and dropped,
// even of a track that is not there.
TEST_F(UserStateTest, WithoutScrobblePermissionNothingIsRecorded) {
  exec("UPDATE users SET can_scrobble = false WHERE username = 'other'");
  EXPECT_EQ(as(otherToken_, "POST", "/api/tracks/" + dancing_.ID.toString() + "/plays").status,
            204);
  EXPECT_EQ(as(otherToken_, "POST", "/api/tracks/" + arrival_.ID.toString() + "/plays").status,
            204);
  EXPECT_EQ(as(otherToken_, "POST", "/api/now-playing",
               R"({"track_id":")" + dancing_.ID.toString() + "\"}")
                .status,
            204);
  EXPECT_EQ(getJSON(otherToken_, "/api/tracks/" + dancing_.ID.toString())["play_count"], 0);
  auto notices = userstate::nowPlaying({}, pool(), now());
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty());
}

TEST_F(UserStateTest, NowPlaying) {
  const std::string body = R"({"track_id":")" + dancing_.ID.toString() + "\"}";
  // The client's name is its User-Agent, trimmed and cut to 200 bytes of UTF-8.
  const std::string longName = "  " + std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(as(token_, "POST", "/api/now-playing", body, longName).status, 204);
  auto notices = userstate::nowPlaying({}, pool(), now());
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].UserID, reader_.ID);
  EXPECT_EQ((*notices)[0].TrackID, dancing_.ID);
  EXPECT_EQ((*notices)[0].Player, std::string(199, 'a'));

  expectError(mine("POST", "/api/now-playing", R"({"track_id":")" + arrival_.ID.toString() + "\"}"),
              404, "not_found", "track not found");
  expectError(mine("POST", "/api/now-playing", R"({"track_id":"x"})"), 400, "bad_request",
              "invalid track id");
  expectError(mine("POST", "/api/now-playing", "{}"), 400, "bad_request", "track_id required");
  expectError(mine("POST", "/api/now-playing", ""), 400, "bad_request", "invalid JSON body");
}

TEST_F(UserStateTest, AlbumLists) {
  // The reader starred and rated Waterloo, played Arrival twice and Hot Rats
  // once, the latter last.
  ASSERT_EQ(mine("PUT", "/api/albums/" + waterloo_.ID.toString() + "/star").status, 204);
  ASSERT_EQ(
      mine("PUT", "/api/albums/" + waterloo_.ID.toString() + "/rating", R"({"rating":4})").status,
      204);
  ASSERT_EQ(mine("PUT", "/api/albums/" + hot_.ID.toString() + "/rating", R"({"rating":2})").status,
            204);
  for (const auto &[t, at] :
       {std::pair{dancing_, "2024-01-01T00:00:00Z"}, std::pair{money_, "2024-01-02T00:00:00Z"},
        std::pair{peaches_, "2024-01-03T00:00:00Z"}})
    ASSERT_EQ(mine("POST", "/api/tracks/" + t.ID.toString() + "/plays",
                   std::string(R"({"played_at":")") + at + "\"}")
                  .status,
              204);
  exec("UPDATE albums SET created_at = CASE title WHEN 'Arrival' THEN '2020-01-02'::timestamptz "
       "WHEN 'Waterloo' THEN '2020-01-03' ELSE '2020-01-01' END");

  const std::string a = arrival_.ID.toString(), w = waterloo_.ID.toString(), h = hot_.ID.toString();
  struct Case {
    std::string list;
    std::vector<std::string> mine; // the reader's page
    std::int64_t total;
    std::int64_t othersTotal; // another user's total of the same list
  };
  const std::vector<Case> cases = {
      {"recently_added", {w, a, h}, 3, 3},
      {"by_name", {a, h, w}, 3, 3},
      {"by_artist", {a, w, h}, 3, 3},
      {"by_year", {w, a}, 2, 2}, // oldest first; undated left out
      {"starred", {w}, 1, 0},
      {"top_rated", {w, h}, 2, 0},
      {"most_played", {a, h}, 2, 0},
      {"recently_played", {h, a}, 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    auto page = getJSON(token_, "/api/albums?list=" + c.list);
    EXPECT_EQ(ids(page["items"]), c.mine);
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["limit"], 50);
    EXPECT_EQ(page["offset"], 0);
    auto others = getJSON(otherToken_, "/api/albums?list=" + c.list);
    EXPECT_EQ(others["total"], c.othersTotal);
    EXPECT_EQ(others["items"].size(), static_cast<std::size_t>(c.othersTotal));
  }
  auto paged = getJSON(token_, "/api/albums?list=by_name&limit=1&offset=1");
  EXPECT_EQ(ids(paged["items"]), std::vector<std::string>{h});
  EXPECT_EQ(paged["total"], 3);
  auto random = getJSON(token_, "/api/albums?list=random&limit=2");
  EXPECT_EQ(random["items"].size(), 2u);
  EXPECT_EQ(random["total"], 3);

  // The caller's state shows on the list: Waterloo is starred and rated,
  // Arrival played twice.
  auto added = getJSON(token_, "/api/albums?list=recently_added")["items"];
  EXPECT_EQ(added[0]["starred"], true);
  EXPECT_EQ(added[0]["rating"], 4);
  EXPECT_EQ(added[1]["play_count"], 2);
  EXPECT_EQ(added[1]["last_played_at"], "2024-01-02T00:00:00Z");
  EXPECT_EQ(getJSON(otherToken_, "/api/albums?list=recently_added")["items"][1]["play_count"], 0);

  const std::string listError = "list must be recently_added, recently_played, most_played, "
                                "starred, top_rated, random, by_name, by_artist or by_year";
  for (std::string query :
       {"", "list=", "list=newest", "list=BY_NAME", "list=by_name%20", "list=bogus&limit=x"}) {
    SCOPED_TRACE(query);
    expectError(mine("GET", "/api/albums?" + query), 400, "bad_request", listError);
  }
  expectError(mine("GET", "/api/albums?list=by_name&limit=x"), 400, "bad_request",
              "invalid limit or offset");
}

// Every answer with references shows the caller's state with one statement
// per kind, whatever the number of rows.
TEST_F(UserStateTest, StateOnEveryReference) {
  ASSERT_EQ(mine("PUT", "/api/artists/" + abba_.ID.toString() + "/star").status, 204);
  ASSERT_EQ(mine("PUT", "/api/albums/" + arrival_.ID.toString() + "/star").status, 204);
  ASSERT_EQ(
      mine("PUT", "/api/tracks/" + money_.ID.toString() + "/rating", R"({"rating":5})").status,
      204);
  auto artists = getJSON(token_, "/api/artists")["items"];
  EXPECT_EQ(artists[0]["starred"], true);
  EXPECT_EQ(artists[1]["starred"], false);
  auto artist = getJSON(token_, "/api/artists/" + abba_.ID.toString());
  EXPECT_EQ(artist["starred"], true);
  EXPECT_EQ(artist["albums"][0]["starred"], false); // Waterloo, 1974
  EXPECT_EQ(artist["albums"][1]["starred"], true);
  auto search = getJSON(token_, "/api/search?q=money");
  EXPECT_EQ(search["tracks"]["items"][0]["rating"], 5);
  // As a scan that found its cover records it.
  const store::AlbumCover cover{.ID = arrival_.ID, .HasCover = true};
  ASSERT_TRUE(q().albums.setCovers({}, std::span(&cover, 1)));
  auto album = getJSON(token_, "/api/albums/" + arrival_.ID.toString());
  EXPECT_EQ(album["tracks"][1]["rating"], 5);
  // The keys follow the record's own, in this order.
  std::vector<std::string> keys;
  for (const auto &[k, v] : album.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"album_artist_id", "album_artist_name", "artist_id",
                                            "artist_name", "cover_url", "duration_sec", "genres",
                                            "id", "is_compilation", "play_count", "rating",
                                            "starred", "title", "track_count", "tracks", "year"}));
  auto body = mine("GET", "/api/albums/" + arrival_.ID.toString()).body;
  EXPECT_LT(body.find("\"cover_url\""), body.find("\"starred\""));
  EXPECT_LT(body.find("\"starred\""), body.find("\"rating\""));
  EXPECT_LT(body.find("\"rating\""), body.find("\"play_count\""));
  EXPECT_LT(body.find("\"play_count\""), body.find("\"tracks\""));

  auto others = getJSON(otherToken_, "/api/search?q=a");
  for (const auto *kind : {"artists", "albums", "tracks"})
    for (const auto &item : others[kind]["items"]) {
      EXPECT_EQ(item["starred"], false);
      EXPECT_EQ(item["rating"], 0);
    }

  // One more statement per kind, not per row.
  auto count = [&](const std::string &target) {
    faulty_->resetCount();
    EXPECT_EQ(mine("GET", target).status, 200) << target;
    return faulty_->statements();
  };
  EXPECT_EQ(count("/api/albums?list=by_name&limit=1"), count("/api/albums?list=by_name"));
  EXPECT_EQ(count("/api/artists?limit=1"), count("/api/artists"));
}

TEST_F(UserStateTest, AnnotationFailureIsLogged) {
  for (const auto &[statement, target] :
       {std::pair{"ArtistAnnotationsOfUser", "/api/artists"},
        std::pair{"AlbumAnnotationsOfUser", "/api/albums?list=by_name"},
        std::pair{"TrackAnnotationsOfUser", "/api/me/queue"}}) {
    SCOPED_TRACE(statement);
    faulty_->clearFailures();
    faulty_->failStatement(statement);
    clearLogs();
    if (std::string(target) == "/api/me/queue") {
      ASSERT_EQ(mine("PUT", target, R"({"track_ids":[")" + dancing_.ID.toString() + "\"]}").status,
                204);
    }
    expectError(mine("GET", target), 500, "server_error", "lookup failed");
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].msg, "api: load annotations failed");
  }
}

TEST_F(UserStateTest, Playlists) {
  const std::string d = dancing_.ID.toString(), m = money_.ID.toString(),
                    p = peaches_.ID.toString();
  auto created = mine("POST", "/api/playlists",
                      R"({"name":"Mix","comment":"for the car","track_ids":[")" + d + R"(",")" + m +
                          R"(",")" + d + "\"]}");
  ASSERT_EQ(created.status, 201) << created.body;
  auto playlist = parse(created);
  const std::string id = playlist["id"];
  const std::string path = "/api/playlists/" + id;
  EXPECT_EQ(playlist["name"], "Mix");
  EXPECT_EQ(playlist["comment"], "for the car");
  EXPECT_EQ(playlist["public"], false);
  EXPECT_EQ(playlist["owner"], "reader");
  EXPECT_EQ(playlist["song_count"], 3);
  EXPECT_EQ(playlist["duration_sec"], 230 + 185 + 230);
  EXPECT_EQ(ids(playlist["tracks"]), (std::vector<std::string>{d, m, d}));
  std::vector<std::string> keys;
  for (const auto &[k, v] : playlist.items())
    keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"changed_at", "comment", "created_at", "duration_sec", "id",
                                      "name", "owner", "public", "song_count", "tracks"}));
  EXPECT_LT(created.body.find("\"changed_at\""), created.body.find("\"tracks\""));

  EXPECT_EQ(getJSON(token_, path), playlist);
  auto list = getJSON(token_, "/api/playlists")["playlists"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_FALSE(list[0].contains("tracks"));

  auto patched = mine("PATCH", path, R"({"name":"Road Mix","public":true})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(parse(patched)["name"], "Road Mix");
  EXPECT_EQ(parse(patched)["comment"], "for the car");
  EXPECT_EQ(parse(patched)["public"], true);

  auto appended = mine("POST", path + "/tracks", R"({"track_ids":[")" + p + "\"]}");
  ASSERT_EQ(appended.status, 200) << appended.body;
  EXPECT_EQ(ids(parse(appended)["tracks"]), (std::vector<std::string>{d, m, d, p}));
  auto replaced = mine("PUT", path + "/tracks", R"({"track_ids":[")" + m + "\"]}");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(ids(parse(replaced)["tracks"]), std::vector<std::string>{m});
  EXPECT_EQ(parse(replaced)["song_count"], 1);
  auto emptied = mine("PUT", path + "/tracks", R"({"track_ids":[]})");
  ASSERT_EQ(emptied.status, 200);
  EXPECT_EQ(parse(emptied)["tracks"], json::array());

  EXPECT_EQ(mine("DELETE", path).status, 204);
  expectError(mine("GET", path), 404, "not_found", "playlist not found");
  expectError(mine("DELETE", path), 404, "not_found", "playlist not found");
  EXPECT_EQ(getJSON(token_, "/api/playlists")["playlists"], json::array());
}

TEST_F(UserStateTest, PlaylistsOfOthers) {
  const std::string d = dancing_.ID.toString();
  auto makePlaylist = [&](const std::string &name, bool isPublic) {
    auto res = mine("POST", "/api/playlists",
                    R"({"name":")" + name + R"(","public":)" + (isPublic ? "true" : "false") +
                        R"(,"track_ids":[")" + d + "\"]}");
    EXPECT_EQ(res.status, 201) << res.body;
    return "/api/playlists/" + parse(res)["id"].get<std::string>();
  };
  const std::string priv = makePlaylist("Private", false);
  const std::string pub = makePlaylist("Public", true);
  ASSERT_EQ(mine("PUT", "/api/tracks/" + d + "/star").status, 204);

  auto visible = getJSON(otherToken_, "/api/playlists")["playlists"];
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0]["name"], "Public");
  // The other user sees the public playlist's tracks with their own state.
  auto shown = getJSON(otherToken_, pub);
  EXPECT_EQ(shown["tracks"][0]["starred"], false);
  EXPECT_EQ(getJSON(token_, pub)["tracks"][0]["starred"], true);

  const std::string body = R"({"track_ids":[")" + d + "\"]}";
  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", priv, "", 404},
      {"PATCH", priv, R"({"name":"Mine"})", 404},
      {"PUT", priv + "/tracks", body, 404},
      {"POST", priv + "/tracks", body, 404},
      {"DELETE", priv, "", 404},
      {"PATCH", pub, R"({"name":"Mine"})", 403},
      {"PUT", pub + "/tracks", body, 403},
      {"POST", pub + "/tracks", body, 403},
      {"DELETE", pub, "", 403},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    if (c.status == 404)
      expectError(as(otherToken_, c.method, c.path, c.body), 404, "not_found",
                  "playlist not found");
    else
      expectError(as(otherToken_, c.method, c.path, c.body), 403, "forbidden",
                  "playlist belongs to another user");
  }
  EXPECT_EQ(getJSON(token_, pub)["name"], "Public");
  EXPECT_EQ(getJSON(token_, pub)["song_count"], 1);
}

TEST_F(UserStateTest, PlaylistBadInput) {
  const std::string d = dancing_.ID.toString();
  auto res = mine("POST", "/api/playlists", R"({"name":"Mix"})");
  ASSERT_EQ(res.status, 201);
  const std::string path = "/api/playlists/" + parse(res)["id"].get<std::string>();
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const std::string hugeName = R"({"name":")" + std::string(10 << 20, 'x') + "\"}";
  const std::string longName = R"({"name":")" + std::string(1001, 'x') + "\"}";
  const std::string nameRule = "playlist name must be 1 to 1000 characters";
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/playlists", "{}", 400, "name required"},
      {"POST", "/api/playlists", R"({"name":""})", 400, nameRule},
      {"POST", "/api/playlists", longName, 400, nameRule},
      {"POST", "/api/playlists", hugeName, 400, "invalid JSON body"},
      {"POST", "/api/playlists", R"({"name":7})", 400, "invalid JSON body"},
      {"POST", "/api/playlists", R"({"name":"a","public":"yes"})", 400, "invalid JSON body"},
      {"POST", "/api/playlists", R"({"name":"a","track_ids":"x"})", 400, "invalid JSON body"},
      {"POST", "/api/playlists", R"({"name":"a","track_ids":[1]})", 400, "invalid JSON body"},
      {"POST", "/api/playlists", R"({"name":"a","track_ids":["x"]})", 400, "invalid track id"},
      {"POST", "/api/playlists", R"({"name":"a","track_ids":[")" + unknown + "\"]}", 404,
       "track not found"},
      {"POST", "/api/playlists", R"({"name":"a","track_ids":[")" + arrival_.ID.toString() + "\"]}",
       404, "track not found"},
      {"PATCH", path, longName, 400, nameRule},
      {"PATCH", path, hugeName, 400, "invalid JSON body"},
      {"PATCH", path, R"({"public":1})", 400, "invalid JSON body"},
      {"PUT", path + "/tracks", "{}", 400, "track_ids required"},
      {"PUT", path + "/tracks", R"({"track_ids":[")" + unknown + "\"]}", 404, "track not found"},
      {"POST", path + "/tracks", R"({"track_ids":["x"]})", 400, "invalid track id"},
      {"POST", path + "/tracks", R"({"track_ids":[")" + d + R"(",)", 400, "invalid JSON body"},
      {"GET", "/api/playlists/x", "", 400, "invalid playlist id"},
      {"PATCH", "/api/playlists/x", "{}", 400, "invalid playlist id"},
      {"DELETE", "/api/playlists/x", "", 400, "invalid playlist id"},
      {"GET", "/api/playlists/" + unknown, "", 404, "playlist not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    expectError(mine(c.method, c.path, c.body), c.status,
                c.status == 404 ? "not_found" : "bad_request", c.message);
  }
  // Nothing was created or changed by the refusals.
  auto list = getJSON(token_, "/api/playlists")["playlists"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Mix");
  EXPECT_EQ(list[0]["song_count"], 0);
  EXPECT_TRUE(logs().empty());
}

TEST_F(UserStateTest, Queue) {
  const std::string d = dancing_.ID.toString(), p = peaches_.ID.toString();
  const json empty =
      json::parse(R"({"tracks":[],"current_index":0,"position_ms":0,"changed_by":""})");
  EXPECT_EQ(getJSON(token_, "/api/me/queue"), empty);

  ASSERT_EQ(
      as(token_, "PUT", "/api/me/queue",
         R"({"track_ids":[")" + d + R"(",")" + p + R"("],"current_index":1,"position_ms":4200})",
         " Web Player ")
          .status,
      204);
  auto queue = getJSON(token_, "/api/me/queue");
  EXPECT_EQ(ids(queue["tracks"]), (std::vector<std::string>{d, p}));
  EXPECT_EQ(queue["current_index"], 1);
  EXPECT_EQ(queue["position_ms"], 4200);
  EXPECT_EQ(queue["changed_by"], "Web Player");
  EXPECT_TRUE(queue.contains("changed_at"));
  EXPECT_EQ(queue["tracks"][0]["starred"], false);
  EXPECT_EQ(getJSON(otherToken_, "/api/me/queue"), empty);

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string one = R"({"track_ids":[")" + d + "\"]";
  const std::vector<Case> cases = {
      {one + R"(,"current_index":1})", 400, "current index outside the queue"},
      {one + R"(,"current_index":-1})", 400, "current index outside the queue"},
      {one + R"(,"current_index":4294967296})", 400, "current index outside the queue"},
      {one + R"(,"position_ms":-1})", 400, "position must not be negative"},
      {one + R"(,"position_ms":1.5})", 400, "invalid JSON body"},
      {R"({"track_ids":["00000000-0000-4000-8000-000000000000"]})", 404, "track not found"},
      {R"({"track_ids":["x"]})", 400, "invalid track id"},
      {R"({"current_index":0})", 400, "track_ids required"},
      {"", 400, "invalid JSON body"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    expectError(mine("PUT", "/api/me/queue", c.body), c.status,
                c.status == 404 ? "not_found" : "bad_request", c.message);
  }
  EXPECT_EQ(getJSON(token_, "/api/me/queue")["current_index"], 1);

  // No tracks forget the queue.
  ASSERT_EQ(mine("PUT", "/api/me/queue", R"({"track_ids":[]})").status, 204);
  EXPECT_EQ(getJSON(token_, "/api/me/queue"), empty);
}

TEST_F(UserStateTest, EveryRouteNeedsASession) {
  const std::string t = "/api/tracks/" + dancing_.ID.toString();
  for (const auto &[method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", t + "/star"},
           {"DELETE", t + "/star"},
           {"PUT", t + "/rating"},
           {"POST", t + "/plays"},
           {"POST", "/api/now-playing"},
           {"GET", "/api/me/starred"},
           {"GET", "/api/albums?list=by_name"},
           {"GET", "/api/playlists"},
           {"POST", "/api/playlists"},
           {"DELETE", "/api/playlists/" + dancing_.ID.toString()},
           {"GET", "/api/me/queue"},
           {"PUT", "/api/me/queue"},
       }) {
    SCOPED_TRACE(method + " " + target);
    expectPlain(serve(method, target), 401, "unauthenticated\n");
  }
}

} // namespace
} // namespace tamberlo::api::testing
