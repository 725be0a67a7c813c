// Search over a small catalogue: the text, paging, matching and the three
// pages of the answer.
#include "testing.h"

namespace tamberlo::api::testing {
namespace {

class SearchTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure())
      return;
    beatles_ = artist("The Beatles", "beatles");
    happening_ = artist("BEAT HAPPENING", "beat happening");
    bjork_ = artist("Bj\xC3\xB6rk", "bjork");
    artist("Under_Score", "under_score");
    artist("50% Off", "50% off");
    abbey_ = album("Abbey Road", beatles_, ymd(1969, 9, 26));
    street_ = album("Beat Street <&>", happening_, std::nullopt, "Beat Street");
    homogenic_ = album("Homogenic", bjork_, ymd(1997, 9, 22));
    together_ = track("Come Together", abbey_, beatles_, 1, 1, 259000);
    beatIt_ = track("Beat It Again", street_, bjork_, 2, std::nullopt, 61500);
    track("Joga", homogenic_, bjork_, 2, 1, 305000);
  }

  static std::vector<std::string> names(const nlohmann::json &page) {
    std::vector<std::string> out;
    for (const auto &item : page["items"])
      out.push_back(item.value("name", item.value("title", std::string())));
    return out;
  }

  store::Artist beatles_, happening_, bjork_;
  store::Album abbey_, street_, homogenic_;
  store::Track together_, beatIt_;
};

