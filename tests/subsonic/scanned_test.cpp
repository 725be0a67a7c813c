// What a scan finds of pictures and dates, as both APIs answer it: files
// made with ffmpeg, scanned, then asked for through /rest and /api. A record
// offers a picture exactly where getCoverArt (or the native cover route)
// finds one, and a date carries only the parts its tag gave.
#include "clients_fixture.h"

#include "accounts/accounts.h"
#include "api/api.h"
#include "library/audio_fixture.h"
#include "media/covers.h"
#include "subsonic/handlers.h"

#include <map>

namespace tamberlo::subsonic::testing {
namespace {

namespace fs = std::filesystem;
using library::testing::makePicture;
using library::testing::makeTone;

// Painter/Canvas (2015, cover.jpg), Painter/Sketches (2015-06, nothing),
// Painter/artist.jpg; Singer/Tape (2015-06-07, a picture embedded),
// Singer/Bare (year 1, nothing). Scanned once.
class ScannedTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    music_ = dir_ / "scan";
    const fs::path picture = makePicture(dir_ / "picture.jpg");
    makeTone(music_ / "Painter/Canvas/01.mp3",
             {"artist=Painter", "album=Canvas", "title=Oil", "date=2015"});
    makePicture(music_ / "Painter/Canvas/cover.jpg");
    makeTone(music_ / "Painter/Sketches/01.flac",
             {"artist=Painter", "album=Sketches", "title=Pencil", "date=2015-06"});
    makePicture(music_ / "Painter/artist.jpg");
    makeTone(music_ / "Singer/Tape/01.mp3",
             {"artist=Singer", "album=Tape", "title=Hiss", "date=2015-06-07"}, picture);
    makeTone(music_ / "Singer/Bare/01.mp3",
             {"artist=Singer", "album=Bare", "title=Plain", "date=1"});

    // Both APIs over one router, their covers bounded by the scanned folder.
    auto covers = std::make_shared<media::Covers>(nullptr, std::vector<std::string>{music_});
    api_ = std::make_unique<http::Router>();
    Mount(*api_, poolPtr(), logging::Discard(), {}, secrets(),
          std::make_shared<library::ScanJobs>(scanner_), nullptr, covers);
    api::Mount(*api_, poolPtr(), logging::Discard(), {.Covers = covers});
    rescan();

    auto token = accounts::MintSessionToken();
    ASSERT_TRUE(token);
    const auto digest = accounts::HashSessionToken(*token);
    ASSERT_TRUE(store::Store(pool()).sessions.insert(
        {}, {.UserID = row("alice").ID, .TokenHash = store::Bytes(digest.begin(), digest.end())}));
    session_ = *token;
  }

  void rescan() {
    auto outcome = scanner_->Scan({});
    ASSERT_FALSE(outcome.error) << outcome.error->message();
  }

  // The scanned albums by name, as getAlbumList2 lists them.
  std::map<std::string, ordered_json> albums() const {
    std::map<std::string, ordered_json> out;
    const auto list = payload("getAlbumList2", "type=alphabeticalByName&size=500", "albumList2");
    for (const auto &a : list["album"])
      out[a["name"]] = a;
    return out;
  }

