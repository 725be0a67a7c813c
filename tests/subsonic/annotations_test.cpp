// star, unstar, setRating and scrobble, and what they show: the caller's
// starred lists, the album lists made of the caller's state, and the fields
// every record carries. Through the router Mount builds, over a real
// database.
#include "clients_fixture.h"

#include "subsonic/handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

const std::string kUnknown = "00000000-0000-4000-8000-000000000000";
const std::string kRoot = "apiKey=root-key&";

class AnnotationsEndpointTest : public ClientsTest {
protected:
  void ok(const std::string &endpoint, const std::string &query) const {
    auto out = outcomeOf(get(endpoint, query));
    EXPECT_TRUE(out.ok) << endpoint << "?" << query << ": " << out.code << " " << out.message;
  }

  // Pins alice's star times so the order of the lists is known.
  void starredAt(const std::string &table, const std::string &column, const Uuid &item,
                 const std::string &at) const {
    exec("UPDATE " + table + " SET starred_at = $1 WHERE " + column + " = $2", {at, item});
  }

  std::vector<std::string> ids(const ordered_json &list) const {
    std::vector<std::string> out;
    for (const auto &e : list)
      out.push_back(e.value("id", ""));
    return out;
  }

  ordered_json starred2() const { return payload("getStarred2", "", "starred2"); }
};

TEST_F(AnnotationsEndpointTest, StarAndUnstarEveryKindOfIdentifier) {
  // "id" names any of the three; "albumId" and "artistId" their own kind.
  ok("star", "id=" + id(a1_.ID) + "&id=" + id(f1_.ID) + "&id=" + id(alphaAlbum_.ID) + "&id=" +
                 id(gamma_.ID) + "&albumId=" + id(first_.ID) + "&artistId=" + id(beta_.ID));
  starredAt("track_annotations", "track_id", a1_.ID, "2024-03-01T00:00:00Z");
  starredAt("track_annotations", "track_id", f1_.ID, "2024-03-02T00:00:00Z");
  starredAt("album_annotations", "album_id", alphaAlbum_.ID, "2024-03-02T00:00:00Z");
  starredAt("album_annotations", "album_id", first_.ID, "2024-03-01T00:00:00Z");
  starredAt("artist_annotations", "artist_id", beta_.ID, "2024-03-03T00:00:00Z");
  starredAt("artist_annotations", "artist_id", gamma_.ID, "2024-03-01T00:00:00Z");

  // Newest first, each record with its star.
  auto s = starred2();
  EXPECT_EQ(ids(s["artist"]), (std::vector<std::string>{id(beta_.ID), id(gamma_.ID)}));
  EXPECT_EQ(ids(s["album"]), (std::vector<std::string>{id(alphaAlbum_.ID), id(first_.ID)}));
  EXPECT_EQ(ids(s["song"]), (std::vector<std::string>{id(f1_.ID), id(a1_.ID)}));
  EXPECT_EQ(s["artist"][0].value("starred", ""), "2024-03-03T00:00:00Z");
  EXPECT_EQ(s["album"][1].value("starred", ""), "2024-03-01T00:00:00Z");
  EXPECT_EQ(s["song"][0].value("starred", ""), "2024-03-02T00:00:00Z");
  auto folder = payload("getStarred", "", "starred");
  EXPECT_EQ(ids(folder["album"]), ids(s["album"]));
  EXPECT_EQ(folder["album"][0].value("starred", ""), "2024-03-02T00:00:00Z");
  EXPECT_TRUE(folder["album"][0].value("isDir", false));

  // Someone else's stars are not the caller's.
  const auto none = ordered_json{{"artist", ordered_json::array()},
                                 {"album", ordered_json::array()},
                                 {"song", ordered_json::array()}};
  EXPECT_EQ(payload("getStarred2", "apiKey=root-key", "starred2"), none);

  ok("unstar", "id=" + id(a1_.ID) + "&albumId=" + id(first_.ID) + "&id=" + id(beta_.ID));
  s = starred2();
  EXPECT_EQ(ids(s["artist"]), std::vector<std::string>{id(gamma_.ID)});
  EXPECT_EQ(ids(s["album"]), std::vector<std::string>{id(alphaAlbum_.ID)});
  EXPECT_EQ(ids(s["song"]), std::vector<std::string>{id(f1_.ID)});
  EXPECT_FALSE(songOf(a1_).contains("starred"));
}