TEST_F(SearchTest, TextIsRequiredBeforePaging) {
  for (std::string query : {"", "q=", "q=%20%09", "q=+", "q=%E3%80%80", "q=%zz", "limit=abc",
                            "q=&limit=abc", "q=%20&offset=x", "Q=beat"}) {
    SCOPED_TRACE(query);
    expectError(get("/api/search?" + query), 400, "bad_request", "q is required");
  }
  for (std::string query : {"q=beat&limit=abc", "q=beat&limit=1.5", "q=beat&offset=x"}) {
    SCOPED_TRACE(query);
    expectError(get("/api/search?" + query), 400, "bad_request", "invalid limit or offset");
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(SearchTest, Answer) {
  // The artist, its album and its artist's song on that album.
  auto res = get("/api/search?q=happening");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  auto artistRef = [](const store::Artist &a, std::string name, int albums) {
    return "{\"id\":\"" + a.ID.toString() + "\",\"name\":\"" + name +
           "\",\"album_count\":" + std::to_string(albums) + ",\"starred\":false,\"rating\":0}";
  };
  const std::string street = street_.ID.toString();
  const std::string beatIt = beatIt_.ID.toString();
  // Artists by sort name; the album carries its artist's name, its true track
  // count and duration; the track its album's title and its own artist.
  EXPECT_EQ(res.body,
            "{\"artists\":{\"items\":[" + artistRef(happening_, "BEAT HAPPENING", 1) +
                "],\"total\":1,\"limit\":50,\"offset\":0},"
                "\"albums\":{\"items\":[{\"id\":\"" +
                street + "\",\"title\":\"Beat Street \\u003c\\u0026\\u003e\",\"artist_id\":\"" +
                happening_.ID.toString() +
                "\",\"artist_name\":\"BEAT HAPPENING\",\"track_count\":1,\"duration_sec\":62,"
                "\"starred\":false,\"rating\":0,\"play_count\":0,\"album_artist_id\":\"" +
                happening_.ID.toString() +
                "\",\"album_artist_name\":\"BEAT HAPPENING\",\"genres\":[],"
                "\"is_compilation\":false}],\"total\":1,\"limit\":50,\"offset\":0},"
                "\"tracks\":{\"items\":[{\"id\":\"" +
                beatIt + "\",\"title\":\"Beat It Again\",\"album_id\":\"" + street +
                "\",\"album_title\":\"Beat Street \\u003c\\u0026\\u003e\",\"artist_id\":\"" +
                bjork_.ID.toString() +
                "\",\"artist_name\":\"Bj\xC3\xB6rk\",\"track_number\":2,\"duration_sec\":62,"
                "\"stream_url\":\"/api/tracks/" +
                beatIt +
                "/stream\",\"starred\":false,\"rating\":0,\"play_count\":0,"
                "\"album_artist_name\":\"BEAT HAPPENING\",\"genres\":[],\"format\":\"flac\"}],"
                "\"total\":1,\"limit\":50,\"offset\":0}}\n");
}

TEST_F(SearchTest, NothingFound) {
  auto res = get("/api/search?q=zzz&limit=10&offset=5");
  ASSERT_EQ(res.status, 200);
  const std::string empty = "{\"items\":[],\"total\":0,\"limit\":10,\"offset\":5}";
  EXPECT_EQ(res.body,
            "{\"artists\":" + empty + ",\"albums\":" + empty + ",\"tracks\":" + empty + "}\n");
}

TEST_F(SearchTest, Matching) {
  struct Case {
    std::string query;
    std::vector<std::string> artists, albums, tracks;
  };
  const std::vector<Case> cases = {
      // Names starting with the word first; then what an artist's or an
      // album's name brings.
      {"q=%20BEAT%09",
       {"BEAT HAPPENING", "The Beatles"},
       {"Beat Street <&>", "Abbey Road"},
       {"Beat It Again", "Come Together"}},
      {"q=happening", {"BEAT HAPPENING"}, {"Beat Street <&>"}, {"Beat It Again"}},
      {"q=ABBEY", {}, {"Abbey Road"}, {"Come Together"}},
      {"q=beatles+together", {}, {}, {"Come Together"}},
      {"q=bjork", {"Bj\xC3\xB6rk"}, {"Homogenic"}, {"Beat It Again", "Joga"}},
      {"q=joga", {}, {}, {"Joga"}},
      {"q=%25",
       {"50% Off", "BEAT HAPPENING", "The Beatles", "Bj\xC3\xB6rk", "Under_Score"},
       {"Abbey Road", "Beat Street <&>", "Homogenic"},
       {"Beat It Again", "Come Together", "Joga"}},
      // Pattern characters keep their meaning.
      {"q=B_at",
       {"BEAT HAPPENING", "The Beatles"},
       {"Beat Street <&>", "Abbey Road"},
       {"Beat It Again", "Come Together"}},
      {"q=r_s", {"Under_Score"}, {}, {}},
      {"q=0%25+O", {"50% Off"}, {}, {}},
      {"q=%25&limit=2&offset=2", {"The Beatles", "Bj\xC3\xB6rk"}, {"Homogenic"}, {"Joga"}},
      {"q=%25&limit=2&offset=10", {}, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get("/api/search?" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = parse(res);
    EXPECT_EQ(names(body["artists"]), c.artists);
    EXPECT_EQ(names(body["albums"]), c.albums);
    EXPECT_EQ(names(body["tracks"]), c.tracks);
  }
  auto all = parse(get("/api/search?q=%25&limit=1"));
  EXPECT_EQ(all["artists"]["total"], 5);
  EXPECT_EQ(all["albums"]["total"], 3);
  EXPECT_EQ(all["tracks"]["total"], 3);
  for (const auto *kind : {"artists", "albums", "tracks"}) {
    EXPECT_EQ(all[kind]["limit"], 1);
    EXPECT_EQ(all[kind]["offset"], 0);
    EXPECT_EQ(all[kind]["items"].size(), 1u);
  }
}

TEST_F(SearchTest, StatementsDoNotGrowWithThePage) {
  auto count = [&](const std::string &target) {
    faulty_->resetCount();
    EXPECT_EQ(get(target).status, 200);
    return faulty_->statements();
  };
  EXPECT_EQ(count("/api/search?q=%25&limit=1"), count("/api/search?q=%25&limit=200"));
  // With one annotation statement per kind, and the artist and genre lists
  // of albums (two) and tracks (three).
  EXPECT_EQ(count("/api/search?q=%25"), 3 + 14 + 5);
}

TEST_F(SearchTest, Failures) {
  struct Case {
    std::string statement;
    std::string query;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"MatchArtists", "beat", "api: search artists failed"},
      {"CountArtistsMatchingWords", "beat", "api: count artists matching failed"},
      {"CountAlbumsByArtists", "beat", "api: list albums for search artist failed"},
      {"MatchAlbums", "beat", "api: search albums failed"},
      {"CountAlbumsMatchingWords", "beat", "api: count albums matching failed"},
      {"ArtistsByIDs", "beat", "api: resolve artist names failed"},
      {"CountTracksByAlbums", "beat", "api: count tracks for album failed"},
      {"MatchTracks", "beat", "api: search tracks failed"},
      {"CountTracksMatchingWords", "beat", "api: count tracks matching failed"},
      {"AlbumsByIDs", "beat", "api: get album for track failed"},
      // No album matches, so the only artist lookup is the tracks' one.
      {"ArtistsByIDs", "joga", "api: get artist for track failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.statement + " " + c.query);
    faulty_->clearFailures();
    if (!c.statement.empty())
      faulty_->failStatement(c.statement);
    clearLogs();
    expectError(get("/api/search?q=" + c.query), 500, "server_error", "search failed");
    auto records = logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, c.log);
    EXPECT_FALSE(records[0].err.empty());
  }
}

} // namespace
} // namespace tamberlo::api::testing
