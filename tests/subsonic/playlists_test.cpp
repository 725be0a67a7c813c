// Playlists, the saved play queue and bookmarks through the router Mount
// builds, over a real database: each endpoint's answer in JSON and XML, who
// may see and change what, and refusals that write nothing.
#include "clients_fixture.h"

#include "subsonic/handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

const std::string kUnknown = "00000000-0000-4000-8000-000000000001";
const std::string kOtherKey = "apiKey=nopw-key"; // a second account without rights
const std::string kRootKey = "apiKey=root-key";

class PlaylistsAPITest : public ClientsTest {
protected:
  // The new playlist's identifier, created by alice unless the query holds
  // other credentials.
  std::string create(const std::string &query) {
    auto out = outcomeOf(get("createPlaylist", query));
    EXPECT_TRUE(out.ok) << query << ": " << out.code << " " << out.message;
    return out.body["playlist"].value("id", "");
  }

  ordered_json playlistOf(const std::string &playlistID, const std::string &creds = {}) {
    return payload("getPlaylist", (creds.empty() ? "" : creds + "&") + "id=" + playlistID,
                   "playlist");
  }

  std::vector<std::string> entryTitles(const std::string &playlistID) {
    std::vector<std::string> out;
    const auto playlist = playlistOf(playlistID);
    for (const auto &e : playlist["entry"])
      out.push_back(e.value("title", ""));
    return out;
  }

  std::vector<std::string> listed(const std::string &query) {
    std::vector<std::string> out;
    const auto playlists = payload("getPlaylists", query, "playlists");
    for (const auto &p : playlists["playlist"])
      out.push_back(p.value("name", "") + "/" + p.value("owner", ""));
    return out;
  }
};

TEST_F(PlaylistsAPITest, CreateThenGetWithEntriesAndTotals) {
  const std::string pl = create("name=Road+%26+Rail&songId=" + id(a1_.ID) +
                                "&songId=" + id(f1_.ID) + "&songId=" + id(a1_.ID));
  ASSERT_FALSE(pl.empty());
  const auto a1 = songOf(a1_), f1 = songOf(f1_);
  const auto got = playlistOf(pl);
  ordered_json expected = {{"id", pl},
                           {"name", "Road & Rail"},
                           {"owner", "alice"},
                           {"public", false},
                           {"songCount", 3},
                           {"duration", 200 + 180 + 200},
                           {"created", got.value("created", "")},
                           {"changed", got.value("changed", "")},
                           // The first entry's album has no cover: the next one's.
                           {"coverArt", id(first_.ID)},
                           {"entry", {a1, f1, a1}}};
  expectAnswer("getPlaylist", "id=" + pl, "playlist", expected);
  EXPECT_EQ(got.value("created", "").size(), 20u) << got.dump(); // 2024-01-01T00:00:00Z

  // The list holds the same record without the entries.
  expected.erase("entry");
  expectAnswer("getPlaylists", "", "playlists", {{"playlist", {expected}}});
}

TEST_F(PlaylistsAPITest, OwnersAdministratorsAndOthers) {
  const std::string pl = create("name=Mine&songId=" + id(a1_.ID));
  create("name=Theirs&" + kOtherKey);

  // Private: someone else neither sees it nor learns that it exists.
  expectFailure("getPlaylist", kOtherKey + "&id=" + pl, 70, "Playlist not found");
  expectFailure("updatePlaylist", kOtherKey + "&playlistId=" + pl + "&name=X", 70,
                "Playlist not found");
  expectFailure("deletePlaylist", kOtherKey + "&id=" + pl, 70, "Playlist not found");
  EXPECT_EQ(listed(kOtherKey), (std::vector<std::string>{"Theirs/nopw"}));

  // Public: seen by everyone, changed by no one else.
  ASSERT_TRUE(outcomeOf(get("updatePlaylist", "playlistId=" + pl + "&public=TRUE")).ok);
  EXPECT_EQ(playlistOf(pl, kOtherKey).value("name", ""), "Mine");
  EXPECT_EQ(listed(kOtherKey), (std::vector<std::string>{"Mine/alice", "Theirs/nopw"}));
  expectFailure("updatePlaylist", kOtherKey + "&playlistId=" + pl + "&name=X", 50,
                kMsgNotAuthorized);
  expectFailure("createPlaylist", kOtherKey + "&playlistId=" + pl, 50, kMsgNotAuthorized);
  expectFailure("deletePlaylist", kOtherKey + "&id=" + pl, 50, kMsgNotAuthorized);
  EXPECT_EQ(entryTitles(pl), (std::vector<std::string>{"Opening"}));

  // One user's playlists by name: administrators only.
  expectFailure("getPlaylists", "username=nopw", 50, kMsgNotAuthorized);
  EXPECT_EQ(listed("username=alice"), (std::vector<std::string>{"Mine/alice"}));
  EXPECT_EQ(listed(kRootKey + "&username=nopw"), (std::vector<std::string>{"Theirs/nopw"}));
  expectFailure("getPlaylists", kRootKey + "&username=ghost", 70, kMsgUserNotFound);

  // An administrator changes and deletes anyone's.
  ASSERT_TRUE(outcomeOf(get("updatePlaylist", kRootKey + "&playlistId=" + pl + "&name=Ours")).ok);
  EXPECT_EQ(playlistOf(pl).value("name", ""), "Ours");
  EXPECT_EQ(playlistOf(pl).value("owner", ""), "alice");
  ASSERT_TRUE(outcomeOf(get("deletePlaylist", kRootKey + "&id=" + pl)).ok);
  expectFailure("getPlaylist", "id=" + pl, 70, "Playlist not found");
}