// A request naming anything that is not there (or not of its kind) is
// refused whole: nothing is starred or unstarred.
TEST_F(AnnotationsEndpointTest, UnknownIdentifiersChangeNothing) {
  ok("star", "id=" + id(s1_.ID));
  struct Case {
    std::string query;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"id=" + id(a1_.ID) + "&id=" + kUnknown, 70, "Item not found"},
      {"id=" + id(a1_.ID) + "&albumId=" + id(a2_.ID), 70, "Item not found"},
      {"id=" + id(a1_.ID) + "&artistId=" + id(first_.ID), 70, "Item not found"},
      {"albumId=" + kUnknown + "&id=" + id(a1_.ID), 70, "Item not found"},
      {"id=" + id(a1_.ID) + "&id=nope", 70, "Item not found"},
      {"", 10, "Missing required parameter: id"},
  };
  for (const std::string endpoint : {"star", "unstar"})
    for (const auto &c : cases) {
      SCOPED_TRACE(endpoint + "?" + c.query);
      // Each refused request also names a starred song it leaves alone.
      expectFailure(endpoint, c.query.empty() ? "" : c.query + "&id=" + id(s1_.ID), c.code,
                    c.message);
      EXPECT_EQ(ids(starred2()["song"]), std::vector<std::string>{id(s1_.ID)});
    }
}

TEST_F(AnnotationsEndpointTest, SetRating) {
  struct Case {
    std::string rating;
    int code; // -1: accepted
    std::string message;
    std::int64_t shown; // the userRating afterwards (0: left out)
  };
  const std::vector<Case> cases = {
      {"3", -1, "", 3},
      {"5", -1, "", 5},
      {"6", 0, "Invalid rating", 5},
      {"-1", 0, "Invalid rating", 5},
      {"x", 0, "Invalid rating", 5},
      {"", 10, "Missing required parameter: rating", 5},
      {"1", -1, "", 1},
      {"0", -1, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("rating=" + c.rating);
    for (const auto &[endpoint, item, key] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"getSong", id(a1_.ID), "song"},
             {"getAlbum", id(alphaAlbum_.ID), "album"},
             {"getArtist", id(alpha_.ID), "artist"}}) {
      const std::string query = "id=" + item + "&rating=" + c.rating;
      if (c.code < 0)
        ok("setRating", query);
      else
        expectFailure("setRating", query, c.code, c.message);
      auto record = payload(endpoint, "id=" + item, key);
      EXPECT_EQ(record.value("userRating", std::int64_t{0}), c.shown) << endpoint;
      EXPECT_EQ(record.contains("userRating"), c.shown != 0) << endpoint;
    }
  }
  expectFailure("setRating", "rating=3", 10, "Missing required parameter: id");
  expectFailure("setRating", "id=" + kUnknown + "&rating=3", 70, "Item not found");
  // Only the caller's.
  EXPECT_FALSE(payload("getSong", kRoot + "id=" + id(a1_.ID), "song").contains("userRating"));
}

TEST_F(AnnotationsEndpointTest, ScrobbleCountsPlays) {
  // 2023-11-14T22:13:20Z and ten seconds later; a missing time is now.
  const std::string t1 = "1700000000000", t2 = "1700000010000";
  ok("scrobble", "id=" + id(a1_.ID) + "&time=" + t2 + "&id=" + id(a2_.ID) + "&time=" + t1);
  ok("scrobble", "submission=true&id=" + id(a1_.ID) + "&time=" + t1);
  auto a1 = songOf(a1_);
  EXPECT_EQ(a1.value("playCount", 0), 2);
  EXPECT_EQ(a1.value("played", ""), "2023-11-14T22:13:30Z"); // the later report stays
  EXPECT_EQ(songOf(a2_).value("played", ""), "2023-11-14T22:13:20Z");
  auto album = payload("getAlbum", "id=" + id(alphaAlbum_.ID), "album");
  EXPECT_EQ(album.value("playCount", 0), 3);
  EXPECT_EQ(album.value("played", ""), "2023-11-14T22:13:30Z");

  // Only now playing: no play counted.
  ok("scrobble", "submission=false&id=" + id(f1_.ID));
  EXPECT_FALSE(songOf(f1_).contains("playCount"));
  EXPECT_EQ(payload("getNowPlaying", "", "nowPlaying")["entry"].size(), 1u);

  // One unknown track and none is counted.
  expectFailure("scrobble", "id=" + id(f1_.ID) + "&id=" + kUnknown, 70, "Track not found");
  expectFailure("scrobble", "id=" + id(f1_.ID) + "&time=soon", 0, "Invalid time: soon");
  EXPECT_FALSE(songOf(f1_).contains("playCount"));
  ok("scrobble", "id=" + id(f1_.ID));
  EXPECT_EQ(songOf(f1_).value("playCount", 0), 1);
  EXPECT_FALSE(payload("getSong", kRoot + "id=" + id(a1_.ID), "song").contains("playCount"));
}

