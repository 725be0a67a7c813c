#include "audio_fixture.h"
#include "library/library.h"
#include "library/tags.h"
#include "testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlo::library {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::audioFiles;
using testing::CapturedLog;
using testing::PathOverride;
using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> keys(const ordered_json &rec) {
  std::vector<std::string> out;
  for (const auto &[k, v] : rec.items())
    out.push_back(k);
  return out;
}

ordered_json only(const CapturedLog &log, std::string_view msg) {
  auto lines = log.withMessage(msg);
  EXPECT_EQ(lines.size(), 1u) << msg;
  return lines.empty() ? ordered_json() : ordered_json::parse(lines.front());
}

std::vector<ordered_json> all(const CapturedLog &log, std::string_view msg) {
  std::vector<ordered_json> out;
  for (const auto &line : log.withMessage(msg))
    out.push_back(ordered_json::parse(line));
  return out;
}

class ScanTest : public testdb::DatabaseTest {
protected:
  ScanOutcome scan(std::vector<std::string> paths,
                   std::chrono::milliseconds progress = defaultProgressInterval) {
    Scanner scanner(poolPtr(), log.logger(), std::move(paths), progress);
    return scanner.Scan({});
  }
  store::Store queries() { return store::Store(pool()); }
  std::optional<store::Track> track(const fs::path &path) {
    auto t = queries().tracks.byPath({}, path.string());
    return t ? std::optional(*t) : std::nullopt;
  }
  std::string artistName(const Uuid &id) { return queries().artists.byID({}, id)->Name; }
  std::string albumTitle(const Uuid &id) { return queries().albums.byID({}, id)->Title; }
  std::vector<std::string> artistNames() {
    std::vector<std::string> names;
    auto artists = queries().artists.all({});
    for (const auto &a : *artists)
      names.push_back(a.Name);
    std::ranges::sort(names);
    return names;
  }

  CapturedLog log;
};

// After a scan that ran to its end every audio file is accounted for once.
void expectBalanced(const Stats &s, std::int64_t walkErrors) {
  EXPECT_EQ(s.Scanned, s.Added + s.Updated + s.Skipped + (s.Errored - walkErrors));
}

TEST(StatsJSON, SixKeysInOrder) {
  Stats s{.Scanned = 5, .Added = 1, .Updated = 2, .Skipped = 0, .Errored = 3, .Removed = 4};
  EXPECT_EQ(s.toJSON(),
            R"({"scanned":5,"added":1,"updated":2,"skipped":0,"errored":3,"removed":4})");
}

TEST(SortKey, DropsOneLeadingEnglishArticle) {
  const std::pair<const char *, const char *> cases[] = {
      {"The Beatles", "Beatles"},
      {"THE WHO", "WHO"},
      {"the the", "the"},
      {"Theatre of Tragedy", "Theatre of Tragedy"},
      {"The", "The"},
      {"The ", ""},
      {" The Band", " The Band"},
      {"A Tribe Called Quest", "A Tribe Called Quest"},
      {"The Wall", "Wall"},
      {"", ""}};
  for (auto [in, want] : cases)
    EXPECT_EQ(sortKey(in), want) << in;
}

TEST(ReleaseDateFromYear, ValidRange) {
  using namespace std::chrono;
  const std::pair<int, std::optional<Date>> cases[] = {
      {0, std::nullopt},
      {1, year(1) / January / 1},
      {2024, year(2024) / January / 1},
      {9999, year(9999) / January / 1},
      {-5, std::nullopt},
      {10000, std::nullopt},
  };
  for (const auto &[y, want] : cases)
    EXPECT_EQ(releaseDateFromYear(y), want) << y;
}

TEST_F(ScanTest, CatalogueRowsCountersAndRescans) {
  const auto &a = audioFiles();
  TempDir lib;
  for (const auto &f : a.fourFormats())
    lib.copy(f, "album/" + f.filename().string());
  auto upper = lib.copy(a.mp3, "album/SHOUT.MP3");
  lib.write("album/cover.wav", "RIFF");
  lib.write("album/README", "text");
  auto inFlacDir = lib.copy(a.otherArtist, "x.flac/other.flac"); // a folder, walked into
  auto hidden = lib.copy(a.bareMp3, ".hidden/live.at.home.mp3");
  auto untagged = lib.copy(a.untaggedMp3, "untagged.mp3");
  const std::string root = lib.path().string();

  auto first = scan({root}, 0ms);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.stats, (Stats{.Scanned = 8, .Added = 7, .Errored = 1}));
  expectBalanced(first.stats, 0);

  auto full = track(lib.path() / "album/full.mp3");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Title, "Song mp3");
  EXPECT_EQ(artistName(full->ArtistID), "The Testers");
  EXPECT_EQ(albumTitle(full->AlbumID), "First Light");
  EXPECT_EQ(full->TrackNumber, 3);
  EXPECT_EQ(full->DiscNumber, 2);
  EXPECT_EQ(full->Genre, "Rock");
  EXPECT_EQ(full->FileFormat, "mp3");
  EXPECT_EQ(full->FileSize, static_cast<std::int64_t>(fs::file_size(a.mp3)));
  EXPECT_NEAR(full->DurationMs, 1541, 50);
  EXPECT_GT(full->Bitrate.value_or(0), 0);
  EXPECT_EQ(full->ContentType, "audio/mpeg");
  EXPECT_EQ(full->Mbid, std::nullopt);
  for (const char *ext : {"flac", "ogg", "m4a"}) {
    auto t = track(lib.path() / ("album/full." + std::string(ext)));
    ASSERT_TRUE(t) << ext;
    EXPECT_EQ(t->FileFormat, ext);
    EXPECT_EQ(t->AlbumID, full->AlbumID) << "one album row for one artist and title";
  }
  EXPECT_EQ(track(upper)->FileFormat, "mp3");

  auto other = track(inFlacDir);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Title, "other");
  EXPECT_EQ(artistName(other->ArtistID), "Band B");

  auto bare = track(hidden);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Title, "live.at.home");
  EXPECT_EQ(artistName(bare->ArtistID), "Unknown Artist");
  EXPECT_EQ(albumTitle(bare->AlbumID), "Unknown Album");
  EXPECT_EQ(bare->TrackNumber, std::nullopt);
  EXPECT_EQ(bare->DiscNumber, std::nullopt);
  EXPECT_EQ(bare->Genre, std::nullopt);
  auto artist = queries().artists.byName({}, "The Testers");
  EXPECT_EQ(artist->SortName, "Testers");

  EXPECT_FALSE(track(untagged));
  auto failed = only(log, "library scan file error");
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"time", "level", "msg", "path", "err"}));
  EXPECT_EQ(failed["level"], "WARN");
  EXPECT_EQ(failed["path"], untagged.string());
  EXPECT_EQ(failed["err"], "tag read: no tags found");

  auto done = only(log, "library scan complete");
  EXPECT_EQ(keys(done),
            (std::vector<std::string>{"time", "level", "msg", "scanned", "added", "updated",
                                      "skipped", "errored", "removed", "folders", "duration_ms"}));
  EXPECT_EQ(done["scanned"], 8);
  EXPECT_EQ(done["added"], 7);
  EXPECT_EQ(done["errored"], 1);

  // With a zero interval every file gets a progress record, naming the file
  // about to be scanned and the counters before it (rows still waiting to be
  // written are not counted as added yet).
  auto progress = all(log, "library scan progress");
  ASSERT_EQ(progress.size(), 8u);
  EXPECT_EQ(keys(progress[0]), (std::vector<std::string>{"time", "level", "msg", "scanned", "added",
                                                         "updated", "skipped", "errored", "path"}));
  EXPECT_EQ(progress[0]["path"], hidden.string()); // ".hidden" sorts first
  EXPECT_EQ(progress[0]["scanned"], 0);
  EXPECT_EQ(progress[7]["path"], inFlacDir.string()); // "x.flac" sorts last
  EXPECT_EQ(progress[7]["scanned"], 7);
  EXPECT_LE(progress[7]["added"], 6);
  EXPECT_EQ(progress[7]["errored"], 1);

  // Unchanged: everything tagged is skipped.
  auto second = scan({root});
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.stats, (Stats{.Scanned = 8, .Skipped = 7, .Errored = 1}));

  // A modification time past the row's update makes the file new again.
  const Uuid upperID = track(upper)->ID;
  fs::last_write_time(upper, fs::file_time_type::clock::now() + 1h);
  auto third = scan({root});
  EXPECT_EQ(third.stats, (Stats{.Scanned = 8, .Updated = 1, .Skipped = 6, .Errored = 1}));
  EXPECT_EQ(track(upper)->ID, upperID) << "the same row, rewritten";
}

