// Incremental scans of chosen folders, and the scans the library starts by
// itself: on changes seen through inotify, and every interval. Real folders,
// a real PostgreSQL.
#include "audio_fixture.h"
#include "library/library.h"
#include "library/watch.h"
#include "testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace tamberlo::library {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::audioFiles;
using testing::CapturedLog;
using testing::TempDir;
namespace fs = std::filesystem;

// Generous: the CI machine is slow and runs the sanitizers.
constexpr auto kPatience = 60s;

bool waitFor(const std::function<bool()> &done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LibraryTest : public testdb::DatabaseTest {
protected:
  store::Store queries() { return store::Store(pool()); }
  std::optional<store::Track> track(const fs::path &path) {
    auto t = queries().tracks.byPath({}, path.string());
    return t ? std::optional(*t) : std::nullopt;
  }
  std::int64_t trackCount() {
    auto rows = pool().Query({}, "SELECT count(*) FROM tracks");
    return rows ? std::stoll(std::string(rows->text(0, 0))) : -1;
  }
  std::vector<json> scans() const {
    std::vector<json> out;
    for (const auto &line : log.withMessage("library scan complete"))
      out.push_back(json::parse(line));
    return out;
  }

  CapturedLog log;
};

// ---- incremental scans ----

using IncrementalScanTest = LibraryTest;

TEST_F(IncrementalScanTest, CoversOnlyTheFoldersGiven) {
  const auto &a = audioFiles();
  TempDir lib;
  const std::string root = lib.path().string();
  auto kept = lib.copy(a.mp3, "one/kept.mp3");
  auto deleted = lib.copy(a.flac, "one/deleted.flac");
  auto elsewhere = lib.copy(a.ogg, "two/elsewhere.ogg");
  Scanner scanner(poolPtr(), log.logger(), {root});
  ASSERT_FALSE(scanner.Scan({}).error);
  EXPECT_EQ(scans().back()["folders"], root);

  fs::remove(deleted);
  fs::remove(elsewhere); // outside the folder scanned: stays until its folder is
  auto added = lib.copy(a.m4a, "one/deeper/added.m4a");
  // Given twice, and once below itself: walked once.
  auto outcome = scanner.Scan({}, {root + "/one/", root + "/one", root + "/one/deeper"});
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = 2, .Added = 1, .Skipped = 1, .Removed = 1}));
  EXPECT_TRUE(track(kept));
  EXPECT_TRUE(track(added));
  EXPECT_FALSE(track(deleted));
  EXPECT_TRUE(track(elsewhere));
  EXPECT_EQ(scans().back()["folders"], root + "/one");

  // The root itself, given as a folder, is a full walk.
  ASSERT_FALSE(scanner.Scan({}, {root}).error);
  EXPECT_FALSE(track(elsewhere));
}

// A folder that no longer exists loses its tracks, unless its root is gone
// or empty (an unmounted disk's mount point).
TEST_F(IncrementalScanTest, VanishedFolders) {
  const auto &a = audioFiles();
  TempDir lib, other;
  const std::string root = lib.path().string(), otherRoot = other.path().string();
  auto gone = lib.copy(a.mp3, "gone/deep/x.mp3");
  lib.copy(a.flac, "stays/y.flac");
  auto unmounted = other.copy(a.ogg, "album/z.ogg");
  Scanner scanner(poolPtr(), log.logger(), {root, otherRoot});
  ASSERT_FALSE(scanner.Scan({}).error);

  fs::remove_all(lib.path() / "gone");
  fs::remove_all(other.path() / "album"); // the root is left empty
  auto outcome = scanner.Scan({}, {root + "/gone", otherRoot + "/album"});
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.stats, (Stats{.Removed = 1}));
  EXPECT_FALSE(track(gone));
  EXPECT_TRUE(track(unmounted));

  // Nor when the root is missing altogether.
  const std::string missingRoot = root + "-missing";
  Scanner missing(poolPtr(), log.logger(), {otherRoot, missingRoot});
  EXPECT_EQ(missing.Scan({}, {missingRoot + "/album"}).stats, Stats{});
  EXPECT_EQ(trackCount(), 2);
}

TEST_F(IncrementalScanTest, FoldersOutsideTheRootsAreRefused) {
  TempDir lib;
  const std::string root = lib.path().string();
  Scanner scanner(poolPtr(), log.logger(), {root});
  const std::vector<std::vector<std::string>> cases = {
      {root + "-other/a"}, {root + "/a", "/elsewhere"}, {root + "/.."}, {}};
  for (const auto &folders : cases) {
    auto outcome = scanner.Scan({}, folders);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(ErrorKind::Invalid)) << outcome.error->message();
  }
  EXPECT_TRUE(scans().empty());
}

// ---- the watcher ----

