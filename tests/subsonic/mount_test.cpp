// Mount registers every endpoint of the API under /rest, each at its name and
// its name with ".view" for every method a client uses, behind the
// middleware. Probed with a method the routes do not accept, so no handler
// runs and only the registration is seen.
#include "subsonic/handlers.h"
#include "system_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

const std::vector<std::string> kEndpoints = {"ping",
                                             "getMusicFolders",
                                             "getIndexes",
                                             "getArtists",
                                             "getArtist",
                                             "getAlbum",
                                             "getAlbumList2",
                                             "getSong",
                                             "search3",
                                             "stream",
                                             "download",
                                             "getCoverArt",
                                             "scrobble",
                                             "getUser",
                                             "getLicense",
                                             "tokenInfo",
                                             "getMusicDirectory",
                                             "getAlbumList",
                                             "search2",
                                             "getGenres",
                                             "getRandomSongs",
                                             "getArtistInfo",
                                             "getArtistInfo2",
                                             "getAlbumInfo",
                                             "getAlbumInfo2",
                                             "getTopSongs",
                                             "getSimilarSongs",
                                             "getSimilarSongs2",
                                             "getStarred",
                                             "getStarred2",
                                             "getPlaylists",
                                             "getPlayQueue",
                                             "getNowPlaying",
                                             "getScanStatus",
                                             "startScan",
                                             "getUsers",
                                             "createUser",
                                             "updateUser",
                                             "deleteUser",
                                             "changePassword",
                                             "star",
                                             "unstar",
                                             "setRating"};

TEST_F(SystemTest, MountRegistersEveryEndpoint) {
  http::Router root;
  Mount(root, poolPtr(), logging::Discard(), {}, secrets(), nullptr);

  for (const auto &name : kEndpoints) {
    for (const char *suffix : {"", ".view"}) {
      const std::string path = "/rest/" + name + suffix;
      SCOPED_TRACE(path);
      auto resp = serve(root, "PATCH", path, "apiKey=alice-key");
      EXPECT_EQ(resp.status, 405);
      auto allow = resp.headers.values("Allow");
      EXPECT_EQ(std::vector<std::string>(allow.begin(), allow.end()),
                (std::vector<std::string>{"GET", "HEAD", "POST", "PUT", "DELETE"}));

      auto refused = outcomeOf(serve(root, "GET", path, ""));
      EXPECT_EQ(refused.code, 10);
      EXPECT_EQ(refused.message, kMsgMissingUser);
    }
  }

  auto ping = outcomeOf(serve(root, "POST", "/rest/ping.view", "apiKey=alice-key&f=xml"));
  EXPECT_TRUE(ping.ok);
  auto unknown = outcomeOf(serve(root, "GET", "/rest/createShare", "apiKey=alice-key"));
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.message, kMsgMethodNotImplemented);
  auto user = outcomeOf(serve(root, "GET", "/rest/getUser", "apiKey=root-key&username=alice"));
  ASSERT_TRUE(user.ok);
  EXPECT_EQ(user.body["user"].value("username", ""), "alice");
}

} // namespace
} // namespace tamberlo::subsonic::testing