TEST_F(ScanTest, RootsAsConfigured) {
  TempDir lib;
  auto file = lib.copy(audioFiles().ogg, "single/one.ogg");
  lib.copy(audioFiles().mp3, "real/below.mp3");
  fs::create_directory_symlink(lib.path() / "real", lib.path() / "linked");
  const std::string missing = (lib.path() / "missing").string();

  auto outcome = scan({missing, file.string(), (lib.path() / "linked").string()});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = 1, .Added = 1, .Errored = 1}));
  expectBalanced(outcome.stats, 1);
  EXPECT_TRUE(track(file)) << "a file given as root is scanned alone, under its own path";
  auto walkErr = only(log, "library scan walk error");
  EXPECT_EQ(keys(walkErr), (std::vector<std::string>{"time", "level", "msg", "path", "err"}));
  EXPECT_EQ(walkErr["path"], missing);
  EXPECT_EQ(walkErr["err"], "lstat " + missing + ": no such file or directory");

  auto none = scan({});
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.stats, Stats{});
  EXPECT_EQ(all(log, "library scan complete").size(), 2u);
}

TEST_F(ScanTest, BadInputNeverStopsTheScan) {
  const auto &a = audioFiles();
  TempDir lib;
  auto cut = [&](const fs::path &from, std::size_t n, const std::string &name) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return lib.write(name, bytes);
  };
  struct Case {
    fs::path path;
    std::string errPrefix;
  };
  std::vector<Case> cases = {
      {cut(a.mp3, 64, "a-truncated.mp3"), "tag read: "},
      {cut(a.m4a, 3000, "b-truncated.m4a"), "tag read: "},
      {lib.write("c-noise.ogg", std::string(3000, '\x5a')), "tag read: "},
      {lib.write("d-empty.flac", ""), "tag read: "},
      {lib.path() / "e-folder.mp3", "tag read: read: "}, // a link to a folder: opens, reads fail
      {lib.path() / "f-vanished.mp3", "stat: stat "},    // listed, gone before stat
  };
  fs::create_directory(lib.path() / "folder");
  fs::create_symlink(lib.path() / "folder", lib.path() / "e-folder.mp3");
  fs::create_symlink(lib.path() / "no-such-target", lib.path() / "f-vanished.mp3");
  if (::geteuid() != 0) {
    auto locked = lib.copy(a.mp3, "g-unreadable.mp3");
    fs::permissions(locked, fs::perms::none);
    cases.push_back({locked, "open: open "});
  } else {
    std::cout << "[ INFO     ] g-unreadable.mp3 row left out: permission bits do not stop "
                 "root; e-folder.mp3 covers a file that opens but cannot be read\n";
  }
  auto good = lib.copy(a.flac, "z-good.flac");

  auto outcome = scan({lib.path().string()});
  ASSERT_FALSE(outcome.error);
  const auto bad = static_cast<std::int64_t>(cases.size());
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = bad + 1, .Added = 1, .Errored = bad}));
  EXPECT_TRUE(track(good));
  auto errors = all(log, "library scan file error");
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errors[i]["path"], cases[i].path.string());
    EXPECT_TRUE(errors[i]["err"].get<std::string>().starts_with(cases[i].errPrefix))
        << errors[i]["err"];
    EXPECT_FALSE(track(cases[i].path));
  }
}

// ---- upkeep: vanished files, moves, reader versions ----

class UpkeepTest : public ScanTest {
protected:
  // A listener who played and starred the track, so what goes with a track
  // can be seen going or staying.
  void annotate(const Uuid &trackID) {
    ASSERT_TRUE(pool().Exec({}, "INSERT INTO users (id, username, password_hash, api_token) "
                                "VALUES ('01234567-89ab-cdef-0123-456789abcdef', 'ann', 'x', 'x') "
                                "ON CONFLICT DO NOTHING"));
    ASSERT_TRUE(pool().Exec({},
                            "INSERT INTO track_annotations (user_id, track_id, album_id, "
                            "starred_at, play_count) SELECT "
                            "'01234567-89ab-cdef-0123-456789abcdef', id, album_id, now(), 3 "
                            "FROM tracks WHERE id = $1",
                            {trackID}));
  }
  std::int64_t count(const std::string &sql) {
    auto rows = pool().Query({}, sql);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::stoll(std::string(rows->text(0, 0))) : -1;
  }
};

