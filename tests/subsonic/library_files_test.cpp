// The files a scan finds, as both APIs serve them: only from inside the
// music folders, however a link on the way points, and under any bytes of
// a name. Files made with ffmpeg, scanned, then asked for through /rest and
// /api.
#include "clients_fixture.h"

#include "accounts/accounts.h"
#include "api/api.h"
#include "http/content_support.h"
#include "library/audio_fixture.h"
#include "media/covers.h"
#include "subsonic/handlers.h"

#include <map>

namespace tamberlo::subsonic::testing {
namespace {

namespace fs = std::filesystem;
using http::testing::wireBody;
using library::testing::addSyncedLyrics;
using library::testing::makePicture;
using library::testing::makeTone;
using library::testing::readFile;

// library/Here/Real   01.mp3, folder.jpg, cover.jpg -> folder.jpg
// library/Here/Away   01.mp3, cover.jpg -> elsewhere/secret.jpg
// library/Here/Swap   01.mp3 (a picture embedded), artist.jpg in Here
// library/Links/in.mp3 -> ../Here/Real/01.mp3
// elsewhere/          secret.jpg, stray.mp3 (a picture and lyrics embedded)
class LibraryFilesTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    music_ = dir_ / "library";
    outside_ = dir_ / "elsewhere";
    secret_ = makePicture(outside_ / "secret.jpg");
    const fs::path picture = makePicture(dir_ / "picture.jpg");
    stray_ = makeTone(outside_ / "stray.mp3", {"artist=Stray", "album=Far", "title=Away"}, picture);
    addSyncedLyrics(stray_, "eng", {{0, "from far away"}});

    makeTone(music_ / "Here/Real/01.mp3", {"artist=Here", "album=Real", "title=One"});
    folderJpg_ = makePicture(music_ / "Here/Real/folder.jpg");
    fs::create_symlink("folder.jpg", music_ / "Here/Real/cover.jpg");
    makeTone(music_ / "Here/Away/01.mp3", {"artist=Here", "album=Away", "title=Two"});
    fs::create_symlink(secret_, music_ / "Here/Away/cover.jpg");
    makeTone(music_ / "Here/Swap/01.mp3", {"artist=Here", "album=Swap", "title=Three"}, picture);
    makePicture(music_ / "Here/artist.jpg");
    fs::create_directories(music_ / "Links");
    fs::create_symlink("../Here/Real/01.mp3", music_ / "Links/in.mp3");

    // Both APIs over one router, serving from the scanned folder alone.
    scanner_ = library::New(poolPtr(), logging::Discard(), {music_});
    const std::vector<std::string> folders{music_};
    auto covers = std::make_shared<media::Covers>(nullptr, folders);
    auto roots = std::make_shared<library::Roots>(folders);
    api_ = std::make_unique<http::Router>();
    Mount(*api_, poolPtr(), logging::Discard(), {}, secrets(),
          std::make_shared<library::ScanJobs>(scanner_), nullptr, covers, nullptr, roots);
    api::Mount(*api_, poolPtr(), logging::Discard(), {.Covers = covers, .Roots = roots});

    auto token = accounts::MintSessionToken();
    ASSERT_TRUE(token);
    const auto digest = accounts::HashSessionToken(*token);
    ASSERT_TRUE(store::Store(pool()).sessions.insert(
        {}, {.UserID = row("alice").ID, .TokenHash = store::Bytes(digest.begin(), digest.end())}));
    session_ = *token;
  }

  library::Stats rescan() {
    auto outcome = scanner_->Scan({});
    EXPECT_FALSE(outcome.error) << outcome.error->message();
    return outcome.stats;
  }

  store::Track trackAt(const fs::path &path) const {
    auto t = store::Store(pool()).tracks.byPath({}, path.string());
    EXPECT_TRUE(t) << path;
    return t ? *t : store::Track{};
  }

  // The scanned albums by name.
  std::map<std::string, ordered_json> albums() const {
    std::map<std::string, ordered_json> out;
    const auto list = payload("getAlbumList2", "type=alphabeticalByName&size=500", "albumList2");
    for (const auto &a : list["album"])
      out[a["name"]] = a;
    return out;
  }

