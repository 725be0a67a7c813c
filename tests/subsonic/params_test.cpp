// What every endpoint makes of parameters that are not what they should be:
// text that is not valid UTF-8 or holds a NUL byte is refused with code 10
// before any statement runs and without a log line, whichever endpoint and
// parameter carry it; counts, sizes and offsets of any magnitude stay within
// their endpoint's bounds and never wrap.
#include "clients_fixture.h"

#include "subsonic/handlers.h"
#include "support/fakedb.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

// The seven ways a parameter's bytes can fail to be text, percent-encoded:
// a NUL, a byte that never occurs in UTF-8, a Latin-1 letter, a surrogate,
// an overlong form, a sequence cut short and a lone continuation byte.
const std::vector<std::string> kBadText = {"a%00b",  "%ff",    "caf%e9", "%ed%a0%80",
                                           "%c0%af", "%e2%82", "%80"};

// The parameters each endpoint reads, besides the credentials (which
// authentication judges: a bad name or secret is a wrong credential) and
// those every endpoint takes (kCommon).
const std::map<std::string, std::vector<std::string>> &readParameters() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"ping", {}},
      {"getLicense", {}},
      {"getOpenSubsonicExtensions", {}},
      {"tokenInfo", {}},
      {"getMusicFolders", {}},
      {"getIndexes", {"musicFolderId"}},
      {"getArtists", {"musicFolderId"}},
      {"getArtist", {"id"}},
      {"getAlbum", {"id"}},
      {"getSong", {"id"}},
      {"getMusicDirectory", {"id"}},
      {"getGenres", {}},
      {"getArtistInfo", {"id"}},
      {"getArtistInfo2", {"id"}},
      {"getAlbumInfo", {"id"}},
      {"getAlbumInfo2", {"id"}},
      {"getTopSongs", {"artist", "count"}},
      {"getSimilarSongs", {"id"}},
      {"getSimilarSongs2", {"id"}},
      {"getAlbumList", {"type", "size", "offset", "genre", "fromYear", "toYear"}},
      {"getAlbumList2", {"type", "size", "offset", "genre", "fromYear", "toYear"}},
      {"getRandomSongs", {"size", "genre", "fromYear", "toYear"}},
      {"getSongsByGenre", {"genre", "count", "offset"}},
      {"getStarred", {}},
      {"getStarred2", {}},
      {"getNowPlaying", {}},
      {"search2",
       {"query", "artistCount", "artistOffset", "albumCount", "albumOffset", "songCount",
        "songOffset"}},
      {"search3",
       {"query", "artistCount", "artistOffset", "albumCount", "albumOffset", "songCount",
        "songOffset"}},
      {"stream", {"id", "format", "maxBitRate", "timeOffset", "estimateContentLength"}},
      {"download", {"id"}},
      {"getCoverArt", {"id", "size"}},
      {"getLyrics", {"artist", "title"}},
      {"getLyricsBySongId", {"id"}},
      {"getTranscodeDecision", {"mediaId", "mediaType"}},
      {"getTranscodeStream", {"mediaId", "mediaType", "transcodeParams", "offset"}},
      {"scrobble", {"id", "time", "submission"}},
      {"star", {"id", "albumId", "artistId"}},
      {"unstar", {"id", "albumId", "artistId"}},
      {"setRating", {"id", "rating"}},
      {"getPlaylists", {"username"}},
      {"getPlaylist", {"id"}},
      {"createPlaylist", {"playlistId", "name", "songId"}},
      {"updatePlaylist",
       {"playlistId", "name", "comment", "public", "songIndexToRemove", "songIdToAdd"}},
      {"deletePlaylist", {"id"}},
      {"getPlayQueue", {}},
      {"savePlayQueue", {"id", "current", "position"}},
      {"getPlayQueueByIndex", {}},
      {"savePlayQueueByIndex", {"id", "currentIndex", "position"}},
      {"getBookmarks", {}},
      {"createBookmark", {"id", "position", "comment"}},
      {"deleteBookmark", {"id"}},
      {"getUser", {"username"}},
      {"getUsers", {}},
      {"createUser",
       {"username", "password", "email", "adminRole", "settingsRole", "streamRole", "downloadRole",
        "scrobblingEnabled"}},
      {"updateUser",
       {"username", "password", "adminRole", "settingsRole", "streamRole", "downloadRole",
        "scrobblingEnabled"}},
      {"deleteUser", {"username"}},
      {"changePassword", {"username", "password"}},
      {"getScanStatus", {}},
      {"startScan", {}},
  };
  return m;
}