TEST_F(UpkeepTest, VanishedFilesGoWithWhatOnlyTheyHeld) {
  const auto &a = audioFiles();
  TempDir lib;
  auto kept = lib.copy(a.mp3, "testers/full.mp3");
  auto gone = lib.copy(a.otherArtist, "band-b/other.flac"); // the only file of its album and artist
  const std::string root = lib.path().string();
  ASSERT_FALSE(scan({root}).error);
  const auto goneTrack = track(gone);
  ASSERT_TRUE(goneTrack);
  annotate(goneTrack->ID);

  fs::remove(gone);
  auto outcome = scan({root});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = 1, .Skipped = 1, .Removed = 1}));
  EXPECT_FALSE(track(gone));
  EXPECT_TRUE(track(kept));
  EXPECT_EQ(artistNames(), std::vector<std::string>{"The Testers"});
  EXPECT_EQ(count("SELECT count(*) FROM albums"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM track_annotations"), 0);
  const auto records = all(log, "library scan complete");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["removed"], 1);
}

// A root that is gone, or empty as an unmounted disk's mount point is,
// removes nothing; another root of the same scan is still kept up.
TEST_F(UpkeepTest, MissingOrEmptyRootsRemoveNothing) {
  const auto &a = audioFiles();
  TempDir lib, other;
  lib.copy(a.mp3, "one/full.mp3");
  auto otherFile = other.copy(a.flac, "two/full.flac");
  const std::string root = lib.path().string(), otherRoot = other.path().string();
  ASSERT_FALSE(scan({root, otherRoot}).error);

  fs::remove_all(lib.path() / "one");
  const fs::path moved = lib.path().string() + "-unmounted";
  fs::rename(other.path(), moved);
  auto empty = scan({root, otherRoot});
  EXPECT_EQ(empty.stats.Removed, 0);
  EXPECT_EQ(count("SELECT count(*) FROM tracks"), 2);
  EXPECT_EQ(all(log, "library root holds no audio files; its tracks are kept").size(), 1u);

  fs::rename(moved, other.path());
  lib.copy(a.ogg, "three/full.ogg");
  auto back = scan({root, otherRoot});
  EXPECT_EQ(back.stats, (Stats{.Scanned = 2, .Added = 1, .Skipped = 1, .Removed = 1}));
  EXPECT_TRUE(track(otherFile));
  EXPECT_EQ(count("SELECT count(*) FROM tracks"), 2);
}

TEST_F(UpkeepTest, MovedFilesKeepTheirTrack) {
  const auto &a = audioFiles();
  TempDir lib;
  auto before = lib.copy(a.mp3, "old/full.mp3");
  auto stays = lib.copy(a.flac, "old/full.flac");
  const std::string root = lib.path().string();
  ASSERT_FALSE(scan({root}).error);
  const Uuid id = track(before)->ID;
  annotate(id);

  // Moved to another folder and renamed; the other file copied, so its
  // original is still there and the copy is a new track.
  const auto after = lib.path() / "new/renamed.mp3";
  fs::create_directories(after.parent_path());
  fs::rename(before, after);
  auto copy = lib.copy(stays, "new/copy.flac");
  auto outcome = scan({root});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = 3, .Added = 1, .Updated = 1, .Skipped = 1}));
  ASSERT_TRUE(track(after));
  EXPECT_EQ(track(after)->ID, id);
  EXPECT_FALSE(track(before));
  EXPECT_EQ(count("SELECT play_count FROM track_annotations"), 3);
  EXPECT_NE(track(copy)->ID, track(stays)->ID);
}

// Rows stored by an older reader are read again although their files did
// not change.
TEST_F(UpkeepTest, OlderReaderRowsAreReadAgain) {
  TempDir lib;
  lib.copy(audioFiles().mp3, "full.mp3");
  lib.copy(audioFiles().flac, "full.flac");
  const std::string root = lib.path().string();
  ASSERT_FALSE(scan({root}).error);
  EXPECT_EQ(count("SELECT count(*) FROM tracks WHERE scanner_version = " +
                  std::to_string(kScannerVersion)),
            2);
  ASSERT_TRUE(pool().Exec({}, "UPDATE tracks SET scanner_version = scanner_version - 1 "
                              "WHERE file_path LIKE '%.mp3'"));
  EXPECT_EQ(scan({root}).stats, (Stats{.Scanned = 2, .Updated = 1, .Skipped = 1}));
  EXPECT_EQ(scan({root}).stats, (Stats{.Scanned = 2, .Skipped = 2}));
}

TEST_F(ScanTest, ArtistAndAlbumResolution) {
  Scanner scanner(poolPtr(), log.logger(), {});
  auto q = queries();
  auto first = scanner.resolveArtist({}, q, "The Band");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SortName, "Band");
  // A stored row is reused as it is, sort name included.
  ASSERT_TRUE(pool().Exec({}, "UPDATE artists SET sort_name = 'custom'"));
  auto again = scanner.resolveArtist({}, q, "The Band");
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->SortName, "custom");
  auto otherCase = scanner.resolveArtist({}, q, "THE BAND");
  EXPECT_NE(otherCase->ID, first->ID);

  using namespace std::chrono;
  const std::tuple<int, std::optional<Date>, bool> years[] = {
      {0, std::nullopt, false},          {1, year(1) / January / 1, false},
      {2024, year(2024) / 1 / 1, false}, {9999, year(9999) / 1 / 1, false},
      {-5, std::nullopt, true},          {10000, std::nullopt, true},
  };
  for (const auto &[y, date, warns] : years) {
    CapturedLog yearLog;
    Scanner s(poolPtr(), yearLog.logger(), {});
    const std::string title = "The Album " + std::to_string(y);
    auto albumID = s.resolveAlbum({}, q, first->ID, title, y);
    ASSERT_TRUE(albumID) << y;
    auto album = q.albums.byID({}, *albumID);
    ASSERT_TRUE(album) << y;
    EXPECT_EQ(album->ReleaseDate, date) << y;
    EXPECT_EQ(album->SortTitle, "Album " + std::to_string(y));
    auto warnings = all(yearLog, "library scan: dropping invalid release year");
    ASSERT_EQ(warnings.size(), warns ? 1u : 0u) << y;
    if (warns) {
      EXPECT_EQ(keys(warnings[0]),
                (std::vector<std::string>{"time", "level", "msg", "year", "album"}));
      EXPECT_EQ(warnings[0]["year"], y);
      EXPECT_EQ(warnings[0]["album"], title);
    }
    // The existing album is returned untouched, whatever the year.
    auto foundID = s.resolveAlbum({}, q, first->ID, title, 1990);
    ASSERT_TRUE(foundID) << y;
    EXPECT_EQ(*foundID, *albumID);
    EXPECT_EQ(q.albums.byID({}, *albumID)->ReleaseDate, date);
  }
}

