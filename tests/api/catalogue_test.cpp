// The artist list and the artist, album and track answers, over a small
// catalogue filled through the upsert queries.
#include "testing.h"

#include "support/seed.h"

#include <map>

namespace tamberlo::api::testing {
namespace {

class CatalogueTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure())
      return;
    zeta_ = artist("Zeta & <Co>", "zeta");
    alpha_ = artist("Alpha", "alpha");
    mid_ = artist("Mid", "mid");
    guest_ = artist("Guest", "guest");
    later_ = album("Later", zeta_, ymd(2001, 5, 1));
    undated_ = album("Undated", zeta_);
    earlier_ = album("Earlier <1>", zeta_, ymd(1999, 1, 1));
    alphaAlbum_ = album("Alpha Album", alpha_, ymd(2010, 1, 1));
    // Stored in an order unlike the album's: disc, then number, missing last.
    t3_ = track("t3", earlier_, zeta_, std::nullopt, std::nullopt, 0);
    t2_ = track("t2", earlier_, zeta_, 2, 1, 1400);
    t1_ = track("t1 & co", earlier_, guest_, 1, 1, 1400);
    t0_ = track("t0", earlier_, zeta_, 0, 0, 0);
    solo_ = track("solo", later_, zeta_, 7, std::nullopt, 1500);
    track("alpha song", alphaAlbum_, alpha_, 1, 1, 1499);
    exec("UPDATE artists SET created_at = CASE name WHEN 'Alpha' THEN '2020-01-04'::timestamptz "
         "WHEN 'Mid' THEN '2020-01-03' WHEN 'Guest' THEN '2020-01-02' ELSE '2020-01-01' END");
  }

  static std::vector<std::string> names(const nlohmann::json &page) {
    std::vector<std::string> out;
    for (const auto &item : page["items"])
      out.push_back(item.value("name", item.value("title", std::string())));
    return out;
  }

  store::Artist zeta_, alpha_, mid_, guest_;
  store::Album later_, undated_, earlier_, alphaAlbum_;
  store::Track t0_, t1_, t2_, t3_, solo_;
};

TEST_F(CatalogueTest, ArtistList) {
  auto res = get("/api/artists");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  auto ref = [](const store::Artist &a, std::string name, int albums) {
    return "{\"id\":\"" + a.ID.toString() + "\",\"name\":\"" + name +
           "\",\"album_count\":" + std::to_string(albums) + ",\"starred\":false,\"rating\":0}";
  };
  // Guest, only on a track, and Mid, on nothing, are not listed.
  EXPECT_EQ(res.body, "{\"items\":[" + ref(alpha_, "Alpha", 1) + "," +
                          ref(zeta_, "Zeta \\u0026 \\u003cCo\\u003e", 3) +
                          "],\"total\":2,\"limit\":50,\"offset\":0}\n");
  auto newest = parse(get("/api/artists?sort=newest"));
  EXPECT_EQ(names(newest), (std::vector<std::string>{"Alpha", "Zeta & <Co>"}));
  EXPECT_EQ(newest["total"], 2);
}