TEST_F(AnnotationsEndpointTest, AlbumListsOfTheCallersState) {
  ok("star", "albumId=" + id(second_.ID) + "&albumId=" + id(alphaAlbum_.ID));
  starredAt("album_annotations", "album_id", second_.ID, "2024-01-01T00:00:00Z");
  starredAt("album_annotations", "album_id", alphaAlbum_.ID, "2024-02-01T00:00:00Z");
  ok("setRating", "id=" + id(first_.ID) + "&rating=2");
  ok("setRating", "id=" + id(second_.ID) + "&rating=4");
  // Alpha Album twice (long ago), First & Last once (later).
  ok("scrobble", "id=" + id(a1_.ID) + "&time=1000&id=" + id(a2_.ID) + "&time=2000");
  ok("scrobble", "id=" + id(f2_.ID) + "&time=3000");

  const auto alpha = id(alphaAlbum_.ID), first = id(first_.ID), second = id(second_.ID);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"type=starred", {alpha, second}},        {"type=highest", {second, first}},
      {"type=frequent", {alpha, first}},        {"type=recent", {first, alpha}},
      {"type=recent&size=1&offset=1", {alpha}},
  };
  for (const auto &[query, expected] : cases) {
    EXPECT_EQ(ids(payload("getAlbumList2", query, "albumList2")["album"]), expected) << query;
    EXPECT_EQ(ids(payload("getAlbumList", query, "albumList")["album"]), expected) << query;
    EXPECT_TRUE(payload("getAlbumList2", kRoot + query, "albumList2")["album"].empty()) << query;
  }
  auto frequent = payload("getAlbumList2", "type=frequent", "albumList2")["album"];
  EXPECT_EQ(frequent[0].value("playCount", 0), 2);
  EXPECT_EQ(frequent[0].value("starred", ""), "2024-02-01T00:00:00Z");
  auto highest = payload("getAlbumList", "type=highest", "albumList")["album"];
  EXPECT_EQ(highest[0].value("userRating", 0), 4);
}

// The fields stand where the API's schema puts them, in JSON and in XML
// alike, and only for the caller.
TEST_F(AnnotationsEndpointTest, RecordsCarryTheCallersFields) {
  const auto plainSong = songOf(a1_);
  const auto plainAlbum = payload("getAlbum", "id=" + id(alphaAlbum_.ID), "album");
  ok("star", "id=" + id(a1_.ID) + "&id=" + id(alphaAlbum_.ID) + "&id=" + id(alpha_.ID));
  exec("UPDATE track_annotations SET starred_at = '2024-05-01T10:00:00Z'");
  exec("UPDATE album_annotations SET starred_at = '2024-05-02T10:00:00Z'");
  exec("UPDATE artist_annotations SET starred_at = '2024-05-03T10:00:00Z'");
  ok("setRating", "id=" + id(a1_.ID) + "&rating=4");
  ok("setRating", "id=" + id(alphaAlbum_.ID) + "&rating=2");
  ok("setRating", "id=" + id(alpha_.ID) + "&rating=5");
  ok("scrobble", "id=" + id(a1_.ID) + "&time=1700000000000");

  ordered_json song;
  for (const auto &[key, value] : plainSong.items()) {
    if (key == "isDir") {
      song["userRating"] = 4;
      song["averageRating"] = 4;
      song["playCount"] = 1;
      song["starred"] = "2024-05-01T10:00:00Z";
    }
    song[key] = value;
    if (key == "type") // "played" closes the Subsonic fields, before the tags
      song["played"] = "2023-11-14T22:13:20Z";
  }
  expectAnswer("getSong", "id=" + id(a1_.ID), "song", song);

  ordered_json album;
  for (const auto &[key, value] : plainAlbum.items()) {
    if (key == "created")
      album["playCount"] = 1;
    if (key == "sortName") { // the caller's fields close the Subsonic ones
      album["played"] = "2023-11-14T22:13:20Z";
      album["userRating"] = 2;
    }
    if (key == "song") {
      album[key] = ordered_json::array({song, songOf(a2_)});
      continue;
    }
    album[key] = value;
    if (key == "created")
      album["starred"] = "2024-05-02T10:00:00Z";
  }
  expectAnswer("getAlbum", "id=" + id(alphaAlbum_.ID), "album", album);

  auto artist = payload("getArtist", "id=" + id(alpha_.ID), "artist");
  EXPECT_EQ(artist.value("starred", ""), "2024-05-03T10:00:00Z");
  EXPECT_EQ(artist["album"][0].value("userRating", 0), 2);
  auto index = payload("getArtists", "", "artists")["index"][0]["artist"][0];
  EXPECT_EQ(index.value("id", ""), id(alpha_.ID));
  EXPECT_EQ(index.value("userRating", 0), 5);
  auto folder = payload("getMusicDirectory", "id=" + id(alphaAlbum_.ID), "directory");
  EXPECT_EQ(folder["child"][0].value("starred", ""), "2024-05-01T10:00:00Z");
  auto top = payload("getMusicDirectory", "id=1", "directory");
  EXPECT_EQ(top["child"][0].value("starred", ""), "2024-05-03T10:00:00Z");

  // Another user sees the plain records, but for the average rating, which
  // is everyone's.
  auto theirSong = payload("getSong", kRoot + "id=" + id(a1_.ID), "song");
  EXPECT_EQ(theirSong.value("averageRating", 0.0), 4.0);
  theirSong.erase("averageRating");
  EXPECT_EQ(theirSong, plainSong);
  auto theirAlbum = payload("getAlbum", kRoot + "id=" + id(alphaAlbum_.ID), "album");
  theirAlbum["song"][0].erase("averageRating");
  EXPECT_EQ(theirAlbum, plainAlbum);
}