TEST_F(ScanTest, FirstFileOfAnAlbumSetsItsYear) {
  TempDir lib;
  auto later = lib.copy(audioFiles().year2002, "b.mp3");
  auto earlier = lib.copy(audioFiles().year2001, "a.mp3");
  ASSERT_FALSE(scan({lib.path().string()}).error);
  auto t1 = track(earlier), t2 = track(later);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->AlbumID, t2->AlbumID);
  using namespace std::chrono;
  EXPECT_EQ(queries().albums.byID({}, t1->AlbumID)->ReleaseDate, year(2001) / January / 1);
}

// ---- what the tags put in the catalogue ----

class TagsScanTest : public ScanTest {
protected:
  // A copy of a fixture file with some tags replaced.
  fs::path tagged(const fs::path &from, const std::string &to, const testing::TagValues &values) {
    auto file = lib.copy(from, to);
    testing::setTags(file, values);
    return file;
  }
  store::Album album(const fs::path &file) {
    return *queries().albums.byID({}, track(file)->AlbumID);
  }
  std::vector<std::string> names(const std::vector<store::ListEntry> &list) {
    std::vector<std::string> out;
    for (const auto &e : list)
      out.push_back(e.Name);
    return out;
  }
  std::vector<std::string> trackArtists(const fs::path &file) {
    const Uuid id = track(file)->ID;
    return names(*queries().tracks.artistLists({}, std::span(&id, 1)));
  }
  TempDir lib;
};

// A scan notes which files embed a picture, so covers are looked for only
// there.
TEST_F(TagsScanTest, EmbeddedPicturesAreNoted) {
  const auto &a = audioFiles();
  auto plain = tagged(a.flac, "al/1.flac", {{"ALBUM", {"Al"}}});
  auto pictured = tagged(a.flac, "al/2.flac", {{"ALBUM", {"Al"}}});
  testing::addPicture(pictured, "\xff\xd8\xff\xe0 cover");
  ASSERT_FALSE(scan({lib.path().string()}).error);
  auto file = queries().tracks.pictureFileOfAlbum({}, track(plain)->AlbumID);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, pictured.string());
}

TEST_F(TagsScanTest, AlbumsAreKeyedByAlbumArtistAndTitle) {
  const auto &a = audioFiles();
  auto x = tagged(a.mp3, "band/x.mp3",
                  {{"ARTIST", {"X"}}, {"ALBUMARTIST", {"The Band"}}, {"ALBUM", {"Same"}}});
  auto y = tagged(a.flac, "band/y.flac",
                  {{"ARTIST", {"Y"}}, {"ALBUMARTIST", {"The Band"}}, {"ALBUM", {"Same"}}});
  auto p =
      tagged(a.mp3, "comp/p.mp3", {{"ARTIST", {"P"}}, {"COMPILATION", {"1"}}, {"ALBUM", {"Hits"}}});
  auto q =
      tagged(a.ogg, "comp/q.ogg", {{"ARTIST", {"Q"}}, {"COMPILATION", {"1"}}, {"ALBUM", {"Hits"}}});
  auto cd1 = tagged(a.mp3, "box/CD1/1.mp3",
                    {{"ARTIST", {"Z"}}, {"ALBUM", {"Box"}}, {"DISCNUMBER", {"1"}}});
  auto cd2 = tagged(a.flac, "box/CD2/1.flac",
                    {{"ARTIST", {"Z"}}, {"ALBUM", {"Box"}}, {"DISCNUMBER", {"2"}}});
  auto g1 = tagged(a.mp3, "g/1.mp3", {{"ALBUMARTIST", {"A1"}}, {"ALBUM", {"Greatest"}}});
  auto g2 = tagged(a.mp3, "g/2.mp3", {{"ALBUMARTIST", {"A2"}}, {"ALBUM", {"Greatest"}}});
  auto solo = tagged(a.mp3, "solo.mp3", {{"ARTIST", {"Solo"}}, {"ALBUM", {"Own"}}});
  ASSERT_FALSE(scan({lib.path().string()}).error);

  struct Case {
    fs::path one, other;
    bool sameAlbum;
    std::string albumArtist;
    bool compilation;
  };
  const Case cases[] = {{x, y, true, "The Band", false},
                        {p, q, true, "Various Artists", true},
                        {cd1, cd2, true, "Z", false},
                        {g1, g2, false, "A1", false},
                        {solo, solo, true, "Solo", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.one);
    const auto one = album(c.one), other = album(c.other);
    EXPECT_EQ(one.ID == other.ID, c.sameAlbum);
    EXPECT_EQ(artistName(one.ArtistID), c.albumArtist);
    EXPECT_EQ(one.ArtistDisplay, c.albumArtist);
    EXPECT_EQ(one.Compilation, c.compilation);
  }
  EXPECT_EQ(artistName(track(p)->ArtistID), "P") << "each track keeps its own artist";
  EXPECT_EQ(artistName(track(q)->ArtistID), "Q");
  EXPECT_EQ(artistName(track(x)->ArtistID), "X");
  EXPECT_EQ(track(cd2)->DiscNumber, 2);
}