class WatchTest : public LibraryTest {
protected:
  void watch(const std::string &root, WatchOptions options = {.quiet = 300ms, .maxDelay = 30s}) {
    jobs_ = std::make_shared<ScanJobs>(New(poolPtr(), log.logger(), {root}));
    auto started = Watcher::Start(jobs_, {root}, log.logger(), options);
    ASSERT_TRUE(started) << started.error().message();
    watcher_ = std::move(*started);
    ASSERT_TRUE(waitFor([&] { return watcher_->ready(); }));
  }
  void TearDown() override {
    watcher_.reset(); // before the database goes
    LibraryTest::TearDown();
  }
  ScanJobs &jobs() { return *jobs_; }

private:
  std::shared_ptr<ScanJobs> jobs_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatchTest, ChangedFilesAndFoldersReachTheCatalogue) {
  const auto &a = audioFiles();
  TempDir lib;
  const std::string root = lib.path().string();
  auto first = lib.copy(a.mp3, "album/first.mp3");
  lib.copy(a.flac, "other/kept.flac");
  watch(root);
  ASSERT_FALSE(jobs().run({}).error);

  // A new file: its folder alone is scanned.
  auto added = lib.copy(a.ogg, "album/added.ogg");
  ASSERT_TRUE(waitFor([&] { return scans().size() == 2 && track(added); }));
  EXPECT_EQ(scans().back()["folders"], root + "/album");

  // A file written again.
  fs::copy_file(a.id3v1Mp3, first, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(waitFor([&] { return track(first) && track(first)->Title == "Old Title"; }));

  // A file deleted.
  fs::remove(added);
  ASSERT_TRUE(waitFor([&] { return !track(added); }));

  // A new folder with a folder inside, filled as it is made.
  auto nested = lib.copy(a.m4a, "new/disc 1/nested.m4a");
  ASSERT_TRUE(waitFor([&] { return track(nested).has_value(); }));
  // and a file added later in it, seen through the watch added on the way.
  auto later = lib.copy(a.mp3, "new/disc 1/later.mp3");
  ASSERT_TRUE(waitFor([&] { return track(later).has_value(); }));

  // A folder deleted whole.
  fs::remove_all(lib.path() / "new");
  ASSERT_TRUE(waitFor([&] { return !track(nested) && !track(later); }));
  EXPECT_EQ(trackCount(), 2);
}

TEST_F(WatchTest, RenamedFolderKeepsItsTracks) {
  const auto &a = audioFiles();
  TempDir lib;
  const std::string root = lib.path().string();
  auto one = lib.copy(a.mp3, "artist/old name/one.mp3");
  auto two = lib.copy(a.flac, "artist/old name/cd2/two.flac");
  watch(root);
  ASSERT_FALSE(jobs().run({}).error);
  const Uuid oneID = track(one)->ID, twoID = track(two)->ID;

  const fs::path renamed = lib.path() / "artist" / "new name";
  fs::rename(lib.path() / "artist" / "old name", renamed);
  ASSERT_TRUE(waitFor([&] { return track(renamed / "one.mp3").has_value(); }));
  EXPECT_EQ(track(renamed / "one.mp3")->ID, oneID);
  ASSERT_TRUE(track(renamed / "cd2" / "two.flac"));
  EXPECT_EQ(track(renamed / "cd2" / "two.flac")->ID, twoID);
  EXPECT_FALSE(track(one));
  EXPECT_EQ(trackCount(), 2);

  // Its folders are watched under their new names.
  auto added = lib.copy(a.ogg, "artist/new name/cd2/three.ogg");
  ASSERT_TRUE(waitFor([&] { return track(added).has_value(); }));
}

// A picture written or deleted beside the music changes what the catalogue
// offers, though no audio file changed: its folder is scanned.
TEST_F(WatchTest, PicturesReachTheCatalogue) {
  TempDir lib;
  const std::string root = lib.path().string();
  auto song = testing::makeTone(lib.path() / "Painter/Canvas/01.mp3",
                                {"artist=Painter", "album=Canvas", "title=Oil"});
  watch(root);
  ASSERT_FALSE(jobs().run({}).error);
  auto album = [&] { return *queries().albums.byID({}, track(song)->AlbumID); };
  auto artist = [&] { return *queries().artists.byID({}, track(song)->ArtistID); };
  ASSERT_FALSE(album().HasCover);

  const auto before = scans().size();
  const auto cover = testing::makePicture(lib.path() / "Painter/Canvas/cover.jpg");
  ASSERT_TRUE(waitFor([&] { return album().HasCover; }));
  // The scan's record is written after its rows: wait for it too.
  ASSERT_TRUE(waitFor([&] { return scans().size() > before; }));
  EXPECT_EQ(scans().back()["folders"], root + "/Painter/Canvas");
  fs::remove(cover);
  ASSERT_TRUE(waitFor([&] { return !album().HasCover; }));

  const auto image = testing::makePicture(lib.path() / "Painter/artist.png");
  ASSERT_TRUE(waitFor([&] { return artist().HasImage; }));
  fs::remove(image);
  ASSERT_TRUE(waitFor([&] { return !artist().HasImage; }));
}

// Twenty files written one after the other, as a slow copy writes them, are
// one scan.
TEST_F(WatchTest, CopiedAlbumIsOneScan) {
  const auto &a = audioFiles();
  TempDir lib;
  const std::string root = lib.path().string();
  watch(root, {.quiet = 3s, .maxDelay = 120s});
  for (int i = 0; i < 20; ++i) {
    lib.copy(a.mp3, "album/" + std::to_string(i) + ".mp3");
    // Pacing the copy, far below the quiet period: a watcher that scanned
    // at once would see the album part written.
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waitFor([&] { return !scans().empty(); }));
  const auto first = scans().front();
  EXPECT_EQ(first["added"], 20) << first.dump();
  EXPECT_EQ(first["folders"], root + "/album");
}

TEST_F(WatchTest, PeriodicScansRunUntilStopped) {
  TempDir lib;
  lib.copy(audioFiles().mp3, "a.mp3");
  auto jobs = std::make_shared<ScanJobs>(New(poolPtr(), log.logger(), {lib.path().string()}));
  {
    PeriodicScans periodic(jobs, 100ms, log.logger());
    ASSERT_TRUE(waitFor([&] { return scans().size() >= 2; }));
  }
  const auto after = scans().size();
  EXPECT_EQ(scans().front()["folders"], lib.path().string());
  EXPECT_EQ(scans().size(), after) << "no scan once stopped";
}

} // namespace
} // namespace tamberlo::library