// Songs of playlists, the saved queue in both forms and bookmarks carry the
// caller's fields as getSong does; a directory carries its own.
TEST_F(AnnotationsEndpointTest, EverySongRecordAndDirectoryCarriesTheCallersFields) {
  const std::string a1 = id(a1_.ID), a2 = id(a2_.ID);
  ok("star", "id=" + a1 + "&id=" + id(alphaAlbum_.ID) + "&id=" + id(alpha_.ID));
  ok("setRating", "id=" + a1 + "&rating=4");
  ok("setRating", kRoot + "id=" + a1 + "&rating=1");
  ok("setRating", "id=" + id(alphaAlbum_.ID) + "&rating=2");
  ok("setRating", kRoot + "id=" + id(alphaAlbum_.ID) + "&rating=5");
  ok("setRating", "id=" + id(alpha_.ID) + "&rating=5");
  ok("scrobble", "id=" + a1 + "&time=1700000000000");
  const auto song = songOf(a1_);
  ASSERT_TRUE(song.contains("starred"));
  ASSERT_EQ(song.value("averageRating", 0.0), 2.5);
  const auto plain = songOf(a2_);

  const auto created = outcomeOf(get("createPlaylist", "name=Mix&songId=" + a1 + "&songId=" + a2));
  ASSERT_TRUE(created.ok);
  const std::string playlist = created.body["playlist"].value("id", "");
  ok("savePlayQueue", "id=" + a1 + "&id=" + a2 + "&id=" + a1);
  ok("createBookmark", "id=" + a1 + "&position=5");
  ok("createBookmark", "id=" + a2 + "&position=6");

  struct Case {
    std::string endpoint, query, key;
    std::vector<std::string> path; // to the list of song records
    ordered_json songs;
  };
  const std::vector<Case> cases = {
      {"getPlaylist", "id=" + playlist, "playlist", {"entry"}, {song, plain}},
      {"createPlaylist",
       "name=Again&songId=" + a2 + "&songId=" + a1,
       "playlist",
       {"entry"},
       {plain, song}},
      {"getPlayQueue", "", "playQueue", {"entry"}, {song, plain, song}},
      {"getPlayQueueByIndex", "", "playQueueByIndex", {"entry"}, {song, plain, song}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = payload(c.endpoint, c.query, c.key);
    for (const auto &step : c.path)
      got = got[step];
    EXPECT_EQ(got.dump(), c.songs.dump());
  }
  std::map<std::string, std::string> marked;
  const auto bookmarks = payload("getBookmarks", "", "bookmarks");
  for (const auto &mark : bookmarks["bookmark"])
    marked[mark["entry"].value("id", "")] = mark["entry"].dump();
  EXPECT_EQ(marked, (std::map<std::string, std::string>{{a1, song.dump()}, {a2, plain.dump()}}));
  // XML too: the fields are attributes of each entry.
  const auto xml = get("getPlaylist", "id=" + playlist + "&f=xml").body;
  EXPECT_NE(xml.find(R"(userRating="4" averageRating="2.5" playCount="1" starred=")"),
            std::string::npos)
      << xml;

  // The directory's own fields: an album's with its plays, an artist's
  // without (artists are never played); the top folder has none.
  struct Folder {
    std::string id;
    ordered_json fields;
  };
  const auto album = payload("getAlbum", "id=" + id(alphaAlbum_.ID), "album");
  const auto artist = payload("getArtist", "id=" + id(alpha_.ID), "artist");
  const std::vector<Folder> folders = {
      {id(alphaAlbum_.ID),
       {{"starred", album["starred"]},
        {"userRating", 2},
        {"averageRating", 3.5},
        {"playCount", 1}}},
      {id(alpha_.ID), {{"starred", artist["starred"]}, {"userRating", 5}, {"averageRating", 5}}},
      {id(beta_.ID), ordered_json::object()},
      {"1", ordered_json::object()},
  };
  for (const auto &f : folders) {
    SCOPED_TRACE(f.id);
    auto dir = payload("getMusicDirectory", "id=" + f.id, "directory");
    auto own = ordered_json::object();
    for (const auto &[key, value] : dir.items())
      if (key != "id" && key != "name" && key != "parent" && key != "child")
        own[key] = value;
    EXPECT_EQ(own.dump(), f.fields.dump());
  }
  const auto dirXML = get("getMusicDirectory", "id=" + id(alphaAlbum_.ID) + "&f=xml").body;
  EXPECT_NE(dirXML.find(R"(userRating="2" averageRating="3.5" playCount="1")"), std::string::npos)
      << dirXML;
  // Someone else sees the directory without the caller's fields.
  auto theirs = payload("getMusicDirectory", kRoot + "id=" + id(alphaAlbum_.ID), "directory");
  EXPECT_FALSE(theirs.contains("starred"));
  EXPECT_EQ(theirs.value("userRating", 0), 5);
}

// The artist's top songs are everyone's plays; search results and now
// playing carry the caller's own fields.
TEST_F(AnnotationsEndpointTest, TopSongsSearchAndNowPlayingUseTheState) {
  ok("scrobble", "id=" + id(a2_.ID) + "&id=" + id(a2_.ID));
  ok("scrobble", kRoot + "id=" + id(a1_.ID));
  ok("scrobble", kRoot + "id=" + id(a2_.ID));
  EXPECT_EQ(ids(payload("getTopSongs", "artist=Alpha", "topSongs")["song"]),
            (std::vector<std::string>{id(a2_.ID), id(a1_.ID)}));
  EXPECT_EQ(ids(payload("getTopSongs", "artist=Alpha&count=1", "topSongs")["song"]),
            std::vector<std::string>{id(a2_.ID)});
  // Exact names only; unplayed tracks are left out.
  EXPECT_TRUE(payload("getTopSongs", "artist=alph", "topSongs")["song"].empty());
  ok("star", "id=" + id(a1_.ID));
  auto top = payload("getTopSongs", "artist=Alpha", "topSongs")["song"];
  EXPECT_EQ(top[0].value("playCount", 0), 2); // the caller's own plays
  EXPECT_TRUE(top[1].contains("starred"));

  for (const std::string endpoint : {"search2", "search3"}) {
    const auto found = payload(endpoint, "query=Opening",
                               endpoint == "search2" ? "searchResult2" : "searchResult3");
    ASSERT_EQ(found["song"].size(), 1u) << endpoint;
    EXPECT_TRUE(found["song"][0].contains("starred")) << endpoint;
    const auto album =
        payload(endpoint, "query=Alpha", endpoint == "search2" ? "searchResult2" : "searchResult3");
    ASSERT_FALSE(album["album"].empty()) << endpoint;
    EXPECT_EQ(album["album"][0].value("playCount", 0), 2) << endpoint;
  }

  ok("scrobble", kRoot + "submission=false&c=desk&id=" + id(a1_.ID));
  const auto playing = payload("getNowPlaying", "", "nowPlaying")["entry"];
  ASSERT_EQ(playing.size(), 1u);
  EXPECT_EQ(playing[0].value("username", ""), "root");
  EXPECT_EQ(playing[0].value("playerName", ""), "desk");
  EXPECT_TRUE(playing[0].contains("starred")); // alice's star, shown to alice
  EXPECT_FALSE(payload("getNowPlaying", kRoot, "nowPlaying")["entry"][0].contains("starred"));
}

} // namespace
} // namespace tamberlo::subsonic::testing