TEST_F(TagsScanTest, FullTagsAsStored) {
  const auto &a = audioFiles();
  std::vector<fs::path> files;
  for (const auto &f : a.richFormats())
    files.push_back(lib.copy(f, f.filename().string()));
  ASSERT_FALSE(scan({lib.path().string()}).error);

  const auto al = album(files[0]);
  for (const auto &f : files)
    EXPECT_EQ(track(f)->AlbumID, al.ID) << f;
  using namespace std::chrono;
  EXPECT_EQ(artistName(al.ArtistID), "The Band");
  EXPECT_EQ(al.SortTitle, "Light, First");
  EXPECT_TRUE(al.Compilation) << "flagged, though its album artist is named";
  EXPECT_EQ(al.ReleaseDate, year(2019) / May / 3);
  EXPECT_EQ(al.OriginalDate, year(1999) / February / 1);
  EXPECT_EQ(al.ReleaseTypes, (std::vector<std::string>{"album", "live"}));
  EXPECT_EQ(al.RecordLabels, std::vector<std::string>{"Label One"});
  EXPECT_EQ(al.Mbid, "release-1");
  EXPECT_EQ(al.ReleaseGroupMbid, "group-1");
  EXPECT_EQ(names(*queries().albums.artistLists({}, std::span(&al.ID, 1))),
            std::vector<std::string>{"The Band"});

  // Artists by sort name: tagged ones where given, with their identifiers.
  std::vector<std::pair<std::string, std::string>> artists;
  const auto stored = queries().artists.all({});
  for (const auto &ar : *stored)
    artists.emplace_back(ar.Name, ar.SortName + "/" + ar.Mbid.value_or(""));
  EXPECT_EQ(artists,
            (std::vector<std::pair<std::string, std::string>>{{"Ann", "Ann S/artist-ann"},
                                                              {"The Band", "Band, The/artist-band"},
                                                              {"Bob", "Bob S/artist-bob"}}));

  auto t = *track(files[0]);
  EXPECT_EQ(t.ArtistDisplay, "The Testers");
  EXPECT_EQ(artistName(t.ArtistID), "Ann");
  EXPECT_EQ(trackArtists(files[0]), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(names(*queries().tracks.genreLists({}, std::span(&t.ID, 1))),
            (std::vector<std::string>{"Rock", "Pop", "Jazz"}));
  EXPECT_EQ(t.Genre, "Rock");
  EXPECT_EQ(t.SortTitle, "Rich, The");
  EXPECT_EQ(std::tie(t.TrackTotal, t.DiscTotal), std::make_tuple(12, 3));
  EXPECT_EQ(t.DiscSubtitle, "Side A");
  EXPECT_EQ(t.Mbid, "rec-1");
  EXPECT_EQ(t.ReleaseTrackMbid, "reltrack-1");
  EXPECT_EQ(t.Isrc, "USABC1234567");
  EXPECT_EQ(t.Bpm, 120);
  EXPECT_EQ(t.Comment, "Nice");
  EXPECT_EQ(t.ReplayGainTrackGain, -6.5);
  EXPECT_EQ(t.ReplayGainAlbumPeak, 0.95);
  EXPECT_EQ(t.SampleRate, 44100);
  EXPECT_EQ(t.Channels, 1);
  EXPECT_EQ(t.ContentType, "audio/mpeg");
  EXPECT_EQ(*queries().tracks.lyrics({}, t.ID), "La la");
  EXPECT_EQ(track(files[1])->BitDepth, 16);
  EXPECT_EQ(track(files[1])->ContentType, "audio/flac");

  // Retagged: the lists follow, position by position.
  testing::setTags(files[0], {{"ARTISTS", {"Bob"}}, {"GENRE", {"Jazz"}}});
  fs::last_write_time(files[0], fs::file_time_type::clock::now() + 1h);
  ASSERT_FALSE(scan({lib.path().string()}).error);
  t = *track(files[0]);
  EXPECT_EQ(trackArtists(files[0]), std::vector<std::string>{"Bob"});
  EXPECT_EQ(names(*queries().tracks.genreLists({}, std::span(&t.ID, 1))),
            std::vector<std::string>{"Jazz"});
  EXPECT_EQ(trackArtists(files[1]), (std::vector<std::string>{"Ann", "Bob"}));
}

// Values beyond the bounds are cut and logged once a scan; the rows are kept.
TEST_F(TagsScanTest, OversizedValuesAreCutOnce) {
  std::vector<std::string> genres(10000, "");
  for (std::size_t i = 0; i < genres.size(); ++i)
    genres[i] = "g" + std::to_string(i);
  const std::string huge(1'000'000, 'n');
  auto one = tagged(audioFiles().mp3, "1.mp3", {{"ARTIST", {huge}}, {"GENRE", genres}});
  auto two = tagged(audioFiles().flac, "2.flac",
                    {{"ARTIST", {huge}},
                     {"ALBUM", {"Other"}},
                     {"DISCNUMBER", {"99999999999"}},
                     {"DATE", {"0000-13-45"}}});
  auto outcome = scan({lib.path().string()});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = 2, .Added = 2}));
  EXPECT_EQ(artistName(track(one)->ArtistID), std::string(kMaxNameChars, 'n'));
  const Uuid id = track(one)->ID;
  EXPECT_EQ(queries().tracks.genreLists({}, std::span(&id, 1))->size(), kMaxListValues);
  EXPECT_FALSE(track(two)->DiscNumber);
  EXPECT_EQ(album(two).ReleaseDate, std::nullopt);
  EXPECT_EQ(all(log, "library scan: values cut to the catalogue's bounds").size(), 1u);
}

// ---- pictures and dates, as a scan finds them ----