TEST_F(PlaylistsAPITest, UpdateAndReplaceInOneRequest) {
  const std::string pl =
      create("name=Mix&songId=" + id(a1_.ID) + "&songId=" + id(a2_.ID) + "&songId=" + id(f1_.ID));
  // Once only: removals by index are not idempotent.
  auto updated = outcomeOf(get("updatePlaylist", "playlistId=" + pl +
                                                     "&name=Renamed&comment=for+the+road"
                                                     "&public=true&songIndexToRemove=0"
                                                     "&songIndexToRemove=2&songIdToAdd=" +
                                                     id(s1_.ID) + "&songIdToAdd=" + id(a2_.ID)));
  ASSERT_TRUE(updated.ok) << updated.message;
  EXPECT_EQ(updated.body.size(), 5u); // the envelope alone
  const auto got = playlistOf(pl);
  EXPECT_EQ(got.value("name", ""), "Renamed");
  EXPECT_EQ(got.value("comment", ""), "for the road");
  EXPECT_EQ(got.value("public", false), true);
  EXPECT_EQ(entryTitles(pl), (std::vector<std::string>{"Closing", "Only", "Closing"}));

  // createPlaylist with playlistId replaces the songs and answers the list.
  auto replaced = outcomeOf(get("createPlaylist", "playlistId=" + pl + "&songId=" + id(f2_.ID)));
  ASSERT_TRUE(replaced.ok);
  EXPECT_EQ(replaced.body["playlist"]["songCount"], 1);
  EXPECT_EQ(replaced.body["playlist"]["name"], "Renamed");
  EXPECT_EQ(entryTitles(pl), (std::vector<std::string>{"End"}));
  // ... and without songs empties it.
  ASSERT_TRUE(outcomeOf(get("createPlaylist", "playlistId=" + pl)).ok);
  EXPECT_TRUE(entryTitles(pl).empty());
}

TEST_F(PlaylistsAPITest, TenThousandSongsInOneFormPost) {
  const std::string pl = create("name=Long");
  std::string body = "playlistId=" + pl;
  for (int i = 0; i < 10000; ++i)
    body += "&songIdToAdd=" + id(i % 2 ? a1_.ID : f1_.ID);
  auto out = outcomeOf(serve(*api_, "POST", "/rest/updatePlaylist", "apiKey=alice-key", body));
  ASSERT_TRUE(out.ok) << out.code << " " << out.message;
  // The list's totals, without reading 10,000 entries back.
  const auto list = payload("getPlaylists", "", "playlists");
  ASSERT_EQ(list["playlist"].size(), 1u);
  EXPECT_EQ(list["playlist"][0]["songCount"], 10000);
  EXPECT_EQ(list["playlist"][0]["duration"], 5000 * 200 + 5000 * 180);
}

