// What real clients do, replayed in order through the router Mount builds:
// each step takes its identifiers from the answers before it, as the client
// would, and every answer must be "ok".
#include "clients_fixture.h"

#include "http/content_support.h"
#include "subsonic/protocol/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlo::subsonic::testing {
namespace {

// A client session: its credentials and encoding, and a request helper that
// sends them as it does.
class Session {
public:
  Session(const http::Router &api, std::string credentials, std::string format, bool formPost)
      : api_(api), credentials_(std::move(credentials)), format_(std::move(format)),
        formPost_(formPost) {}

  // The raw answer.
  http::Response send(const std::string &endpoint, const std::string &query = {},
                      bool anonymous = false) const {
    std::string params = anonymous ? "" : credentials_;
    for (const auto &extra : {"v=1.16.1&c=replay&f=" + format_, query})
      if (!extra.empty())
        params += (params.empty() ? "" : "&") + extra;
    http::Request req;
    req.method = formPost_ ? "POST" : "GET";
    req.path = "/rest/" + endpoint;
    if (formPost_) {
      req.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
      req.body = params;
    } else {
      req.rawQuery = params;
    }
    req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    return api_.serve(req);
  }

  // An envelope answer that must be "ok"; its payload under key, as JSON
  // (XML answers are turned into the same shape for the fields used here).
  XmlElement xml(const std::string &endpoint, const std::string &query = {},
                 bool anonymous = false) const {
    auto resp = send(endpoint, query, anonymous);
    auto out = outcomeOf(resp);
    EXPECT_TRUE(out.ok) << endpoint << ": " << out.code << " " << out.message;
    return wellFormedXML(resp.body);
  }
  ordered_json json(const std::string &endpoint, const std::string &query = {},
                    bool anonymous = false) const {
    auto out = outcomeOf(send(endpoint, query, anonymous));
    EXPECT_TRUE(out.ok) << endpoint << ": " << out.code << " " << out.message;
    return out.body;
  }

private:
  const http::Router &api_;
  std::string credentials_;
  std::string format_;
  bool formPost_;
};

const XmlElement *childNamed(const XmlElement &parent, std::string_view name) {
  for (const auto &child : parent.children)
    if (child.name == name)
      return &child;
  return nullptr;
}

const std::string &attr(const XmlElement &element, std::string_view key) {
  static const std::string none;
  const auto *value = element.attribute(key);
  EXPECT_NE(value, nullptr) << element.name << " has no " << key;
  return value ? *value : none;
}

// A folder-mode client of the older kind: token credentials in the query
// string, XML answers, browsing by directory down to a song it plays.
TEST_F(ClientsTest, FolderModeClient) {
  Session s(*api_, tokenQuery("alice", std::string(kAlicePassword)), "xml", false);

  s.xml("ping.view");
  EXPECT_EQ(attr(*childNamed(s.xml("getLicense.view"), "license"), "valid"), "true");
  auto folders = s.xml("getMusicFolders.view");
  const auto &folder = childNamed(*childNamed(folders, "musicFolders"), "musicFolder");
  ASSERT_NE(folder, nullptr);

  // The artist list, then the artist the user taps.
  auto indexes = s.xml("getIndexes.view", "musicFolderId=" + attr(*folder, "id"));
  const XmlElement *beta = nullptr;
  for (const auto &index : childNamed(indexes, "indexes")->children)
    for (const auto &artist : index.children)
      if (artist.name == "artist" && attr(artist, "name") == "Beta Band")
        beta = &artist;
  ASSERT_NE(beta, nullptr);

  auto artistDir = s.xml("getMusicDirectory.view", "id=" + attr(*beta, "id"));
  const auto *dir = childNamed(artistDir, "directory");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(attr(*dir, "name"), "Beta Band");
  ASSERT_EQ(dir->children.size(), 2u);
  const auto &album = dir->children[0];
  EXPECT_EQ(attr(album, "isDir"), "true");
  EXPECT_EQ(attr(album, "title"), "First & Last");

  auto albumDir = s.xml("getMusicDirectory.view", "id=" + attr(album, "id"));
  dir = childNamed(albumDir, "directory");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(attr(*dir, "parent"), attr(*beta, "id"));
  ASSERT_EQ(dir->children.size(), 2u);
  const auto &song = dir->children[0];
  EXPECT_EQ(attr(song, "isDir"), "false");
  EXPECT_EQ(attr(song, "title"), "Start");

  auto stream = s.send("stream.view", "id=" + attr(song, "id") + "&maxBitRate=0");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(http::testing::wireBody(stream), audio_);
}

// A tag-mode client's home screen: form POSTs with token credentials in the
// body, JSON answers, then the album the user opens and its cover.
TEST_F(ClientsTest, TagModeClientHomeScreen) {
  Session s(*api_, tokenQuery("alice", std::string(kAlicePassword)), "json", true);

  s.json("ping");
  auto extensions = s.json("getOpenSubsonicExtensions", "", true)["openSubsonicExtensions"];
  bool formPost = false;
  for (const auto &e : extensions)
    formPost = formPost || e["name"] == "formPost";
  EXPECT_TRUE(formPost);

  auto artists = s.json("getArtists")["artists"]["index"];
  std::size_t artistCount = 0;
  for (const auto &index : artists)
    artistCount += index["artist"].size();
  EXPECT_EQ(artistCount, 2u); // the artists of albums

  auto newest = s.json("getAlbumList2", "type=newest&size=20&offset=0")["albumList2"]["album"];
  ASSERT_EQ(newest.size(), 3u);
  auto genres = s.json("getGenres")["genres"]["genre"];
  EXPECT_EQ(genres.size(), 2u);
  auto random = s.json("getRandomSongs", "size=20")["randomSongs"]["song"];
  EXPECT_EQ(random.size(), 5u);
  auto starred = s.json("getStarred2")["starred2"];
  EXPECT_TRUE(starred["album"].empty());
  auto playlists = s.json("getPlaylists")["playlists"]["playlist"];
  EXPECT_TRUE(playlists.empty());

  // The user opens "First & Last" from the newest albums.
  ordered_json opened;
  for (const auto &album : newest)
    if (album["name"] == "First & Last")
      opened = album;
  ASSERT_TRUE(opened.is_object());
  auto album = s.json("getAlbum", "id=" + opened["id"].get<std::string>())["album"];
  EXPECT_EQ(album["songCount"], 2);
  EXPECT_EQ(album["song"].size(), 2u);

  auto cover = s.send("getCoverArt", "id=" + album["coverArt"].get<std::string>() + "&size=300");
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(http::testing::wireBody(cover), cover_);
}

} // namespace
} // namespace tamberlo::subsonic::testing