// Whether each album and artist has a picture follows the files: a scan
// records a sidecar cover beside an album's first track, a picture one of
// its tracks embeds, a picture in the artist's folder; a later scan (whole,
// or of one folder) sees one that appeared or went, though no audio file
// changed.
TEST_F(TagsScanTest, PicturesFollowTheFiles) {
  const fs::path root = lib.path();
  const fs::path picture = testing::makePicture(root / "source.jpg");
  auto canvas = testing::makeTone(root / "Painter/Canvas/01.mp3",
                                  {"artist=Painter", "album=Canvas", "title=Oil"});
  const fs::path canvasCover = testing::makePicture(root / "Painter/Canvas/cover.jpg");
  auto sketches = testing::makeTone(root / "Painter/Sketches/01.flac",
                                    {"artist=Painter", "album=Sketches", "title=Pencil"});
  auto tape = testing::makeTone(root / "Singer/Tape/01.mp3",
                                {"artist=Singer", "album=Tape", "title=Hiss"}, picture);
  auto bare = testing::makeTone(root / "Singer/Bare/01.mp3",
                                {"artist=Singer", "album=Bare", "title=Plain"});
  fs::remove(picture);
  Scanner scanner(poolPtr(), log.logger(), {root.string()});

  struct Want {
    bool canvas, sketches, tape, bare, painter, singer;
  };
  auto expect = [&](const Want &want, const std::string &when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(album(canvas).HasCover, want.canvas);
    EXPECT_EQ(album(sketches).HasCover, want.sketches);
    EXPECT_EQ(album(tape).HasCover, want.tape);
    EXPECT_EQ(album(bare).HasCover, want.bare);
    EXPECT_EQ(queries().artists.byID({}, track(canvas)->ArtistID)->HasImage, want.painter);
    EXPECT_EQ(queries().artists.byID({}, track(tape)->ArtistID)->HasImage, want.singer);
  };

  ASSERT_FALSE(scanner.Scan({}).error);
  expect({.canvas = true, .tape = true}, "first scan");
  EXPECT_EQ(album(canvas).CoverArtPath, canvasCover.string());
  EXPECT_EQ(album(tape).CoverArtPath, std::nullopt) << "embedded, no sidecar";
  EXPECT_TRUE(track(tape)->HasPicture);

  // A sidecar gone, one added, an artist's picture added: no audio changed.
  fs::remove(canvasCover);
  const fs::path sketchesCover = testing::makePicture(root / "Painter/Sketches/folder.jpg");
  const fs::path painterImage = testing::makePicture(root / "Painter/artist.jpg");
  auto outcome = scanner.Scan({});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stats.Skipped, 4);
  expect({.sketches = true, .tape = true, .painter = true}, "second scan");
  EXPECT_EQ(album(canvas).CoverArtPath, std::nullopt);
  EXPECT_EQ(album(sketches).CoverArtPath, sketchesCover.string());

  // The watcher's scans walk only the folders that changed.
  fs::remove(painterImage);
  testing::makePicture(root / "Singer/Bare/cover.png");
  ASSERT_FALSE(scanner.Scan({}, {(root / "Painter").string()}).error);
  expect({.sketches = true, .tape = true}, "the artist's folder scanned");
  ASSERT_FALSE(scanner.Scan({}, {(root / "Singer/Bare").string()}).error);
  expect({.sketches = true, .tape = true, .bare = true}, "an album folder scanned");

  // A picture in a folder that is not the artist's (the library's own
  // folder) is no artist's.
  testing::makePicture(root / "folder.jpg");
  ASSERT_FALSE(scanner.Scan({}).error);
  expect({.sketches = true, .tape = true, .bare = true}, "a picture in the library folder");
}

// ---- files reached through links ----

// A link is followed only while it stays in the music folders: a track, a
// cover or an artist's picture reached through one inside them is
// catalogued, one that leads out (at once, through a linked folder, or by
// climbing with "..") is passed over and logged once per scan (the first
// few by path, then how many there were), and what a link gave is gone
// with the next scan once the link is turned outwards.
TEST_F(TagsScanTest, LinksLeadingOutOfTheFoldersArePassedOver) {
  TempDir outside;
  const fs::path root = lib.path();
  const fs::path stray =
      testing::makeTone(outside.path() / "stray.mp3", {"artist=Stray", "album=Away", "title=Far"});
  testing::makeTone(outside.path() / "folder/deep.mp3", {"artist=Stray", "title=Deep"});
  const fs::path secret = testing::makePicture(outside.path() / "secret.jpg");

  const fs::path one =
      testing::makeTone(root / "Here/Real/01.mp3", {"artist=Here", "album=Real", "title=One"});
  testing::makePicture(root / "Here/Real/folder.jpg");
  fs::create_symlink("folder.jpg", root / "Here/Real/cover.jpg");
  const fs::path two =
      testing::makeTone(root / "Here/Away/01.mp3", {"artist=Here", "album=Away", "title=Two"});
  fs::create_symlink(secret, root / "Here/Away/cover.jpg");
  fs::create_symlink(secret, root / "Here/artist.jpg");
  fs::create_directory_symlink(outside.path() / "folder", root / "OutFolder");
  fs::create_directory_symlink(root / "Here/Real", root / "LinkedFolder");
  fs::create_directory(root / "Links");

  struct Case {
    std::string name;
    fs::path target;
    bool catalogued;
  };
  const std::vector<Case> cases = {
      {"in-relative.mp3", "../Here/Real/01.mp3", true},
      {"in-absolute.mp3", one, true},
      {"in-through-folder.mp3", "../LinkedFolder/01.mp3", true},
      {"out.mp3", stray, false},
      {"out-through-folder.mp3", "../OutFolder/deep.mp3", false},
      {"out-climbing.mp3", fs::path("../..") / outside.path().filename() / "stray.mp3", false},
      {"dangling.mp3", root / "nothing.mp3", false},
      {"to-a-folder.mp3", root / "Here/Real", false},
  };
  for (const auto &c : cases)
    fs::create_symlink(c.target, root / "Links" / c.name);
  // More links out than are logged one by one.
  for (int i = 0; i < 12; ++i)
    fs::create_symlink(stray, root / "Links" / ("more-" + std::to_string(i) + ".mp3"));

  Scanner scanner(poolPtr(), log.logger(), {root.string()});
  auto first = scanner.Scan({});
  ASSERT_FALSE(first.error) << first.error->message();
  // The two real files, three links in; the dangling link and the link to a
  // folder fail as before; links out are not counted at all.
  EXPECT_EQ(first.stats, (Stats{.Scanned = 7, .Added = 5, .Errored = 2}));
  for (const auto &c : cases)
    EXPECT_EQ(track(root / "Links" / c.name).has_value(), c.catalogued) << c.name;
  EXPECT_FALSE(queries().tracks.byPath({}, (root / "OutFolder/deep.mp3").string()))
      << "a linked folder is never walked into";
  EXPECT_FALSE(queries().tracks.byPath({}, (root / "LinkedFolder/01.mp3").string()));
  EXPECT_EQ(queries().tracks.byPath({}, stray.string()).has_value(), false);

  EXPECT_TRUE(album(one).HasCover);
  EXPECT_EQ(album(one).CoverArtPath, (root / "Here/Real/cover.jpg").string());
  EXPECT_FALSE(album(two).HasCover) << "its cover.jpg leads out";
  EXPECT_EQ(album(two).CoverArtPath, std::nullopt);
  EXPECT_FALSE(queries().artists.byID({}, track(one)->ArtistID)->HasImage)
      << "its artist.jpg leads out";

  const auto logged = all(log, "library scan: link leads outside the music folders");
  ASSERT_EQ(logged.size(), 10u);
  std::set<std::string> paths;
  for (const auto &line : logged) {
    EXPECT_EQ(line["level"], "WARN");
    paths.insert(line["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 10u) << "each once";
  const auto more = only(log, "library scan: more links lead outside the music folders");
  EXPECT_EQ(more["count"], 15 + 2) << "the tracks' links and the two pictures'";
  EXPECT_EQ(more["logged"], 10);

  // Turned outwards after the scan: the track goes, and the cover is the
  // next picture beside the album's files.
  fs::remove(root / "Links/in-relative.mp3");
  fs::create_symlink(stray, root / "Links/in-relative.mp3");
  fs::remove(root / "Here/Real/cover.jpg");
  fs::create_symlink(secret, root / "Here/Real/cover.jpg");
  auto second = scanner.Scan({});
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.stats, (Stats{.Scanned = 6, .Skipped = 4, .Errored = 2, .Removed = 1}));
  EXPECT_FALSE(track(root / "Links/in-relative.mp3"));
  EXPECT_TRUE(album(one).HasCover);
  EXPECT_EQ(album(one).CoverArtPath, (root / "Here/Real/folder.jpg").string());
}

// An album's date is as precise as its first file's tag: the year alone, the
// year and month, or the day; years below 1000 are years.
TEST_F(TagsScanTest, DatesKeepTheirPrecision) {
  using namespace std::chrono;
  constexpr auto Y = DatePrecision::Year, M = DatePrecision::Month, D = DatePrecision::Day;
  struct Case {
    std::string tag, file;
    std::optional<Date> date;
    DatePrecision precision;
  };
  const std::vector<Case> cases = {
      {"date=2015", "y.flac", year(2015) / January / 1, Y},
      {"date=2015-06", "m.flac", year(2015) / June / 1, M},
      {"date=2015-06-07", "d.flac", year(2015) / June / 7, D},
      {"date=2015-06-07T12:00", "t.flac", year(2015) / June / 7, D},
      {"date=1", "one.flac", year(1) / January / 1, Y},
      {"date=0001", "four.flac", year(1) / January / 1, Y},
      {"date=2015", "y.mp3", year(2015) / January / 1, Y},
      {"date=2015-06", "m.mp3", year(2015) / June / 1, M},
      {"date=1", "one.mp3", year(1) / January / 1, Y},
      {"date=nonsense", "none.flac", std::nullopt, D},
  };
  std::vector<fs::path> files;
  for (const auto &c : cases)
    files.push_back(testing::makeTone(lib.path() / c.file,
                                      {"artist=Dater", "album=" + c.file, c.tag, "title=t"}));
  ASSERT_FALSE(scan({lib.path().string()}).error);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file + " " + cases[i].tag);
    const auto al = album(files[i]);
    EXPECT_EQ(al.ReleaseDate, cases[i].date);
    EXPECT_EQ(al.ReleaseDatePrecision, cases[i].precision);
  }
}