// Taken by every endpoint: the client's name, the protocol version and the
// encoding of the answer.
const std::vector<std::string> kCommon = {"c", "v", "f"};

// The whole API over a statement layer that counts what reaches it, with a
// logger that keeps every line.
class SubsonicParamsTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    counted_ = std::make_shared<testdb::FaultyDB>(poolPtr());
    auto lines = lines_;
    auto logger = std::make_shared<const logging::Logger>(
        [lines](std::string_view line) {
          std::lock_guard lock(lines->mu);
          lines->text.emplace_back(line);
        },
        logging::Level::Debug, logging::Format::Text);
    Handlers handlers = newHandlers(counted_, nullptr, logger);
    handlers.secrets = secrets();
    checked_ = std::make_unique<http::Router>();
    checked_->route(kRestPrefix, [&](http::Router &rest) {
      mountCore(rest, handlers, {}, secrets(),
                [&](http::Router &r) { registerEndpoints(r, handlers); });
    });
  }

  // The outcome of one request through the counting router; expects no
  // log line and, unless told otherwise, no statement.
  Outcome quietly(const std::string &method, const std::string &endpoint, const std::string &query,
                  const std::string &body = {}, bool statements = false) {
    counted_->resetCount();
    {
      std::lock_guard lock(lines_->mu);
      lines_->text.clear();
    }
    auto out = outcomeOf(serve(*checked_, method, "/rest/" + endpoint, query, body));
    if (!statements) {
      EXPECT_EQ(counted_->statements(), 0) << "a statement ran";
    }
    std::lock_guard lock(lines_->mu);
    for (const auto &line : lines_->text)
      ADD_FAILURE() << "logged: " << line;
    return out;
  }

  struct Lines {
    std::mutex mu;
    std::vector<std::string> text;
  };
  std::shared_ptr<testdb::FaultyDB> counted_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<http::Router> checked_;
};

TEST_F(SubsonicParamsTest, TextThatIsNotUTF8OrHoldsNULIsRefusedWithCode10) {
  std::set<std::string> covered;
  for (const auto &[endpoint, own] : readParameters()) {
    covered.insert(endpoint);
    std::vector<std::string> names = kCommon;
    names.insert(names.end(), own.begin(), own.end());
    for (const auto &name : names) {
      for (const auto &bad : kBadText) {
        const std::string where = endpoint + "?" + name + "=" + bad;
        SCOPED_TRACE(where);
        // With an identifier of a song, so that nothing else refuses first.
        const std::string query =
            "apiKey=root-key&" + (name == "id" ? "" : "id=" + id(a1_.ID) + "&") + name + "=" + bad;
        auto out = quietly("GET", endpoint, query);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, kErrMissingParameter);
        EXPECT_EQ(out.message, "Invalid value of parameter: " + name);
      }
    }
  }
  // A new endpoint joins the table above with the parameters it reads.
  for (auto name : endpointNames())
    EXPECT_TRUE(covered.contains(std::string(name))) << name << " is not in the table";

  // A form body is read the same way, and every value of a repeated
  // parameter counts.
  for (const auto &bad : kBadText) {
    SCOPED_TRACE(bad);
    auto form = quietly("POST", "search3", "", "apiKey=root-key&query=" + bad);
    EXPECT_EQ(form.code, kErrMissingParameter);
    EXPECT_EQ(form.message, "Invalid value of parameter: query");
    auto repeated =
        quietly("GET", "star", "apiKey=root-key&id=" + id(a1_.ID) + "&id=" + id(f1_.ID) + bad);
    EXPECT_EQ(repeated.code, kErrMissingParameter);
    EXPECT_EQ(repeated.message, "Invalid value of parameter: id");
  }
}