  // A native API answer for alice, parsed.
  nlohmann::json native(const std::string &path) const {
    http::Request req;
    req.method = "GET";
    req.path = req.target = path;
    req.headers.add("Authorization", "Bearer " + session_);
    auto res = api_->serve(req);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  int nativeStatus(const std::string &path) const {
    http::Request req;
    req.method = "GET";
    req.path = req.target = path;
    req.headers.add("Authorization", "Bearer " + session_);
    return api_->serve(req).status;
  }

  fs::path music_;
  std::string session_;
};

TEST_F(ScannedTest, PicturesAreOfferedOnlyWhereTheyExist) {
  struct Want {
    std::string album, artist;
    bool cover, artistImage;
  };
  const std::vector<Want> wants = {{"Canvas", "Painter", true, true},
                                   {"Sketches", "Painter", false, true},
                                   {"Tape", "Singer", true, false},
                                   {"Bare", "Singer", false, false}};
  const auto listed = albums();
  for (const auto &want : wants) {
    SCOPED_TRACE(want.album);
    ASSERT_TRUE(listed.contains(want.album));
    const auto &entry = listed.at(want.album);
    const std::string albumID = entry["id"];
    EXPECT_EQ(entry.contains("coverArt"), want.cover) << entry.dump();

    // The album, its songs, the song alone, the album as a folder.
    const auto album = payload("getAlbum", "id=" + albumID, "album");
    EXPECT_EQ(album.contains("coverArt"), want.cover);
    ASSERT_EQ(album["song"].size(), 1u);
    const auto &song = album["song"][0];
    EXPECT_EQ(song.contains("coverArt"), want.cover) << song.dump();
    EXPECT_EQ(
        payload("getSong", "id=" + song["id"].get<std::string>(), "song").contains("coverArt"),
        want.cover);
    const auto folder = payload("getMusicDirectory", "id=" + albumID, "directory");
    EXPECT_EQ(folder["child"][0].contains("coverArt"), want.cover);
    const auto artistFolder =
        payload("getMusicDirectory", "id=" + entry["artistId"].get<std::string>(), "directory");
    for (const auto &child : artistFolder["child"])
      if (child["id"] == albumID) {
        EXPECT_EQ(child.contains("coverArt"), want.cover) << child.dump();
      }

    // What is offered is served; what is not answers "not found", as before.
    if (want.cover) {
      EXPECT_EQ(album["coverArt"], albumID);
      EXPECT_EQ(get("getCoverArt", "id=" + album["coverArt"].get<std::string>()).status, 200);
    } else {
      expectFailure("getCoverArt", "id=" + albumID, 70, kMsgCoverArtNotFound);
      expectFailure("getCoverArt", "id=" + song["id"].get<std::string>(), 70, kMsgCoverArtNotFound);
    }

    // The artist, with its picture where its folder has one.
    const std::string artistID = entry["artistId"];
    const auto artist = payload("getArtist", "id=" + artistID, "artist");
    EXPECT_EQ(artist.value("coverArt", ""), want.artistImage ? "ar-" + artistID : "");
    if (want.artistImage)
      EXPECT_EQ(get("getCoverArt", "id=ar-" + artistID).status, 200);
    else
      expectFailure("getCoverArt", "id=ar-" + artistID, 70, kMsgCoverArtNotFound);

    // The native records carry the links on the same rule.
    const auto nativeAlbum = native("/api/albums/" + albumID);
    EXPECT_EQ(nativeAlbum.contains("cover_url"), want.cover) << nativeAlbum.dump();
    ASSERT_EQ(nativeAlbum["tracks"].size(), 1u);
    EXPECT_EQ(nativeAlbum["tracks"][0].contains("cover_url"), want.cover);
    const auto nativeArtist = native("/api/artists/" + artistID);
    EXPECT_EQ(nativeArtist.contains("image_url"), want.artistImage) << nativeArtist.dump();
    for (const auto &a : nativeArtist["albums"])
      if (a["id"] == albumID) {
        EXPECT_EQ(a.contains("cover_url"), want.cover);
      }
    if (want.cover)
      EXPECT_EQ(nativeStatus(nativeAlbum.value("cover_url", "")), 200);
    else
      EXPECT_EQ(nativeStatus("/api/albums/" + albumID + "/cover"), 404);
    if (want.artistImage) {
      EXPECT_EQ(nativeStatus(nativeArtist.value("image_url", "")), 200);
    }
  }

  // Pictures come and go between scans: the next scan's records follow.
  fs::remove(music_ / "Painter/Canvas/cover.jpg");
  makePicture(music_ / "Painter/Sketches/cover.png");
  fs::remove(music_ / "Painter/artist.jpg");
  rescan();
  const auto after = albums();
  EXPECT_FALSE(after.at("Canvas").contains("coverArt"));
  EXPECT_TRUE(after.at("Sketches").contains("coverArt"));
  EXPECT_EQ(get("getCoverArt", "id=" + after.at("Sketches")["id"].get<std::string>()).status, 200);
  const std::string painter = after.at("Canvas")["artistId"];
  EXPECT_FALSE(payload("getArtist", "id=" + painter, "artist").contains("coverArt"));
  EXPECT_FALSE(native("/api/artists/" + painter).contains("image_url"));
}

TEST_F(ScannedTest, DatesCarryOnlyTheKnownParts) {
  const std::vector<std::tuple<std::string, ordered_json, int>> wants = {
      {"Canvas", {{"year", 2015}}, 2015},
      {"Sketches", {{"year", 2015}, {"month", 6}}, 2015},
      {"Tape", {{"year", 2015}, {"month", 6}, {"day", 7}}, 2015},
      {"Bare", {{"year", 1}}, 1}};
  const auto listed = albums();
  for (const auto &[name, date, year] : wants) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(listed.contains(name));
    const auto &entry = listed.at(name);
    EXPECT_EQ(entry.value("releaseDate", ordered_json()), date);
    EXPECT_EQ(entry.value("year", 0), year);
    const std::string albumID = entry["id"];
    const auto album = payload("getAlbum", "id=" + albumID, "album");
    EXPECT_EQ(album.value("releaseDate", ordered_json()), date);
    EXPECT_EQ(album.value("year", 0), year);
    EXPECT_EQ(native("/api/albums/" + albumID).value("year", 0), year);
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