// A file whose stream headers carry no length: an Ogg stream cut right after
// its headers.
fs::path headersOnlyOgg(const TempDir &dir, const std::string &name) {
  std::ifstream in(audioFiles().ogg, std::ios::binary);
  std::string bytes(2000, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return dir.write(name, bytes);
}

TEST_F(ScanTest, MissingProbeStoresZeroAndRetries) {
  TempDir lib, emptyBin;
  auto ogg = headersOnlyOgg(lib, "cut.ogg");
  lib.copy(audioFiles().mp3, "fine.mp3"); // measured from its headers, needs no probe
  PathOverride path(emptyBin.path().string());

  auto first = scan({lib.path().string()});
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.stats, (Stats{.Scanned = 2, .Added = 2}));
  EXPECT_EQ(track(ogg)->DurationMs, 0);
  auto warn = only(log, "library scan: ffprobe failed");
  EXPECT_EQ(keys(warn), (std::vector<std::string>{"time", "level", "msg", "path", "err"}));
  EXPECT_EQ(warn["path"], ogg.string());
  EXPECT_TRUE(warn["err"].get<std::string>().starts_with("ffprobe: ")) << warn["err"];

  auto second = scan({lib.path().string()});
  EXPECT_EQ(second.stats, (Stats{.Scanned = 2, .Updated = 1, .Skipped = 1}));
  EXPECT_EQ(all(log, "library scan: ffprobe failed").size(), 2u);
}

std::string readText(const fs::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ScanTest, CancellationKeepsCountersAndKillsTheProbe) {
  TempDir lib, bin;
  lib.copy(audioFiles().mp3, "a.mp3");
  headersOnlyOgg(lib, "b.ogg");
  lib.copy(audioFiles().flac, "c.flac");
  auto pidFile = bin.path() / "pid";
  auto fake = bin.write("ffprobe", "#!/bin/sh\necho $$ > " + pidFile.string() + ".tmp\n/bin/mv " +
                                       pidFile.string() + ".tmp " + pidFile.string() +
                                       "\nexec /bin/sleep 60\n");
  fs::permissions(fake, fs::perms::owner_all);
  PathOverride path(bin.path().string());

  Scanner scanner(poolPtr(), log.logger(), {lib.path().string()});
  std::stop_source stop;
  std::optional<ScanOutcome> outcome;
  std::thread runner([&] { outcome = scanner.Scan(stop.get_token()); });
  while (!fs::exists(pidFile))
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(scanner.scanning());
  EXPECT_EQ(scanner.count(), 1) << "a.mp3 done, b.ogg under way";
  stop.request_stop();
  runner.join();

  ASSERT_TRUE(outcome && outcome->error);
  EXPECT_TRUE(outcome->error->is(ErrorKind::Cancelled));
  EXPECT_EQ(outcome->stats, (Stats{.Scanned = 2, .Added = 1, .Errored = 1}));
  EXPECT_FALSE(scanner.scanning());
  EXPECT_EQ(scanner.count(), 2);
  pid_t pid = std::stoi(readText(pidFile));
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "probe killed and reaped";
  EXPECT_EQ(only(log, "library scan: ffprobe failed")["err"], "ffprobe: signal: killed");
  auto failed = only(log, "library scan file error");
  EXPECT_TRUE(failed["err"].get<std::string>().starts_with("upsert track: ")) << failed["err"];
  auto done = only(log, "library scan complete");
  EXPECT_EQ(done["scanned"], 2);
  EXPECT_EQ(done["added"], 1);
  EXPECT_EQ(done["errored"], 1);
}