TEST_F(SubsonicParamsTest, CredentialsWithBadBytesAreWrongCredentials) {
  struct Case {
    std::string query;
    int code;
    bool lookup; // a statement looks the account up
  };
  const std::string token = "t=" + std::string(32, '0') + "&s=salt";
  for (const auto &bad : kBadText) {
    SCOPED_TRACE(bad);
    // No account has such a name (so none is looked up) and no secret is
    // such bytes.
    for (const Case &c :
         std::vector<Case>{{"u=" + bad + "&" + token, kErrWrongCredentials, false},
                           {"u=alice&t=" + bad + "&s=salt", kErrWrongCredentials, true},
                           {"u=alice&t=00&s=" + bad, kErrWrongCredentials, true},
                           {"apiKey=" + bad, kErrInvalidAPIKey, true}}) {
      SCOPED_TRACE(c.query);
      auto out = quietly("GET", "ping", c.query, {}, c.lookup);
      EXPECT_EQ(out.code, c.code);
    }
  }
}

// ---- counts, sizes and offsets ----

class SubsonicNumbersTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    // Enough rows that a default page, the largest page and a wrapped
    // offset all show differently: 15 albums, 17 songs, 12 of them "Bulk".
    for (int i = 0; i < 12; ++i) {
      const auto album = addAlbum(gamma_, "Bulk " + std::to_string(10 + i), std::nullopt);
      addTrack(album, "Bulk song " + std::to_string(10 + i), "Bulk", 1, 1000);
    }
  }

  // How many records the list at key/element holds.
  std::size_t count(const std::string &endpoint, const std::string &query, const std::string &key,
                    const std::string &element) {
    auto out = outcomeOf(get(endpoint, query));
    if (!out.ok) {
      ADD_FAILURE() << endpoint << "?" << query << ": " << out.code << " " << out.message;
      return SIZE_MAX;
    }
    return out.body[key].value(element, ordered_json::array()).size();
  }
};

// The magnitudes a client may send, in the order of the columns below.
const std::vector<std::string> kNumbers = {
    "2147483648", "4294967296", "4294967297", "9223372036854775808", "-1", "1e308", "1x", ""};

TEST_F(SubsonicNumbersTest, CountsSizesAndOffsetsStayInTheirBounds) {
  struct Case {
    std::string endpoint;
    std::string query; // the others fixed
    std::string key, element;
    std::string parameter;
    std::vector<std::size_t> want; // one per kNumbers
  };
  // A size or count beyond the largest page is the largest page, a
  // negative one the smallest; an offset beyond every list is past the end,
  // a negative one counts as 0; anything not a decimal integer is absent.
  const std::vector<Case> cases = {
      {"getAlbumList2",
       "type=alphabeticalByName",
       "albumList2",
       "album",
       "size",
       {15, 15, 15, 15, 1, 10, 10, 10}},
      {"getAlbumList2",
       "type=alphabeticalByName&size=500",
       "albumList2",
       "album",
       "offset",
       {0, 0, 0, 0, 15, 15, 15, 15}},
      {"getAlbumList",
       "type=newest&size=500",
       "albumList",
       "album",
       "offset",
       {0, 0, 0, 0, 15, 15, 15, 15}},
      {"search3", "query=", "searchResult3", "song", "songCount", {17, 17, 17, 17, 0, 17, 17, 17}},
      {"search3",
       "query=&songCount=500",
       "searchResult3",
       "song",
       "songOffset",
       {0, 0, 0, 0, 17, 17, 17, 17}},
      {"search3",
       "query=&albumCount=500",
       "searchResult3",
       "album",
       "albumOffset",
       {0, 0, 0, 0, 15, 15, 15, 15}},
      {"search3",
       "query=&artistCount=500",
       "searchResult3",
       "artist",
       "artistOffset",
       {0, 0, 0, 0, 3, 3, 3, 3}},
      {"search2",
       "query=&songCount=500",
       "searchResult2",
       "song",
       "songOffset",
       {0, 0, 0, 0, 17, 17, 17, 17}},
      {"getRandomSongs", "", "randomSongs", "song", "size", {17, 17, 17, 17, 1, 10, 10, 10}},
      {"getSongsByGenre",
       "genre=Bulk",
       "songsByGenre",
       "song",
       "count",
       {12, 12, 12, 12, 1, 10, 10, 10}},
      {"getSongsByGenre",
       "genre=Bulk&count=500",
       "songsByGenre",
       "song",
       "offset",
       {0, 0, 0, 0, 12, 12, 12, 12}},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(c.want.size(), kNumbers.size());
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
      const std::string query =
          (c.query.empty() ? "" : c.query + "&") + c.parameter + "=" + kNumbers[i];
      SCOPED_TRACE(c.endpoint + "?" + query);
      EXPECT_EQ(count(c.endpoint, query, c.key, c.element), c.want[i]);
    }
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