TEST_F(PlaylistsAPITest, RefusalsWriteNothing) {
  const std::string pl = create("name=Keep&songId=" + id(a1_.ID) + "&songId=" + id(a2_.ID));
  const std::string song = id(a1_.ID);
  struct Case {
    std::string endpoint;
    std::string query;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"getPlaylist", "", 10, "Missing required parameter: id"},
      {"getPlaylist", "id=nope", 70, "Playlist not found"},
      {"getPlaylist", "id=" + kUnknown, 70, "Playlist not found"},
      {"createPlaylist", "", 10, "Missing required parameter: name"},
      {"createPlaylist", "name=X&songId=" + kUnknown, 70, "Song not found"},
      {"createPlaylist", "name=X&songId=" + song + "&songId=bad", 70, "Song not found"},
      {"createPlaylist", "name=" + std::string(1001, 'x'), 0,
       "playlist name must be 1 to 1000 characters"},
      {"createPlaylist", "playlistId=" + kUnknown + "&songId=" + song, 70, "Playlist not found"},
      {"createPlaylist", "playlistId=" + pl + "&songId=" + kUnknown, 70, "Song not found"},
      {"updatePlaylist", "name=X", 10, "Missing required parameter: playlistId"},
      {"updatePlaylist", "playlistId=" + kUnknown + "&name=X", 70, "Playlist not found"},
      {"updatePlaylist", "playlistId=" + pl + "&name=X&songIndexToRemove=2", 0,
       "song index out of range"},
      {"updatePlaylist", "playlistId=" + pl + "&songIndexToRemove=-1", 0,
       "song index out of range"},
      {"updatePlaylist", "playlistId=" + pl + "&songIndexToRemove=first", 0,
       "Invalid value of parameter: songIndexToRemove"},
      {"updatePlaylist", "playlistId=" + pl + "&public=maybe", 0,
       "Invalid value of parameter: public"},
      {"updatePlaylist", "playlistId=" + pl + "&name=X&songIndexToRemove=0&songIdToAdd=" + kUnknown,
       70, "Song not found"},
      {"updatePlaylist", "playlistId=" + pl + "&name=", 0,
       "playlist name must be 1 to 1000 characters"},
      {"deletePlaylist", "", 10, "Missing required parameter: id"},
      {"deletePlaylist", "id=" + kUnknown, 70, "Playlist not found"},
      {"savePlayQueue", "id=" + song + "&current=" + id(f1_.ID), 0,
       "Current song is not in the queue"},
      {"savePlayQueue", "id=" + kUnknown, 70, "Song not found"},
      {"savePlayQueue", "id=" + song + "&position=soon", 0, "Invalid value of parameter: position"},
      {"savePlayQueue", "id=" + song + "&position=-1", 0, "position must not be negative"},
      {"savePlayQueueByIndex", "id=" + song + "&currentIndex=1", 10,
       "Current index is outside the queue"},
      {"savePlayQueueByIndex", "id=" + song + "&currentIndex=x", 10,
       "Current index is outside the queue"},
      {"createBookmark", "position=1", 10, "Missing required parameter: id"},
      {"createBookmark", "id=" + song, 10, "Missing required parameter: position"},
      {"createBookmark", "id=" + song + "&position=x", 0, "Invalid value of parameter: position"},
      {"createBookmark", "id=" + kUnknown + "&position=1", 70, "Song not found"},
      {"createBookmark", "id=" + song + "&position=-5", 0, "position must not be negative"},
      {"deleteBookmark", "id=" + song, 70, "Bookmark not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.endpoint + "?" + c.query);
    expectFailure(c.endpoint, c.query, c.code, c.message);
  }
  const auto kept = playlistOf(pl);
  EXPECT_EQ(kept.value("name", ""), "Keep");
  EXPECT_EQ(entryTitles(pl), (std::vector<std::string>{"Opening", "Closing"}));
  EXPECT_EQ(listed("").size(), 1u);
  expectAnswer("getPlayQueue", "", "playQueue", nullptr);
  expectAnswer("getBookmarks", "", "bookmarks", {{"bookmark", ordered_json::array()}});
}