  http::Response native(const std::string &path) const {
    http::Request req;
    req.method = "GET";
    req.path = req.target = path;
    req.headers.add("Authorization", "Bearer " + session_);
    return api_->serve(req);
  }

  // Points the link at path to target instead.
  static void relink(const fs::path &path, const fs::path &target) {
    fs::remove(path);
    fs::create_symlink(target, path);
  }

  fs::path music_, outside_, secret_, stray_, folderJpg_;
  std::string session_;
};

// Every way of asking for a file a link took out of the folders answers "not
// found", the row from the earlier scan notwithstanding; links that stay
// inside are served.
TEST_F(LibraryFilesTest, FilesAreServedOnlyFromInsideTheFolders) {
  rescan();
  const auto listed = albums();
  const std::string real = listed.at("Real")["id"], away = listed.at("Away")["id"],
                    swap = listed.at("Swap")["id"];
  const std::string artist = listed.at("Real")["artistId"];
  const auto one = trackAt(music_ / "Here/Real/01.mp3");
  const auto three = trackAt(music_ / "Here/Swap/01.mp3");
  const auto linked = trackAt(music_ / "Links/in.mp3");

  // Links inside: the cover through cover.jpg -> folder.jpg, the track
  // through Links/in.mp3.
  EXPECT_TRUE(listed.at("Real").contains("coverArt"));
  for (const std::string size : {"", "&size=2000"}) {
    auto cover = get("getCoverArt", "id=" + real + size);
    EXPECT_EQ(cover.status, 200) << size;
    EXPECT_TRUE(wireBody(cover) == readFile(folderJpg_)) << size;
  }
  auto viaLink = get("stream", "id=" + id(linked.ID));
  EXPECT_EQ(viaLink.status, 200);
  EXPECT_TRUE(wireBody(viaLink) == readFile(music_ / "Here/Real/01.mp3"));
  EXPECT_EQ(get("getCoverArt", "id=ar-" + artist).status, 200);

  // A cover leading out from the start is never offered, nor served.
  EXPECT_FALSE(listed.at("Away").contains("coverArt")) << listed.at("Away").dump();
  expectFailure("getCoverArt", "id=" + away, 70, kMsgCoverArtNotFound);

  // Turned outwards after the scan: the rows still name them.
  relink(music_ / "Here/Real/cover.jpg", secret_);
  fs::remove(music_ / "Here/Swap/01.mp3");
  fs::create_symlink(stray_, music_ / "Here/Swap/01.mp3");
  fs::remove(music_ / "Here/artist.jpg");
  fs::create_symlink(secret_, music_ / "Here/artist.jpg");
  fs::remove(folderJpg_);
  exec("UPDATE tracks SET file_path = $2 WHERE id = $1",
       {linked.ID, (music_ / "Links/../../elsewhere/stray.mp3").string()});

  struct Case {
    std::string what, endpoint, query;
  };
  const std::vector<Case> refused = {
      {"a sidecar cover", "getCoverArt", "id=" + real},
      {"a sidecar cover, scaled", "getCoverArt", "id=" + real + "&size=100"},
      {"an embedded picture", "getCoverArt", "id=" + id(three.ID)},
      {"an album's embedded picture", "getCoverArt", "id=" + swap + "&size=100"},
      {"an artist's picture", "getCoverArt", "id=ar-" + artist},
      {"a stream", "stream", "id=" + id(three.ID)},
      {"a transcode", "stream", "id=" + id(three.ID) + "&format=opus"},
      {"a seek", "stream", "id=" + id(three.ID) + "&format=mp3&timeOffset=0.1"},
      {"a download", "download", "id=" + id(three.ID)},
      {"a stored path climbing out", "stream", "id=" + id(linked.ID)},
      {"a stored path climbing out, downloaded", "download", "id=" + id(linked.ID)},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    const bool cover = c.endpoint == "getCoverArt";
    expectFailure(c.endpoint, c.query, 70, cover ? kMsgCoverArtNotFound : kMsgTrackFileNotFound);
  }
  for (const std::string &path : std::vector<std::string>{
           "/api/albums/" + real + "/cover", "/api/tracks/" + three.ID.toString() + "/cover",
           "/api/artists/" + one.ArtistID.toString() + "/image",
           "/api/tracks/" + three.ID.toString() + "/stream",
           "/api/tracks/" + three.ID.toString() + "/stream?format=opus",
           "/api/tracks/" + linked.ID.toString() + "/stream"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(native(path).status, 404);
  }

  // Lyrics come from the track's own file only while it lies inside.
  const auto lyrics = payload("getLyricsBySongId", "id=" + id(three.ID), "lyricsList");
  EXPECT_EQ(lyrics.value("structuredLyrics", ordered_json::array()).size(), 0u) << lyrics.dump();
}

// A name that is not UTF-8 (as older tools wrote Latin-1 names) is scanned,
// listed with U+FFFD in its text, streamed and downloaded by its bytes, and
// keeps its track through rescans and a move.
TEST_F(LibraryFilesTest, FileNamesInAnyBytes) {
  const std::string name = "02 caf\xe9.mp3";
  const fs::path made = makeTone(music_ / "Latin/made.mp3", {"artist=Latin", "album=Bytes"});
  const fs::path latin = music_ / "Latin" / name;
  fs::rename(made, latin);
  const std::string bytes = readFile(latin);
  ASSERT_FALSE(bytes.empty());

  const auto first = rescan();
  EXPECT_EQ(first.Errored, 0);
  EXPECT_EQ(first.Added, first.Scanned);
  const auto track = trackAt(latin);
  ASSERT_EQ(track.FilePath, latin.string());
  EXPECT_EQ(track.Title, "02 caf\uFFFD");

  const auto song = songOf(track);
  EXPECT_EQ(song["title"], "02 caf\uFFFD");
  EXPECT_EQ(song["suffix"], "mp3");
  const auto found = payload("search3", "query=caf", "searchResult3");
  ASSERT_EQ(found["song"].size(), 1u) << found.dump();
  EXPECT_EQ(found["song"][0]["id"], id(track.ID));
  auto xml = get("getSong", "id=" + id(track.ID) + "&f=xml");
  EXPECT_NE(xml.body.find("title=\"02 caf\uFFFD\""), std::string::npos) << xml.body;

  auto streamed = get("stream", "id=" + id(track.ID));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(wireBody(streamed) == bytes);
  auto downloaded = get("download", "id=" + id(track.ID));
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_TRUE(wireBody(downloaded) == bytes);
  EXPECT_EQ(downloaded.headers.get("Content-Disposition"),
            "attachment; filename=\"02 caf_.mp3\"; filename*=UTF-8''02%20caf%EF%BF%BD.mp3");
  auto transcoded = get("stream", "id=" + id(track.ID) + "&format=opus");
  EXPECT_EQ(transcoded.status, 200);
  EXPECT_TRUE(transcoded.stream);
  EXPECT_EQ(native("/api/tracks/" + track.ID.toString() + "/stream").status, 200);

  // Unchanged: skipped, neither added again nor removed.
  const auto again = rescan();
  EXPECT_EQ(again, (library::Stats{.Scanned = first.Scanned, .Skipped = first.Scanned}));

  // Moved to another folder, as the watcher's scan of both folders sees it.
  const fs::path moved = music_ / "Moved\xff" / name;
  fs::create_directories(moved.parent_path());
  fs::rename(latin, moved);
  auto outcome = scanner_->Scan({}, {(music_ / "Latin").string(), moved.parent_path().string()});
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.stats, (library::Stats{.Scanned = 1, .Updated = 1}));
  EXPECT_EQ(trackAt(moved).ID, track.ID);
  EXPECT_FALSE(store::Store(pool()).tracks.byPath({}, latin.string()));
  EXPECT_TRUE(wireBody(get("stream", "id=" + id(track.ID))) == bytes);
  EXPECT_EQ(rescan(), (library::Stats{.Scanned = first.Scanned, .Skipped = first.Scanned}));
}

} // namespace
} // namespace tamberlo::subsonic::testing