TEST_F(CatalogueTest, ArtistListPaging) {
  // Listed once they have an album each.
  album("Mid Album", mid_);
  album("Guest Album", guest_);
  struct Case {
    std::string query;
    std::vector<std::string> names;
    int limit;
    int offset;
  };
  const std::vector<Case> cases = {
      {"limit=2", {"Alpha", "Guest"}, 2, 0},
      {"limit=2&offset=2", {"Mid", "Zeta & <Co>"}, 2, 2},
      {"offset=3", {"Zeta & <Co>"}, 50, 3},
      {"offset=4", {}, 50, 4},
      {"offset=99", {}, 50, 99},
      {"offset=2147483648", {}, 50, 2147483647},
      {"limit=0", {"Alpha"}, 1, 0},
      {"limit=-5", {"Alpha"}, 1, 0},
      {"limit=500", {"Alpha", "Guest", "Mid", "Zeta & <Co>"}, 200, 0},
      {"limit=%207%20", {"Alpha", "Guest", "Mid", "Zeta & <Co>"}, 7, 0},
      {"limit=%2B1", {"Alpha"}, 1, 0},
      {"limit=1&limit=3", {"Alpha"}, 1, 0},
      {"limit=1&offset=-1", {"Alpha"}, 1, 0},
      {"limit=%zz&offset=%", {"Alpha", "Guest", "Mid", "Zeta & <Co>"}, 50, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get("/api/artists?" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    auto page = parse(res);
    EXPECT_EQ(names(page), c.names);
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_TRUE(page["items"].is_array());
  }
  for (std::string query : {"limit=abc", "limit=1.5", "offset=x", "limit=5&offset=1e3"}) {
    SCOPED_TRACE(query);
    expectError(get("/api/artists?" + query), 400, "bad_request", "invalid limit or offset");
  }
}

TEST_F(CatalogueTest, ArtistListSort) {
  album("Mid Album", mid_);
  album("Guest Album", guest_);
  const std::vector<std::string> alpha = {"Alpha", "Guest", "Mid", "Zeta & <Co>"};
  const std::vector<std::string> newest = {"Alpha", "Mid", "Guest", "Zeta & <Co>"};
  const std::string sortError = "sort must be alpha or newest";
  const std::string pagingError = "invalid limit or offset";
  struct Case {
    std::string query;
    std::vector<std::string> names; // empty: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", alpha, ""},
      {"sort=", alpha, ""},
      {"sort=alpha", alpha, ""},
      {"sort=newest", newest, ""},
      {"sort=alpha&sort=bogus", alpha, ""},
      {"sort=%zz&sort=newest", newest, ""},
      {"sort=Alpha", {}, sortError},
      {"sort=NEWEST", {}, sortError},
      {"sort=%20alpha", {}, sortError},
      {"sort=alpha+", {}, sortError},
      {"sort=bogus&sort=alpha", {}, sortError},
      {"sort=Alpha&limit=abc", {}, sortError},
      {"sort=random&offset=x", {}, sortError},
      {"sort=newest&limit=abc", {}, pagingError},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get("/api/artists?" + c.query);
    if (!c.error.empty()) {
      expectError(res, 400, "bad_request", c.error);
      continue;
    }
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(names(parse(res)), c.names);
  }
  // Equal creation times fall back to the identifier, descending.
  exec("UPDATE artists SET created_at = '2020-01-01'");
  auto ids = parse(get("/api/artists?sort=newest"))["items"];
  ASSERT_EQ(ids.size(), 4u);
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_GT(ids[i - 1]["id"].get<std::string>(), ids[i]["id"].get<std::string>());
}

// The test cluster collates by code point; the lists and their headings
// follow the names' collation, so the web player's A to Z lands on a
// letter's first artist.
TEST_F(CatalogueTest, ArtistIndexAndListsInAPersonsOrder) {
  const auto olof = artist("\u00D3l\u00F6f Arnalds"), oystein = artist("\u00D8ystein Sev\u00E5g"),
             tencc = artist("10cc"), zombies = artist("The Zombies", "Zombies"),
             abc = artist("\u00E1bc");
  album("\u00D8de", olof);
  album("Tide Tables", oystein);
  album("\u00C1g\u00E6tis byrjun", tencc);
  album("Odessey and Oracle", zombies);
  album("B-sides", abc);

  auto index = get("/api/artists/index");
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(index.body, R"({"letters":[{"letter":"#","offset":0,"count":1},)"
                        R"({"letter":"A","offset":1,"count":2},)"
                        R"({"letter":"O","offset":3,"count":2},)"
                        R"({"letter":"Z","offset":5,"count":2}]})"
                        "\n");
  const std::vector<std::string> listed = {
      "10cc",        "\u00E1bc",   "Alpha", "\u00D3l\u00F6f Arnalds", "\u00D8ystein Sev\u00E5g",
      "Zeta & <Co>", "The Zombies"};
  EXPECT_EQ(names(parse(get("/api/artists"))), listed);

  auto albums = [&](const std::string &list) {
    const auto page = parse(get("/api/albums?list=" + list));
    std::vector<std::string> out;
    for (const auto &item : page["items"])
      out.push_back(item["title"]);
    return out;
  };
  EXPECT_EQ(albums("by_name"),
            (std::vector<std::string>{"\u00C1g\u00E6tis byrjun", "Alpha Album", "B-sides",
                                      "Earlier <1>", "Later", "\u00D8de", "Odessey and Oracle",
                                      "Tide Tables", "Undated"}));
  // By artist as listed above, then by title.
  EXPECT_EQ(albums("by_artist"),
            (std::vector<std::string>{"\u00C1g\u00E6tis byrjun", "B-sides", "Alpha Album",
                                      "\u00D8de", "Tide Tables", "Earlier <1>", "Later", "Undated",
                                      "Odessey and Oracle"}));
}

TEST_F(CatalogueTest, Artist) {
  auto res = get("/api/artists/" + zeta_.ID.toString());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string z = zeta_.ID.toString();
  auto albumRef = [&](const store::Album &a, std::string title, std::string year, int tracks,
                      int seconds) {
    const std::string id = a.ID.toString();
    return "{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"artist_id\":\"" + z +
           "\",\"artist_name\":\"Zeta \\u0026 \\u003cCo\\u003e\"," + year +
           "\"track_count\":" + std::to_string(tracks) +
           ",\"duration_sec\":" + std::to_string(seconds) +
           ",\"starred\":false,\"rating\":0,\"play_count\":0,\"album_artist_id\":\"" + z +
           "\",\"album_artist_name\":\"Zeta \\u0026 "
           "\\u003cCo\\u003e\",\"genres\":[],\"is_compilation\":false}";
  };
  // Albums by release date, undated last; each sums its tracks' rounded
  // seconds as the album itself does (1 + 1 for Earlier).
  EXPECT_EQ(res.body, "{\"id\":\"" + z +
                          "\",\"name\":\"Zeta \\u0026 \\u003cCo\\u003e\",\"album_count\":3,"
                          "\"starred\":false,\"rating\":0,\"albums\":[" +
                          albumRef(earlier_, "Earlier \\u003c1\\u003e", "\"year\":1999,", 4, 2) +
                          "," + albumRef(later_, "Later", "\"year\":2001,", 1, 2) + "," +
                          albumRef(undated_, "Undated", "", 0, 0) + "]}\n");

  auto empty = get("/api/artists/" + mid_.ID.toString());
  EXPECT_EQ(empty.body, "{\"id\":\"" + mid_.ID.toString() +
                            "\",\"name\":\"Mid\",\"album_count\":0,\"starred\":false,"
                            "\"rating\":0,\"albums\":[]}\n");
}

TEST_F(CatalogueTest, Album) {
  auto res = get("/api/albums/" + earlier_.ID.toString());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string albumID = earlier_.ID.toString();
  const std::string zetaName = "Zeta \\u0026 \\u003cCo\\u003e";
  auto trackRef = [&](const store::Track &t, std::string title, const store::Artist &by,
                      std::string numbers, int seconds) {
    const std::string id = t.ID.toString();
    return "{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"album_id\":\"" + albumID +
           "\",\"album_title\":\"Earlier \\u003c1\\u003e\",\"artist_id\":\"" + by.ID.toString() +
           "\",\"artist_name\":\"" + (by.ID == guest_.ID ? std::string("Guest") : zetaName) +
           "\"," + numbers + "\"duration_sec\":" + std::to_string(seconds) +
           ",\"stream_url\":\"/api/tracks/" + id +
           "/stream\",\"starred\":false,\"rating\":0,\"play_count\":0,"
           "\"album_artist_name\":\"Zeta \\u0026 "
           "\\u003cCo\\u003e\",\"genres\":[],\"format\":\"flac\"}";
  };
  // Every track names its own artist, the guest's too; the duration sums
  // the rounded seconds (1 + 1, not the 3 that 2800 ms would give).
  EXPECT_EQ(res.body,
            "{\"id\":\"" + albumID + "\",\"title\":\"Earlier \\u003c1\\u003e\",\"artist_id\":\"" +
                zeta_.ID.toString() +
                "\",\"artist_name\":\"Zeta \\u0026 \\u003cCo\\u003e\",\"year\":1999,"
                "\"track_count\":4,\"duration_sec\":2,"
                "\"starred\":false,\"rating\":0,\"play_count\":0,\"album_artist_id\":\"" +
                zeta_.ID.toString() +
                "\",\"album_artist_name\":\"Zeta \\u0026 \\u003cCo\\u003e\","
                "\"genres\":[],\"is_compilation\":false,\"tracks\":[" +
                trackRef(t0_, "t0", zeta_, "", 0) + "," +
                trackRef(t1_, "t1 \\u0026 co", guest_, "\"track_number\":1,\"disc_number\":1,", 1) +
                "," + trackRef(t2_, "t2", zeta_, "\"track_number\":2,\"disc_number\":1,", 1) + "," +
                trackRef(t3_, "t3", zeta_, "", 0) + "]}\n");

  auto empty = parse(get("/api/albums/" + undated_.ID.toString()));
  EXPECT_FALSE(empty.contains("year"));
  EXPECT_EQ(empty["track_count"], 0);
  EXPECT_EQ(empty["duration_sec"], 0);
  EXPECT_EQ(empty["tracks"], nlohmann::json::array());

  auto later = parse(get("/api/albums/" + later_.ID.toString()));
  EXPECT_EQ(later["duration_sec"], 2);
  EXPECT_EQ(later["tracks"][0]["track_number"], 7);
  EXPECT_FALSE(later["tracks"][0].contains("disc_number"));
}

TEST_F(CatalogueTest, Track) {
  auto res = get("/api/tracks/" + t1_.ID.toString());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = t1_.ID.toString();
  // Here the artist is the track's own.
  EXPECT_EQ(res.body, "{\"id\":\"" + id + "\",\"title\":\"t1 \\u0026 co\",\"album_id\":\"" +
                          earlier_.ID.toString() +
                          "\",\"album_title\":\"Earlier \\u003c1\\u003e\",\"artist_id\":\"" +
                          guest_.ID.toString() +
                          "\",\"artist_name\":\"Guest\",\"track_number\":1,\"disc_number\":1,"
                          "\"duration_sec\":1,\"stream_url\":\"/api/tracks/" +
                          id +
                          "/stream\",\"starred\":false,\"rating\":0,\"play_count\":0,"
                          "\"album_artist_name\":\"Zeta \\u0026 \\u003cCo\\u003e\",\"genres\":[],"
                          "\"format\":\"flac\"}\n");
  auto bare = parse(get("/api/tracks/" + t0_.ID.toString()));
  EXPECT_FALSE(bare.contains("track_number"));
  EXPECT_FALSE(bare.contains("disc_number"));
}

// Every tag the scanner stores shows on albums and tracks; a track without
// any replay gain has no replay_gain object, one with some shows only those.
TEST_F(CatalogueTest, EveryTagField) {
  const auto rich = testdb::seedAlbum(pool(), {.Title = "Rich",
                                               .SortTitle = "rich",
                                               .ArtistID = alpha_.ID,
                                               .ReleaseDate = ymd(2003, 4, 5),
                                               .ArtistDisplay = "Alpha & Guest",
                                               .Compilation = true,
                                               .ArtistIDs = {alpha_.ID, guest_.ID}});
  // As a scan that found its cover records it.
  const store::AlbumCover cover{.ID = rich.ID, .SidecarPath = "/music/cover.jpg", .HasCover = true};
  ASSERT_TRUE(q().albums.setCovers({}, std::span(&cover, 1)));
  const auto full = testdb::seedTrack(pool(), {.Title = "full",
                                               .AlbumID = rich.ID,
                                               .ArtistID = guest_.ID,
                                               .TrackNumber = 1,
                                               .DiscNumber = 2,
                                               .DurationMs = 2000,
                                               .FilePath = "/music/full.FLAC",
                                               .FileSize = 4321,
                                               .FileFormat = "FLAC",
                                               .Bitrate = 901,
                                               .DiscTotal = 3,
                                               .ReplayGainTrackGain = -6.5,
                                               .ReplayGainAlbumGain = 0.0,
                                               .ReplayGainAlbumPeak = 0.75,
                                               .Genres = {"Rock", "Jazz"}});
  const auto bare = testdb::seedTrack(pool(), {.Title = "bare",
                                               .AlbumID = rich.ID,
                                               .ArtistID = alpha_.ID,
                                               .DurationMs = 1000,
                                               .FilePath = "/music/bare.mp3",
                                               .FileSize = 10,
                                               .FileFormat = "mp3"});
  const std::string albumID = rich.ID.toString();
  const std::string alphaID = alpha_.ID.toString();
  const std::string guestID = guest_.ID.toString();
  const std::string albumKeys =
      "{\"id\":\"" + albumID + "\",\"title\":\"Rich\",\"artist_id\":\"" + alphaID +
      "\",\"artist_name\":\"Alpha\",\"year\":2003,\"track_count\":2,\"duration_sec\":3,"
      "\"cover_url\":\"/api/albums/" +
      albumID + "/cover\",\"starred\":false,\"rating\":0,\"play_count\":0,\"album_artist_id\":\"" +
      alphaID +
      "\",\"album_artist_name\":\"Alpha \\u0026 Guest\",\"genres\":[\"Jazz\",\"Rock\"],"
      "\"is_compilation\":true";
  const std::string fullTrack =
      "{\"id\":\"" + full.ID.toString() + "\",\"title\":\"full\",\"album_id\":\"" + albumID +
      "\",\"album_title\":\"Rich\",\"artist_id\":\"" + guestID +
      "\",\"artist_name\":\"Guest\",\"track_number\":1,\"disc_number\":2,\"duration_sec\":2,"
      "\"stream_url\":\"/api/tracks/" +
      full.ID.toString() +
      "/stream\",\"starred\":false,\"rating\":0,\"play_count\":0,"
      "\"album_artist_name\":\"Alpha \\u0026 Guest\",\"disc_total\":3,"
      "\"genres\":[\"Rock\",\"Jazz\"],\"bit_rate\":901,\"format\":\"flac\","
      "\"replay_gain\":{\"track_gain\":-6.5,\"album_gain\":0,\"album_peak\":0.75},"
      "\"cover_url\":\"/api/albums/" +
      albumID + "/cover\"}";
  const std::string bareTrack =
      "{\"id\":\"" + bare.ID.toString() + "\",\"title\":\"bare\",\"album_id\":\"" + albumID +
      "\",\"album_title\":\"Rich\",\"artist_id\":\"" + alphaID +
      "\",\"artist_name\":\"Alpha\",\"duration_sec\":1,\"stream_url\":\"/api/tracks/" +
      bare.ID.toString() +
      "/stream\",\"starred\":false,\"rating\":0,\"play_count\":0,"
      "\"album_artist_name\":\"Alpha \\u0026 Guest\",\"genres\":[],\"format\":\"mp3\","
      "\"cover_url\":\"/api/albums/" +
      albumID + "/cover\"}";

  auto track = get("/api/tracks/" + full.ID.toString());
  ASSERT_EQ(track.status, 200) << track.body;
  EXPECT_EQ(track.body, fullTrack + "\n");
  // Tracks in the album are the tracks as they are alone, their own
  // artist's name included.
  auto album = get("/api/albums/" + albumID);
  ASSERT_EQ(album.status, 200) << album.body;
  // Numbered discs first, the unnumbered track last.
  EXPECT_EQ(album.body, albumKeys + ",\"tracks\":[" + fullTrack + "," + bareTrack + "]}\n");
  // Album lists carry the new keys too.
  auto page = parse(get("/api/artists/" + alphaID));
  bool seen = false;
  for (const auto &a : page["albums"])
    if (a["id"] == albumID) {
      seen = true;
      EXPECT_EQ(a["album_artist_name"], "Alpha & Guest");
      EXPECT_EQ(a["genres"], nlohmann::json::array({"Jazz", "Rock"}));
      EXPECT_EQ(a["is_compilation"], true);
    }
  EXPECT_TRUE(seen);
}

// A compilation: every track record names the track's own artist as
// tagged (its first linked artist as artist_id) wherever it is answered;
// the album keeps its album artist.
TEST_F(CatalogueTest, TracksNameTheirOwnArtistEverywhere) {
  const auto various = artist("Various Artists", "various artists");
  const auto lead = artist("Lead Singer", "lead singer");
  const auto side = artist("Side Kick", "side kick");
  const auto band = artist("Other Band", "other band");
  const auto hits = testdb::seedAlbum(pool(), {.Title = "Hits",
                                               .SortTitle = "hits",
                                               .ArtistID = various.ID,
                                               .ArtistDisplay = "Various Artists",
                                               .Compilation = true});
  const auto duet = testdb::seedTrack(pool(), {.Title = "Duet",
                                               .AlbumID = hits.ID,
                                               .ArtistID = lead.ID,
                                               .TrackNumber = 1,
                                               .DurationMs = 1000,
                                               .FilePath = "/hits/duet.mp3",
                                               .FileSize = 10,
                                               .FileFormat = "mp3",
                                               .ArtistDisplay = "Lead Singer feat. Side Kick",
                                               .ArtistIDs = {lead.ID, side.ID}});
  const auto solo = testdb::seedTrack(pool(), {.Title = "Solo",
                                               .AlbumID = hits.ID,
                                               .ArtistID = band.ID,
                                               .TrackNumber = 2,
                                               .DurationMs = 1000,
                                               .FilePath = "/hits/solo.mp3",
                                               .FileSize = 10,
                                               .FileFormat = "mp3"});
  const std::string ids = "[\"" + duet.ID.toString() + "\",\"" + solo.ID.toString() + "\"]";
  for (const auto &t : {duet, solo})
    ASSERT_EQ(serveAs(token_, "PUT", "/api/tracks/" + t.ID.toString() + "/star").status, 204);
  ASSERT_EQ(serveAs(token_, "PUT", "/api/me/queue", "{\"track_ids\":" + ids + "}").status, 204);
  auto created =
      serveAs(token_, "POST", "/api/playlists", "{\"name\":\"Mix\",\"track_ids\":" + ids + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string playlist = parse(created).value("id", "");

  struct Case {
    std::string target;
    std::vector<std::string> path; // to the track list; empty: the answer is one track
  };
  const std::vector<Case> cases = {
      {"/api/albums/" + hits.ID.toString(), {"tracks"}},
      {"/api/tracks/" + duet.ID.toString(), {}},
      {"/api/tracks/" + solo.ID.toString(), {}},
      {"/api/search?q=hits", {"tracks", "items"}},
      {"/api/me/starred", {"tracks"}},
      {"/api/me/queue", {"tracks"}},
      {"/api/playlists/" + playlist, {"tracks"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    ASSERT_EQ(res.status, 200) << res.body;
    auto got = parse(res);
    for (const auto &step : c.path)
      got = got[step];
    const auto tracks = c.path.empty() ? nlohmann::json::array({got}) : got;
    ASSERT_EQ(tracks.size(), c.path.empty() ? 1u : 2u);
    for (const auto &t : tracks) {
      const bool isDuet = t["id"] == duet.ID.toString();
      EXPECT_EQ(t["artist_name"], isDuet ? "Lead Singer feat. Side Kick" : "Other Band");
      EXPECT_EQ(t["artist_id"], (isDuet ? lead : band).ID.toString());
      EXPECT_EQ(t["album_artist_name"], "Various Artists");
    }
  }
  const auto album = parse(get("/api/albums/" + hits.ID.toString()));
  EXPECT_EQ(album["artist_name"], "Various Artists");
  EXPECT_EQ(album["artist_id"], various.ID.toString());
}

// Every album record of every list carries its track count and the sum of
// its tracks' rounded seconds.
TEST_F(CatalogueTest, AlbumListsCarryTheirDurations) {
  // {track_count, duration_sec}
  const std::map<std::string, std::pair<int, int>> expected = {
      {earlier_.ID.toString(), {4, 2}},
      {later_.ID.toString(), {1, 2}},
      {undated_.ID.toString(), {0, 0}},
      {alphaAlbum_.ID.toString(), {1, 1}},
  };
  for (const auto &[album, counts] : expected) {
    ASSERT_EQ(serveAs(token_, "PUT", "/api/albums/" + album + "/star").status, 204);
    ASSERT_EQ(serveAs(token_, "PUT", "/api/albums/" + album + "/rating", "{\"rating\":3}").status,
              204);
  }
  for (const auto &t : {t1_, solo_})
    ASSERT_EQ(serveAs(token_, "POST", "/api/tracks/" + t.ID.toString() + "/plays", "{}").status,
              204);
  struct Case {
    std::string target;
    std::vector<std::string> path;
    std::size_t albums;
  };
  std::vector<Case> cases = {
      {"/api/albums?list=recently_added", {"items"}, 4},
      {"/api/albums?list=random", {"items"}, 4},
      {"/api/albums?list=by_name", {"items"}, 4},
      {"/api/albums?list=by_artist", {"items"}, 4},
      {"/api/albums?list=by_year", {"items"}, 3},
      {"/api/albums?list=starred", {"items"}, 4},
      {"/api/albums?list=top_rated", {"items"}, 4},
      {"/api/albums?list=most_played", {"items"}, 2},
      {"/api/albums?list=recently_played", {"items"}, 2},
      {"/api/artists/" + zeta_.ID.toString(), {"albums"}, 3},
      {"/api/search?q=later", {"albums", "items"}, 1},
      {"/api/me/starred", {"albums"}, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    ASSERT_EQ(res.status, 200) << res.body;
    auto albums = parse(res);
    for (const auto &step : c.path)
      albums = albums[step];
    EXPECT_EQ(albums.size(), c.albums);
    for (const auto &a : albums) {
      const auto want = expected.at(a["id"]);
      EXPECT_EQ(a["track_count"], want.first) << a["title"];
      EXPECT_EQ(a["duration_sec"], want.second) << a["title"];
    }
  }
}

TEST_F(CatalogueTest, Identifiers) {
  struct Kind {
    std::string path;
    std::string word;
    Uuid id;
  };
  const std::vector<Kind> kinds = {
      {"/api/artists/", "artist", zeta_.ID},
      {"/api/albums/", "album", earlier_.ID},
      {"/api/tracks/", "track", t1_.ID},
  };
  auto upper = [](std::string s) {
    for (auto &c : s)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.word);
    const std::string canonical = kind.id.toString();
    std::string bare = canonical;
    std::erase(bare, '-');
    std::string otherSeparators = canonical;
    for (auto pos : {8, 13, 18, 23})
      otherSeparators[static_cast<std::size_t>(pos)] = '_';
    for (const auto &form : {canonical, upper(canonical), bare, upper(bare), otherSeparators}) {
      SCOPED_TRACE(form);
      auto res = get(kind.path + form);
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(parse(res)["id"], canonical);
    }
    for (const std::string &bad :
         std::vector<std::string>{"abc", canonical.substr(1), bare + "0", "%20" + bare.substr(1),
                                  std::string("g") + bare.substr(1)}) {
      SCOPED_TRACE(bad);
      expectError(get(kind.path + bad), 400, "bad_request", "invalid " + kind.word + " id");
    }
    expectError(get(kind.path + "00000000-0000-0000-0000-000000000000"), 404, "not_found",
                kind.word + " not found");
  }
  EXPECT_TRUE(logs().empty());
}

// One statement for all album counts or track counts, however long the list.
TEST_F(CatalogueTest, StatementsDoNotGrowWithTheList) {
  auto count = [&](const std::string &target) {
    faulty_->resetCount();
    EXPECT_EQ(get(target).status, 200);
    return faulty_->statements();
  };
  EXPECT_EQ(count("/api/artists?limit=1"), count("/api/artists?limit=4"));
  EXPECT_EQ(count("/api/artists/" + alpha_.ID.toString()),
            count("/api/artists/" + zeta_.ID.toString()));
  EXPECT_EQ(count("/api/artists?limit=4"), 3 + 4); // the guard's three, then ours
}

TEST_F(CatalogueTest, Failures) {
  struct Case {
    std::string statement;
    std::string target;
    std::string message;
    std::string log;
  };
  const std::string artist = "/api/artists/" + zeta_.ID.toString();
  const std::string album = "/api/albums/" + earlier_.ID.toString();
  const std::string track = "/api/tracks/" + t1_.ID.toString();
  const std::vector<Case> cases = {
      {"ArtistsAlphabetical", "/api/artists", "lookup failed", "api: list artists failed"},
      {"ArtistsNewest", "/api/artists?sort=newest", "lookup failed", "api: list artists failed"},
      {"CountAlbumArtists", "/api/artists", "count failed", "api: count artists failed"},
      {"ArtistsWithAlbumCounts", "/api/artists/index", "lookup failed", "api: artist index failed"},
      {"CountAlbumsByArtists", "/api/artists", "lookup failed",
       "api: list albums for artist failed"},
      {"ArtistByID", artist, "lookup failed", "api: get artist failed"},
      {"AlbumsByArtist", artist, "lookup failed", "api: list albums by artist failed"},
      {"CountTracksByAlbums", artist, "lookup failed", "api: count tracks failed"},
      {"AlbumByID", album, "lookup failed", "api: get album failed"},
      {"ArtistByID", album, "lookup failed", "api: get album artist failed"},
      {"TracksByAlbum", album, "lookup failed", "api: list tracks failed"},
      {"TrackByID", track, "lookup failed", "api: get track failed"},
      {"AlbumByID", track, "lookup failed", "api: get track album failed"},
      {"ArtistByID", track, "lookup failed", "api: get track artist failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.statement + " " + c.target);
    faulty_->clearFailures();
    faulty_->failStatement(c.statement);
    clearLogs();
    expectError(get(c.target), 500, "server_error", c.message);
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, c.log);
    EXPECT_EQ(records[0].err, "injected failure");
  }
}

} // namespace
} // namespace tamberlo::api::testing