TEST_F(PlaylistsAPITest, PlayQueueSaveGetAndClear) {
  const std::string a1 = id(a1_.ID), f1 = id(f1_.ID);
  expectAnswer("savePlayQueue",
               "id=" + f1 + "&id=" + a1 + "&id=" + f1 + "&current=" + a1 + "&position=1234&c=phone",
               "", nullptr);
  const auto got = payload("getPlayQueue", "", "playQueue");
  const ordered_json songs = {songOf(f1_), songOf(a1_), songOf(f1_)};
  expectAnswer("getPlayQueue", "", "playQueue",
               {{"current", a1},
                {"position", 1234},
                {"username", "alice"},
                {"changed", got.value("changed", "")},
                {"changedBy", "phone"},
                {"entry", songs}});
  // The index form tells the repeats apart.
  expectAnswer("getPlayQueueByIndex", "", "playQueueByIndex",
               {{"currentIndex", 1},
                {"position", 1234},
                {"username", "alice"},
                {"changed", got.value("changed", "")},
                {"changedBy", "phone"},
                {"entry", songs}});
  expectAnswer("savePlayQueueByIndex",
               "id=" + f1 + "&id=" + a1 + "&id=" + f1 + "&currentIndex=2&c=web", "", nullptr);
  const auto byIndex = payload("getPlayQueueByIndex", "", "playQueueByIndex");
  EXPECT_EQ(byIndex["currentIndex"], 2);
  EXPECT_EQ(byIndex["position"], 0);
  EXPECT_EQ(byIndex["changedBy"], "web");
  EXPECT_EQ(payload("getPlayQueue", "", "playQueue")["current"], f1);

  // Each user has their own; saving without songs forgets it.
  expectAnswer("getPlayQueue", kOtherKey, "playQueue", nullptr);
  expectAnswer("savePlayQueue", "c=phone", "", nullptr);
  expectAnswer("getPlayQueue", "", "playQueue", nullptr);
  expectAnswer("getPlayQueueByIndex", "", "playQueueByIndex", nullptr);
}

// The index form's rules: an index inside the queue for every queue of
// songs, none without songs; a call without either forgets the queue.
TEST_F(PlaylistsAPITest, PlayQueueByIndexRefusesWhatTheIndexCannotName) {
  const std::string a1 = id(a1_.ID), f1 = id(f1_.ID);
  const std::string two = "id=" + a1 + "&id=" + f1;
  expectAnswer("savePlayQueueByIndex", two + "&currentIndex=1&position=7", "", nullptr);
  const auto saved = payload("getPlayQueueByIndex", "", "playQueueByIndex");
  ASSERT_EQ(saved["currentIndex"], 1);

  const std::string outside = "Current index is outside the queue";
  const std::string missing = "Missing required parameter: currentIndex";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {two + "&currentIndex=2", outside},
      {two + "&currentIndex=-1", outside},
      {two + "&currentIndex=4294967297", outside},
      {two + "&currentIndex=one", outside},
      {two, missing},
      {two + "&currentIndex=", missing},
      {"currentIndex=0", outside},
      {"currentIndex=0&position=3", outside},
  };
  for (const auto &[query, message] : refused) {
    SCOPED_TRACE(query);
    expectFailure("savePlayQueueByIndex", query, 10, message);
    // Nothing was written.
    EXPECT_EQ(payload("getPlayQueueByIndex", "", "playQueueByIndex"), saved);
  }

  // Neither songs nor an index: the queue is forgotten.
  expectAnswer("savePlayQueueByIndex", "", "", nullptr);
  expectAnswer("getPlayQueueByIndex", "", "playQueueByIndex", nullptr);
  expectAnswer("savePlayQueueByIndex", "id=" + f1 + "&currentIndex=0", "", nullptr);
  EXPECT_EQ(payload("getPlayQueue", "", "playQueue")["current"], f1);
}

TEST_F(PlaylistsAPITest, BookmarksCreateMoveAndDelete) {
  const std::string a1 = id(a1_.ID);
  expectAnswer("createBookmark", "id=" + a1 + "&position=5000&comment=intro", "", nullptr);
  expectAnswer("createBookmark", "id=" + a1 + "&position=7000", "", nullptr);
  ASSERT_TRUE(outcomeOf(get("createBookmark", kOtherKey + "&id=" + id(f1_.ID) + "&position=1")).ok);
  const auto got = payload("getBookmarks", "", "bookmarks");
  ASSERT_EQ(got["bookmark"].size(), 1u);
  const auto &mark = got["bookmark"][0];
  // Moving a bookmark replaces its comment too.
  expectAnswer("getBookmarks", "", "bookmarks",
               {{"bookmark",
                 {{{"position", 7000},
                   {"username", "alice"},
                   {"created", mark.value("created", "")},
                   {"changed", mark.value("changed", "")},
                   {"entry", songOf(a1_)}}}}});
  auto removed = outcomeOf(get("deleteBookmark", "id=" + a1));
  ASSERT_TRUE(removed.ok) << removed.message;
  expectAnswer("getBookmarks", "", "bookmarks", {{"bookmark", ordered_json::array()}});
  EXPECT_EQ(payload("getBookmarks", kOtherKey, "bookmarks")["bookmark"].size(), 1u);
}

} // namespace
} // namespace tamberlo::subsonic::testing
