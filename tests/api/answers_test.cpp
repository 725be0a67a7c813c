// Writers, request readers and reference builders: no database.
#include "api/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tamberlo::api {
namespace {

TEST(Writers, ErrorBodyIsOneObjectAndALineFeed) {
  auto res = writeErr(404, "not_found", "album <a> & \"b\"");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(res.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"album \\u003ca\\u003e "
                      "\\u0026 \\\"b\\\"\"}}\n");
}

TEST(Writers, EmptyListsArePrintedAsArrays) {
  auto res = writeJSON(200, SearchResponse{});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"artists\":{\"items\":[],\"total\":0,\"limit\":0,\"offset\":0},"
                      "\"albums\":{\"items\":[],\"total\":0,\"limit\":0,\"offset\":0},"
                      "\"tracks\":{\"items\":[],\"total\":0,\"limit\":0,\"offset\":0}}\n");
}

TEST(Writers, Timestamps) {
  using namespace std::chrono;
  struct Case {
    Timestamp at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Timestamp{}, "1970-01-01T00:00:00Z"},
      // Fractions of a second are cut, not rounded.
      {sys_days{2024y / March / 9} + 17h + 5min + 59s + 999999us, "2024-03-09T17:05:59Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rfc3339(c.at), c.want);
}

TEST(Writers, AccountRecords) {
  using namespace std::chrono;
  const auto id = *Uuid::parse("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
  const Timestamp at = sys_days{2024y / March / 9} + 17h;
  store::User user{.ID = id,
                   .Username = "a<b",
                   .PasswordHash = "secret-hash",
                   .ApiTokenDigest = "secret-digest",
                   .IsAdmin = true,
                   .CreatedAt = at,
                   .SubsonicPassword = "sealed",
                   .CanStream = false,
                   .CanDownload = true,
                   .CanChangePassword = false,
                   .CanScrobble = true};
  const std::string record = "{\"id\":\"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\","
                             "\"username\":\"a\\u003cb\",\"is_admin\":true,"
                             "\"can_stream\":false,\"can_download\":true,"
                             "\"can_change_password\":false,\"can_scrobble\":true,"
                             "\"created_at\":\"2024-03-09T17:00:00Z\"}";
  EXPECT_EQ(writeJSON(200, userRecordFrom(user)).body, record + "\n");
  EXPECT_EQ(writeJSON(201, CreatedUser{userRecordFrom(user), "tok"}).body,
            "{\"user\":" + record + ",\"api_token\":\"tok\"}\n");
  EXPECT_EQ(writeJSON(200, SessionList{}).body, "{\"sessions\":[]}\n");
  EXPECT_EQ(writeJSON(200, SessionList{{{id, "ua", at, at + 1s, true}}}).body,
            "{\"sessions\":[{\"id\":\"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\",\"user_agent\":\"ua\","
            "\"created_at\":\"2024-03-09T17:00:00Z\",\"last_seen_at\":\"2024-03-09T17:00:01Z\","
            "\"current\":true}]}\n");
}

TEST(Paging, Table) {
  struct Case {
    std::string query;
    std::optional<Paging> want; // nullopt: errBadPaging
  };
  const std::vector<Case> cases = {
      {"", Paging{50, 0}},
      {"limit=0", Paging{1, 0}},
      {"limit=-5", Paging{1, 0}},
      {"limit=201", Paging{200, 0}},
      {"limit=200", Paging{200, 0}},
      {"limit=%207%20", Paging{7, 0}},
      {"limit=+7+", Paging{7, 0}},              // "+" is a space in a query
      {"limit=%E3%80%807%C2%A0", Paging{7, 0}}, // Unicode white space trimmed too
      {"limit=%2B5", Paging{5, 0}},
      {"limit=007", Paging{7, 0}},
      {"limit=", Paging{50, 0}},
      {"limit=%20%09", Paging{50, 0}},
      {"limit=7&limit=9", Paging{7, 0}},
      {"limit=%zz&limit=3", Paging{3, 0}}, // a malformed pair is dropped
      {"limit=%zz", Paging{50, 0}},
      {"limit=9223372036854775807", Paging{200, 0}},
      {"limit=-9223372036854775808", Paging{1, 0}},
      {"offset=-1", Paging{50, 0}},
      {"offset=10&limit=20", Paging{20, 10}},
      {"offset=2147483647", Paging{50, 2147483647}},
      {"offset=2147483648", Paging{50, 2147483647}},
      {"offset=9223372036854775807", Paging{50, 2147483647}},
      {"limit=abc", std::nullopt},
      {"limit=1.5", std::nullopt},
      {"limit=%2B", std::nullopt},
      {"limit=-", std::nullopt},
      {"limit=%2B-5", std::nullopt},
      {"limit=1_0", std::nullopt},
      {"limit=0x10", std::nullopt},
      {"limit=1e3", std::nullopt},
      {"limit=%EF%BC%91", std::nullopt}, // a full-width digit one
      {"limit=5%00", std::nullopt},
      {"limit=9223372036854775808", std::nullopt},
      {"limit=-9223372036854775809", std::nullopt},
      {"offset=x", std::nullopt},
      {"limit=5&offset=1.0", std::nullopt},
      {"limit=abc&offset=5", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parsePaging(http::parseQuery(c.query));
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid limit or offset");
      EXPECT_EQ(got.error().message(), errBadPaging().message());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Limit, c.want->Limit);
    EXPECT_EQ(got->Offset, c.want->Offset);
  }
}

TEST(Identifiers, ParseAndPrint) {
  const std::string canonical = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {canonical, true},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", true},
      {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", true},
      {"0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D", true},
      {"0a1b2c3dx4e5fx6a7bx8c9dx0e1f2a3b4c5d", true}, // separators are not examined
      {"abc", false},
      {"", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d0", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g", false},
      {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5", false},
      {"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5 ", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parseUUID(c.text);
    ASSERT_EQ(id.has_value(), c.parses);
    if (id) {
      EXPECT_EQ(uuidToString(*id), canonical);
    }
  }
  EXPECT_EQ(uuidToString(std::optional<Uuid>{}), "");
}

TEST(References, DurationRoundsHalvesUp) {
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
      {0, 0},
      {499, 0},
      {500, 1},
      {1400, 1},
      {1499, 1},
      {1500, 2},
      {61999, 62},
      {-400, 0},
      {-1500, -1},
      // 32-bit arithmetic wraps near the top of the range.
      {std::numeric_limits<std::int32_t>::max(), -2147483},
  };
  for (auto [ms, want] : cases)
    EXPECT_EQ(durationMsToSec(ms), want) << ms;
}

TEST(References, YearAndURLs) {
  EXPECT_EQ(yearFromDate(std::nullopt), 0);
  EXPECT_EQ(yearFromDate(Date{std::chrono::year(1999), std::chrono::March, std::chrono::day(2)}),
            1999);
  auto id = *parseUUID("0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D");
  EXPECT_EQ(coverURL(id), "/api/albums/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d/cover");
  EXPECT_EQ(streamURL(id), "/api/tracks/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d/stream");
}

TEST(References, OmittedKeys) {
  store::Album album;
  album.ID.bytes[15] = 1;
  album.ArtistID.bytes[15] = 2;
  album.Title = "A & B";
  json::Writer w;
  encode(w, albumRefFrom(album, "<x>", 3, 0));
  EXPECT_EQ(w.str(), "{\"id\":\"00000000-0000-0000-0000-000000000001\",\"title\":\"A \\u0026 B\","
                     "\"artist_id\":\"00000000-0000-0000-0000-000000000002\","
                     "\"artist_name\":\"\\u003cx\\u003e\",\"track_count\":3,\"duration_sec\":0,"
                     "\"starred\":false,\"rating\":0,\"play_count\":0,"
                     "\"album_artist_id\":\"00000000-0000-0000-0000-000000000002\","
                     "\"album_artist_name\":\"\\u003cx\\u003e\",\"genres\":[],"
                     "\"is_compilation\":false}");

  store::Track track;
  track.ID.bytes[15] = 3;
  track.AlbumID = album.ID;
  track.ArtistID = album.ArtistID;
  track.Title = "t";
  track.ArtistDisplay = "ar";
  track.DurationMs = 1500;
  for (auto number : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{0}}) {
    track.TrackNumber = track.DiscNumber = number;
    json::Writer tw;
    encode(tw, trackRefFrom(track, "al"));
    EXPECT_EQ(tw.str(), "{\"id\":\"00000000-0000-0000-0000-000000000003\",\"title\":\"t\","
                        "\"album_id\":\"00000000-0000-0000-0000-000000000001\",\"album_title\":"
                        "\"al\",\"artist_id\":\"00000000-0000-0000-0000-000000000002\","
                        "\"artist_name\":\"ar\",\"duration_sec\":2,\"stream_url\":\"/api/tracks/"
                        "00000000-0000-0000-0000-000000000003/stream\",\"starred\":false,"
                        "\"rating\":0,\"play_count\":0,\"album_artist_name\":\"\","
                        "\"genres\":[],\"format\":\"\"}");
  }
}

// A picture link goes only where the last scan found a picture: an album's
// cover, a track's (its album's), an artist's image.
TEST(References, PictureLinksOnlyWherePicturesExist) {
  store::Album album;
  album.ID.bytes[15] = 1;
  store::Track track;
  track.ID.bytes[15] = 3;
  track.AlbumID = album.ID;
  store::Artist artist;
  artist.ID.bytes[15] = 2;
  const std::string cover =
      "\"cover_url\":\"/api/albums/00000000-0000-0000-0000-000000000001/cover\"";
  const std::string image =
      "\"image_url\":\"/api/artists/00000000-0000-0000-0000-000000000002/image\"";
  for (const bool has : {false, true}) {
    SCOPED_TRACE(has);
    album.HasCover = has;
    artist.HasImage = has;
    catalogue::TrackLists lists;
    lists.HasCover = has;
    json::Writer a, t, r;
    encode(a, albumRefFrom(album, "x", 1, 0));
    encode(t, trackRefFrom(track, "al", lists));
    encode(r, artistRefFrom(artist, 1));
    EXPECT_EQ(a.str().find(cover) != std::string::npos, has) << a.str();
    EXPECT_EQ(t.str().find(cover) != std::string::npos, has) << t.str();
    EXPECT_EQ(r.str().find(image) != std::string::npos, has) << r.str();
    EXPECT_EQ(a.str().find("cover_url") != std::string::npos, has) << "no empty key";
  }
}

TEST(Sessions, CookieAttributesInOrder) {
  EXPECT_EQ(sessionCookie("tok", false),
            "tamberlo_session=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  EXPECT_EQ(sessionCookie("tok", true),
            "tamberlo_session=tok; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(clearedSessionCookie(),
            "tamberlo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(Sessions, TokenFromHTTP) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"Cookie", "tamberlo_session=c"}, {"Authorization", "Bearer b"}}, "c"},
      {{{"Cookie", "tamberlo_session="}, {"Authorization", "Bearer b"}}, "b"},
      {{{"Cookie", "tamberlo_session=\"c"}, {"Authorization", "Bearer b"}}, "b"},
      {{{"Cookie", "other=x; tamberlo_session=c; tamberlo_session=d"}}, "c"},
      {{{"Authorization", "bEaReR   b  "}}, "b"},
      {{{"Authorization", "Bearer"}}, ""},
      {{{"Authorization", "Bearer\tb"}}, ""},
      {{{"Authorization", "Basic YTpi"}}, ""},
      {{{"Authorization", "Bearer b"}, {"Authorization", "Bearer c"}}, "b"},
  };
  for (const auto &c : cases) {
    http::Request req;
    for (const auto &[k, v] : c.headers)
      req.headers.add(k, v);
    EXPECT_EQ(sessionTokenFromHTTP(req), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

} // namespace
} // namespace tamberlo::api