// Rows are written many to a statement; a row the database refuses costs only
// its own file, and a rescan sees every stored row.
TEST_F(ScanTest, ManyFilesAndARefusedRow) {
  ASSERT_TRUE(pool().Exec({}, R"sql(
    CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.file_path LIKE '%poison%' THEN RAISE EXCEPTION 'poisoned row'; END IF;
      RETURN NEW;
    END $$)sql"));
  ASSERT_TRUE(pool().Exec({}, "CREATE TRIGGER refuse_poison BEFORE INSERT ON tracks "
                              "FOR EACH ROW EXECUTE FUNCTION refuse_poison()"));
  TempDir lib;
  constexpr int kFiles = 600; // more than two statements' worth
  for (int i = 0; i < kFiles; ++i)
    lib.copy(audioFiles().ogg, "d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".ogg");
  auto poison = lib.copy(audioFiles().ogg, "d3/poison.ogg");

  auto first = scan({lib.path().string()});
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.stats, (Stats{.Scanned = kFiles + 1, .Added = kFiles, .Errored = 1}));
  auto refused = only(log, "library scan file error");
  EXPECT_EQ(refused["path"], poison.string());
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("upsert track: ")) << refused["err"];
  EXPECT_NE(refused["err"].get<std::string>().find("poisoned row"), std::string::npos);
  EXPECT_EQ(*queries().tracks.countMatching({}, ""), kFiles);
  EXPECT_EQ(artistNames().size(), 1u) << "one artist row however many files name it";

  auto again = scan({lib.path().string()});
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.stats, (Stats{.Scanned = kFiles + 1, .Skipped = kFiles, .Errored = 1}));
}

// A folder reached twice through overlapping roots is read once; the second
// visit sees the row the first one wrote.
TEST_F(ScanTest, OverlappingRootsStoreEachFileOnce) {
  TempDir lib;
  lib.copy(audioFiles().mp3, "top.mp3");
  lib.copy(audioFiles().flac, "sub/a.flac");
  lib.copy(audioFiles().ogg, "sub/b.ogg");

  auto outcome = scan({lib.path().string(), (lib.path() / "sub").string()});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stats, (Stats{.Scanned = 5, .Added = 3, .Skipped = 2}));
  EXPECT_EQ(*queries().tracks.countMatching({}, ""), 3);
}

TEST_F(ScanTest, ConcurrentScansCreateEachArtistOnce) {
  const auto &a = audioFiles();
  TempDir lib;
  for (int copy = 0; copy < 3; ++copy) {
    const std::string d = "set" + std::to_string(copy) + "/";
    for (const auto &f : a.fourFormats())
      lib.copy(f, d + f.filename().string());
    lib.copy(a.otherArtist, d + "other.flac");
    lib.copy(a.bareMp3, d + "bare.mp3");
    lib.copy(a.year2001, d + "year.mp3");
  }
  Scanner one(poolPtr(), log.logger(), {lib.path().string()});
  Scanner two(poolPtr(), log.logger(), {lib.path().string()});
  std::optional<ScanOutcome> r1, r2;
  std::thread t1([&] { r1 = one.Scan({}); });
  std::thread t2([&] { r2 = two.Scan({}); });
  t1.join();
  t2.join();
  ASSERT_FALSE(r1->error);
  ASSERT_FALSE(r2->error);
  // One ran first and added everything; the other found it all unchanged.
  EXPECT_EQ(r1->stats.Added + r2->stats.Added, 21);
  EXPECT_EQ(r1->stats.Skipped + r2->stats.Skipped, 21);
  EXPECT_EQ(artistNames(),
            (std::vector<std::string>{"Band B", "The Testers", "Unknown Artist", "Year Band"}));
  auto albums = queries().albums.alphabeticalByName({}, {.Limit = 100, .Offset = 0});
  EXPECT_EQ(albums->size(), 4u);
}

TEST_F(ScanTest, WaitsForTheDatabaseLockAndCanBeCancelledThere) {
  TempDir lib;
  lib.copy(audioFiles().mp3, "a.mp3");
  // Another process's scan, as far as the database can tell.
  auto other = pool().Acquire({});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec({}, "SELECT pg_advisory_lock($1)", {scanLockKey}));

  Scanner scanner(poolPtr(), log.logger(), {lib.path().string()});
  std::stop_source stop;
  std::optional<ScanOutcome> outcome;
  std::thread runner([&] { outcome = scanner.Scan(stop.get_token()); });
  // Wait until the server shows the scan queued behind the lock.
  for (;;) {
    auto waiting = pool().Query({}, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                    "AND NOT granted AND database = (SELECT oid FROM pg_database "
                                    "WHERE datname = current_database())");
    ASSERT_TRUE(waiting);
    if (waiting->text(0, 0) == "1")
      break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(scanner.scanning());
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(outcome && outcome->error);
  EXPECT_TRUE(outcome->error->is(ErrorKind::Cancelled));
  EXPECT_EQ(outcome->stats, Stats{});
  EXPECT_TRUE(log.withMessage("library scan complete").empty());

  ASSERT_TRUE(other->Exec({}, "SELECT pg_advisory_unlock($1)", {scanLockKey}));
  auto after = scanner.Scan({});
  ASSERT_FALSE(after.error);
  EXPECT_EQ(after.stats.Added, 1);
}

// A cancelled scan whose writes cannot go through (here: another session
// holds the tracks table) gives up on them after a short grace instead of
// waiting for the database; the files are counted as errors.
TEST_F(ScanTest, CancelledScanDoesNotWaitForABlockedWrite) {
  TempDir lib;
  for (const auto &f : audioFiles().fourFormats())
    lib.copy(f, f.filename().string());
  auto holder = pool().Acquire({});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec({}, "BEGIN"));
  ASSERT_TRUE(holder->Exec({}, "LOCK TABLE tracks IN SHARE MODE")); // reads pass, writes wait

  Scanner scanner(poolPtr(), log.logger(), {lib.path().string()});
  std::stop_source stop;
  std::optional<ScanOutcome> outcome;
  std::thread runner([&] { outcome = scanner.Scan(stop.get_token()); });
  for (;;) {
    auto blocked = pool().Query({}, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type "
                                    "= 'Lock' AND query LIKE '-- name: UpsertTracks%'");
    ASSERT_TRUE(blocked);
    if (blocked->text(0, 0) == "1")
      break;
    std::this_thread::sleep_for(10ms);
  }
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(holder->Exec({}, "ROLLBACK"));

  ASSERT_TRUE(outcome && outcome->error);
  EXPECT_TRUE(outcome->error->is(ErrorKind::Cancelled));
  EXPECT_EQ(outcome->stats, (Stats{.Scanned = 4, .Errored = 4}));
  for (const auto &failed : all(log, "library scan file error")) {
    const std::string err = failed["err"];
    EXPECT_TRUE(err.starts_with("upsert track: ") && err.find("cancel") != std::string::npos)
        << err;
  }
  EXPECT_EQ(*queries().tracks.countMatching({}, ""), 0);
}

} // namespace
} // namespace tamberlo::library
