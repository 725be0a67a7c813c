#include "common/crypto.h"
#include "store/store.h"
#include "support/fakedb.h"
#include "support/seed.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace tamberlo::store {
namespace {

using namespace std::chrono;
using testdb::DatabaseTest;

// ---- Statement names, without a database ----

using testdb::RecordingDB;

TEST(Statements, BeginWithTheirNameAndKind) {
  RecordingDB rec;
  Store q(rec);
  const Uuid id{};
  const std::vector<Uuid> ids{id};
  const Bytes hash(32, 1);
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"ArtistByID :one", [&] { (void)q.artists.byID({}, id); }},
      {"ArtistByName :one", [&] { (void)q.artists.byName({}, "a"); }},
      {"AllArtists :many", [&] { (void)q.artists.all({}); }},
      {"ArtistsAlphabetical :many", [&] { (void)q.artists.alphabetical({}, {}); }},
      {"ArtistsNewest :many", [&] { (void)q.artists.newest({}, {}); }},
      {"ArtistsAlphabeticalFar :many",
       [&] {
         (void)q.artists.alphabetical({}, {10, 5000});
       }},
      {"ArtistsNewestFar :many",
       [&] {
         (void)q.artists.newest({}, {10, 5000});
       }},
      {"CountAlbumArtists :one", [&] { (void)q.artists.countWithAlbums({}); }},
      {"SearchArtists :many", [&] { (void)q.artists.search({}, "", {}); }},
      {"MatchArtists :many", [&] { (void)q.artists.search({}, "x", {}); }},
      {"CountArtists :one", [&] { (void)q.artists.count({}); }},
      {"CountArtistsMatching :one", [&] { (void)q.artists.countMatching({}, ""); }},
      {"CountArtistsMatchingWords :one", [&] { (void)q.artists.countMatching({}, "x"); }},
      {"UpsertArtist :one", [&] { (void)q.artists.upsert({}, {}); }},
      {"InsertArtist :one", [&] { (void)q.artists.insert({}, {}); }},
      {"ArtistKeys :many", [&] { (void)q.artists.keys({}); }},
      {"ArtistsByIDs :many", [&] { (void)q.artists.byIDs({}, ids); }},
      {"SetArtistImages :exec",
       [&] { (void)q.artists.setImages({}, std::vector<ArtistImage>(1)); }},
      {"AlbumByID :one", [&] { (void)q.albums.byID({}, id); }},
      {"AlbumByArtistAndTitle :one", [&] { (void)q.albums.byArtistAndTitle({}, {}, {}); }},
      {"AlbumsByArtist :many", [&] { (void)q.albums.byArtist({}, id); }},
      {"AlbumsAlphabeticalByName :many", [&] { (void)q.albums.alphabeticalByName({}, {}); }},
      {"AlbumsAlphabeticalByArtist :many", [&] { (void)q.albums.alphabeticalByArtist({}, {}); }},
      {"AlbumsNewest :many", [&] { (void)q.albums.newest({}, {}); }},
      {"AlbumsRandom :many", [&] { (void)q.albums.random({}, 1); }},
      {"AlbumsByGenre :many", [&] { (void)q.albums.byGenre({}, {}, {}); }},
      {"SearchAlbums :many", [&] { (void)q.albums.search({}, "", {}); }},
      {"MatchAlbums :many", [&] { (void)q.albums.search({}, "x", {}); }},
      {"CountAlbumsMatching :one", [&] { (void)q.albums.countMatching({}, ""); }},
      {"CountAlbumsMatchingWords :one", [&] { (void)q.albums.countMatching({}, "x"); }},
      {"UpsertAlbum :one", [&] { (void)q.albums.upsert({}, {}); }},
      {"InsertAlbum :one", [&] { (void)q.albums.insert({}, {}); }},
      {"AlbumKeys :many", [&] { (void)q.albums.keys({}); }},
      {"AlbumsByIDs :many", [&] { (void)q.albums.byIDs({}, ids); }},
      {"CountAlbumsByArtists :many", [&] { (void)q.albums.countByArtists({}, ids); }},
      {"AlbumPictureSources :many", [&] { (void)q.albums.pictureSources({}, ids); }},
      {"SetAlbumCovers :exec", [&] { (void)q.albums.setCovers({}, std::vector<AlbumCover>(1)); }},
      {"TrackByID :one", [&] { (void)q.tracks.byID({}, id); }},
      {"TrackByPath :one", [&] { (void)q.tracks.byPath({}, "/x"); }},
      {"TracksByAlbum :many", [&] { (void)q.tracks.byAlbum({}, id); }},
      {"SearchTracks :many", [&] { (void)q.tracks.search({}, "", {}); }},
      {"MatchTracks :many", [&] { (void)q.tracks.search({}, "x", {}); }},
      {"CountTracksByAlbum :one", [&] { (void)q.tracks.countByAlbum({}, id); }},
      {"CountTracksMatching :one", [&] { (void)q.tracks.countMatching({}, ""); }},
      {"CountTracksMatchingWords :one", [&] { (void)q.tracks.countMatching({}, "x"); }},
      {"UpsertTrack :one", [&] { (void)q.tracks.upsert({}, {}); }},
      {"CountTracksByAlbums :many", [&] { (void)q.tracks.countByAlbums({}, ids); }},
      {"TrackFileStates :many", [&] { (void)q.tracks.fileStates({}); }},
      {"PictureFileOfAlbum :one", [&] { (void)q.tracks.pictureFileOfAlbum({}, id); }},
      {"OneFilePerAlbumOfArtists :many",
       [&] { (void)q.tracks.oneFilePerAlbumOfArtists({}, ids, 1); }},
      {"UpsertTracks :exec",
       [&] { (void)q.tracks.upsertMany({}, std::vector<TrackFields>(1), Timestamp{}); }},
      {"CountUsers :one", [&] { (void)q.users.count({}); }},
      {"CreateUser :one", [&] { (void)q.users.create({}, {}); }},
      {"UserByID :one", [&] { (void)q.users.byID({}, id); }},
      {"UserByFoldedName :one", [&] { (void)q.users.byFoldedName({}, "u"); }},
      {"UserByAPITokenDigest :one", [&] { (void)q.users.byAPITokenDigest({}, "t"); }},
      {"SetSubsonicPassword :exec", [&] { (void)q.users.setSubsonicPassword({}, {}, {}); }},
      {"CountUnfoldedNames :one", [&] { (void)q.users.countUnfoldedNames({}); }},
      {"LockUsersAgainstChanges :exec", [&] { (void)q.users.lockAgainstChanges({}); }},
      {"UserNames :many", [&] { (void)q.users.names({}); }},
      {"SetFoldedNames :exec", [&] { (void)q.users.setFoldedNames({}, {}, {}); }},
      {"InsertSession :one", [&] { (void)q.sessions.insert({}, {}); }},
      {"SessionByTokenHash :one", [&] { (void)q.sessions.byTokenHash({}, hash); }},
      {"TouchSession :exec", [&] { (void)q.sessions.touch({}, id); }},
      {"DeleteSession :exec", [&] { (void)q.sessions.remove({}, id); }},
      {"DeleteSessionByTokenHash :exec", [&] { (void)q.sessions.removeByTokenHash({}, hash); }},
  };
  for (const auto &[name, call] : ops) {
    rec.sql.clear();
    call();
    ASSERT_EQ(rec.sql.size(), 1u) << name;
    EXPECT_TRUE(rec.sql[0].starts_with("-- name: " + name + "\n")) << rec.sql[0];
  }
}

// ---- Against a database ----

class QueriesTest : public DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (!HasFatalFailure())
      q.emplace(pool());
  }

  Artist artist(std::string name, std::string sort = "", std::optional<std::string> mbid = {}) {
    auto a = q->artists.upsert({}, {name, sort.empty() ? name : sort, std::move(mbid)});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Artist{};
  }
  Album album(const Artist &by, std::string title, std::optional<Date> released = {},
              std::string sort = "") {
    auto a = q->albums.upsert({}, {title, sort.empty() ? title : sort, by.ID, released, {}, {}});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Album{};
  }
  Track track(const Album &on, std::string title, std::optional<int> disc = {},
              std::optional<int> number = {}, std::optional<std::string> genre = {}) {
    TrackFields p;
    p.Title = title;
    p.AlbumID = on.ID;
    p.ArtistID = on.ArtistID;
    p.DiscNumber = disc;
    p.TrackNumber = number;
    p.DurationMs = 1000;
    p.FilePath = "/music/" + on.Title + "/" + title + std::to_string(++files);
    p.FileSize = 10;
    p.FileFormat = "mp3";
    p.Genre = std::move(genre);
    // As a scan writes it, genre list included.
    return testdb::seedTrack(pool(), p);
  }
  void exec(std::string_view sql, const db::Args &args = {}) {
    auto r = pool().Exec({}, sql, args);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::optional<Store> q;
  int files = 0;
};

template <typename R> std::vector<std::string> titles(const std::vector<R> &rows) {
  std::vector<std::string> out;
  for (const auto &r : rows) {
    if constexpr (requires { r.Name; })
      out.push_back(r.Name);
    else
      out.push_back(r.Title);
  }
  return out;
}

using Names = std::vector<std::string>;

template <typename T> Status status(const Result<T> &r) {
  if (!r)
    return fail(r.error());
  return {};
}

template <typename T> Result<Names> names(const Result<std::vector<T>> &r) {
  if (!r)
    return fail(r.error());
  return titles(*r);
}

TEST_F(QueriesTest, OneRowLookupsReportNotFound) {
  const Uuid missing = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Artist a = artist("Someone");
  const Bytes hash(32, 7);
  const std::vector<std::pair<const char *, std::function<Status()>>> cases = {
      {"ArtistByID", [&] { return status(q->artists.byID({}, missing)); }},
      {"ArtistByName", [&] { return status(q->artists.byName({}, "someone")); }},
      {"AlbumByID", [&] { return status(q->albums.byID({}, missing)); }},
      {"AlbumByArtistAndTitle", [&] { return status(q->albums.byArtistAndTitle({}, a.ID, "x")); }},
      {"TrackByID", [&] { return status(q->tracks.byID({}, missing)); }},
      {"TrackByPath", [&] { return status(q->tracks.byPath({}, "/no")); }},
      {"UserByID", [&] { return status(q->users.byID({}, missing)); }},
      {"UserByFoldedName", [&] { return status(q->users.byFoldedName({}, "nobody")); }},
      {"UserByAPITokenDigest", [&] { return status(q->users.byAPITokenDigest({}, "nope")); }},
      {"SessionByTokenHash", [&] { return status(q->sessions.byTokenHash({}, hash)); }},
  };
  for (const auto &[name, call] : cases) {
    auto st = call();
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << name << ": " << st.error().message();
  }
  // Many-row operations and counts simply come back empty.
  auto none = q->albums.byArtist({}, missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(q->tracks.countByAlbum({}, missing).value_or(-1), 0);
  EXPECT_EQ(q->users.count({}).value_or(-1), 0);
}

TEST_F(QueriesTest, ArtistUpsertIsKeyedOnExactName) {
  const Artist a1 = artist("Nico"), a2 = artist("Nico", "Nico S");
  EXPECT_EQ(a2.ID, a1.ID);
  EXPECT_EQ(a2.SortName, "Nico S");

  // One identifier on two spellings: two artists, no conflict.
  const Artist first = artist("Velvet", "Velvet", "mb-1");
  const Artist second = artist("The Velvet", "Velvet, The", "mb-1");
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.Mbid, "mb-1");
  // An absent identifier keeps the stored one.
  const Artist again = artist("Velvet", "Velvet 2");
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Mbid, "mb-1");
  EXPECT_EQ(again.SortName, "Velvet 2");
  EXPECT_EQ(again.CreatedAt, first.CreatedAt);
  EXPECT_GT(again.UpdatedAt, first.UpdatedAt);
  EXPECT_EQ(q->artists.count({}).value_or(-1), 3);

  // Exact lookups: letter case and trailing space make another name.
  EXPECT_TRUE(q->artists.byName({}, "Nico"));
  EXPECT_FALSE(q->artists.byName({}, "nico"));
  EXPECT_FALSE(q->artists.byName({}, "Nico "));
}

TEST_F(QueriesTest, AlbumUpsertReplacesOptionalsAndChecksItsArtist) {
  const Artist a = artist("A"), b = artist("B");
  const Date d = year{1999} / 12 / 31;
  auto first = q->albums.upsert({}, {"T", "T", a.ID, d, "mb-al", "/cover.jpg"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ReleaseDate, d);
  EXPECT_EQ(first->CoverArtPath, "/cover.jpg");
  // Keyed on artist and title, as the scanner finds albums.
  auto second = q->albums.upsert({}, {"T", "T2", a.ID, {}, "mb-al2", {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->SortTitle, "T2");
  EXPECT_EQ(second->Mbid, "mb-al2");
  EXPECT_FALSE(second->ReleaseDate);
  EXPECT_FALSE(second->CoverArtPath);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);

  auto orphan = q->albums.upsert({}, {"X", "X", Uuid{}, {}, {}, {}});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("23503"), std::string::npos);

  // Another artist's album of that identifier is another album.
  auto other = q->albums.upsert({}, {"T2", "T2", b.ID, {}, "mb-al2", {}});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->ID, first->ID);

  EXPECT_TRUE(q->albums.byArtistAndTitle({}, b.ID, "T2"));
  EXPECT_FALSE(q->albums.byArtistAndTitle({}, b.ID, "t2"));
  EXPECT_FALSE(q->albums.byArtistAndTitle({}, a.ID, "T2"));
}

TEST_F(QueriesTest, TrackUpsertIsKeyedOnFilePath) {
  const Artist a = artist("A");
  const Album al = album(a, "Al");
  TrackFields p{"One", al.ID, a.ID, 1, 1, 1000, "/m/1.mp3", 10, "mp3", 320, "mb-t", "Rock"};
  auto first = q->tracks.upsert({}, p);
  ASSERT_TRUE(first) << first.error().message();
  p.Title = "One (remaster)";
  p.TrackNumber = {};
  p.Bitrate = {};
  p.Genre = {};
  p.FileSize = 1LL << 40;
  auto second = q->tracks.upsert({}, p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->AddedAt, first->AddedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(second->Title, "One (remaster)");
  EXPECT_FALSE(second->TrackNumber);
  EXPECT_FALSE(second->Bitrate);
  EXPECT_FALSE(second->Genre);
  EXPECT_EQ(second->FileSize, 1LL << 40);
  EXPECT_EQ(q->tracks.countByAlbum({}, al.ID).value_or(-1), 1);

  auto byPath = q->tracks.byPath({}, "/m/1.mp3");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->ID, first->ID);

  p.FilePath = "/m/2.mp3"; // the same recording in another file: another track
  auto copy = q->tracks.upsert({}, p);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE(copy->ID, first->ID);
}

// A path is any bytes: held in text so that UTF-8 stays as it is and every
// other path has a form of its own.
TEST(StoredPath, ValidTextAsItIsEveryOtherPathAFormOfItsOwn) {
  const std::string esc = "\xEF\xB7\x90"; // U+FDD0
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/music/a/01 x.mp3", "/music/a/01 x.mp3"},
      {"/music/caf\xC3\xA9.mp3", "/music/caf\xC3\xA9.mp3"},  // UTF-8
      {"/music/caf\xE9.mp3", "/music/caf" + esc + "e9.mp3"}, // Latin-1
      {"/music/caf\xE8.mp3", "/music/caf" + esc + "e8.mp3"},
      {"/music/\xFF\xFE", "/music/" + esc + "ff" + esc + "fe"},
      {"/music/\xED\xA0\x80", "/music/" + esc + "ed" + esc + "a0" + esc + "80"}, // a surrogate
      {"/music/\xC3", "/music/" + esc + "c3"},                                   // cut short
      {"/music/" + esc, "/music/" + esc + esc},               // the escape itself
      {"/music/" + esc + "e9", "/music/" + esc + esc + "e9"}, // looking like a byte
      {"/music/\xEF\xBF\xBD.mp3", "/music/\xEF\xBF\xBD.mp3"}, // U+FFFD is text
      {"", ""},
  };
  std::set<std::string> forms;
  for (const auto &[path, stored] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(storedPath(path), stored);
    EXPECT_EQ(pathFromStored(stored), path);
    forms.insert(stored);
  }
  EXPECT_EQ(forms.size(), cases.size());
  // What storedPath never writes reads as it is.
  EXPECT_EQ(pathFromStored("/music/" + esc + "zz"), "/music/" + esc + "zz");
  EXPECT_EQ(pathFromStored("/music/" + esc), "/music/" + esc);
}

// Names that are not UTF-8 are stored and found by their bytes; two that
// would read alike as text are two tracks; rows written by hand (plain
// text) read back as they are.
TEST_F(QueriesTest, PathsInAnyBytes) {
  const Artist a = artist("A");
  const Album al = album(a, "Al");
  const std::vector<std::string> paths = {"/m/caf\xE9.mp3", "/m/caf\xE8.mp3",
                                          "/m/caf\xEF\xBF\xBD.mp3", "/m/\xEF\xB7\x90.mp3"};
  std::vector<TrackFields> rows;
  for (const auto &path : paths)
    rows.push_back({"t", al.ID, a.ID, {}, {}, 1000, path, 10, "mp3"});
  ASSERT_TRUE(q->tracks.upsertMany({}, rows, Timestamp{}));
  std::set<Uuid> ids;
  for (const auto &path : paths) {
    auto t = q->tracks.byPath({}, path);
    ASSERT_TRUE(t) << path << ": " << t.error().message();
    EXPECT_EQ(t->FilePath, path);
    ids.insert(t->ID);
  }
  EXPECT_EQ(ids.size(), paths.size());
  auto states = q->tracks.fileStates({});
  ASSERT_TRUE(states);
  std::set<std::string> stated;
  for (const auto &s : *states)
    stated.insert(s.FilePath);
  EXPECT_EQ(stated, std::set<std::string>(paths.begin(), paths.end()));

  // Upserted again: the same rows.
  ASSERT_TRUE(q->tracks.upsertMany({}, rows, Timestamp{}));
  EXPECT_EQ(q->tracks.fileStates({})->size(), paths.size());
  const Uuid first = q->tracks.byPath({}, paths[0])->ID;
  ASSERT_TRUE(q->tracks.move({}, first, "/n/na\xEFve.mp3"));
  EXPECT_EQ(q->tracks.byPath({}, "/n/na\xEFve.mp3")->ID, first);
  EXPECT_EQ(*q->tracks.removeByPaths({}, std::vector<std::string>{"/n/na\xEFve.mp3", paths[1]}), 2);

  // An album's sidecar in such a folder.
  const AlbumCover cover{.ID = al.ID, .SidecarPath = "/m/d\xE9j\xE0/cover.jpg", .HasCover = true};
  ASSERT_TRUE(q->albums.setCovers({}, std::span(&cover, 1)));
  EXPECT_EQ(q->albums.byID({}, al.ID)->CoverArtPath, "/m/d\xE9j\xE0/cover.jpg");

  exec("INSERT INTO tracks (title, album_id, artist_id, duration_ms, file_path, file_size, "
       "file_format) VALUES ('by hand', $1, $2, 1, '/m/plain.mp3', 1, 'mp3')",
       {al.ID, a.ID});
  EXPECT_EQ(q->tracks.byPath({}, "/m/plain.mp3")->Title, "by hand");
}

// The scanner's statements: many rows at once, keyed on the path like
// UpsertTrack, stamped with the time the caller gives.
TEST_F(QueriesTest, ManyTrackUpsertsCarryTheGivenUpdateTime) {
  const Artist a = artist("A");
  const Album al = album(a, "Al");
  using std::chrono::microseconds;
  const Timestamp readAt{microseconds(1'765'700'000'123'456)}; // 2025-12-14 08:13:20.123456 UTC
  std::vector<TrackFields> rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back({"T" + std::to_string(i),
                    al.ID,
                    a.ID,
                    i + 1,
                    {},
                    1000 * i,
                    "/m/" + std::to_string(i) + ".mp3",
                    10,
                    "mp3",
                    {},
                    {},
                    {}});
  ASSERT_TRUE(q->tracks.upsertMany({}, rows, readAt));
  auto states = q->tracks.fileStates({});
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  for (const auto &s : *states)
    EXPECT_EQ(s.UpdatedAt, readAt) << s.FilePath;

  const auto before = q->tracks.byPath({}, "/m/1.mp3");
  // Rows travel as array literals: quotes, backslashes, braces, commas and
  // the word NULL are values like any other; an absent value is NULL.
  rows[1].Title = R"(T1 "again", {\} NULL)";
  rows[1].Comment = "NULL";
  rows[1].ReplayGainTrackGain = -6.5;
  rows[1].DurationMs = 5;
  const Timestamp later = readAt + microseconds(1);
  ASSERT_TRUE(q->tracks.upsertMany({}, std::span(&rows[1], 1), later));
  const auto after = q->tracks.byPath({}, "/m/1.mp3");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->Title, R"(T1 "again", {\} NULL)");
  EXPECT_EQ(after->Comment, "NULL");
  EXPECT_EQ(after->ReplayGainTrackGain, -6.5);
  EXPECT_EQ(after->Bpm, std::nullopt);
  EXPECT_EQ(after->DurationMs, 5);
  EXPECT_EQ(after->UpdatedAt, later);
  EXPECT_EQ(q->tracks.countByAlbum({}, al.ID).value_or(-1), 3);

  rows[2].FilePath = rows[0].FilePath; // one row twice: refused, nothing written
  rows[0].Title = "changed";
  EXPECT_FALSE(q->tracks.upsertMany({}, rows, later));
  EXPECT_EQ(q->tracks.byPath({}, "/m/0.mp3")->Title, "T0");
  std::vector<TrackFields> tooMany(Tracks::maxUpsertRows + 1, rows[0]);
  EXPECT_FALSE(q->tracks.upsertMany({}, tooMany, later));
  EXPECT_TRUE(q->tracks.upsertMany({}, {}, later)) << "nothing to write is not an error";
}

// The file to take an album's embedded cover from: its first track, by
// disc and number, whose file embeds a picture.
TEST_F(QueriesTest, PictureFileOfAnAlbum) {
  const Artist a = artist("A");
  const Album al = album(a, "Al"), bare = album(a, "Bare");
  auto add = [&](const Album &on, const std::string &path, int disc, int number, bool picture) {
    TrackFields t{.Title = path,
                  .AlbumID = on.ID,
                  .ArtistID = a.ID,
                  .TrackNumber = number,
                  .DiscNumber = disc,
                  .DurationMs = 1,
                  .FilePath = path,
                  .FileSize = 1,
                  .FileFormat = "mp3"};
    t.HasPicture = picture;
    testdb::seedTrack(pool(), t);
  };
  add(al, "/m/d2-1.mp3", 2, 1, true);
  add(al, "/m/d1-1.mp3", 1, 1, false);
  add(al, "/m/d1-2.mp3", 1, 2, true);
  add(bare, "/m/bare.mp3", 1, 1, false);
  EXPECT_EQ(q->tracks.pictureFileOfAlbum({}, al.ID).value_or("failed"), "/m/d1-2.mp3");
  EXPECT_EQ(q->tracks.pictureFileOfAlbum({}, bare.ID).value_or("failed"), std::nullopt);
}

// Where an album's cover may come from, in one statement for many albums:
// its first track's file (the path deciding between equal numbers) and
// whether any track embeds a picture; what a scan finds is written back,
// only where it changed.
TEST_F(QueriesTest, PictureFactsOfAlbumsAndArtists) {
  const Artist a = artist("A"), b = artist("B");
  const Album al = album(a, "Al"), bare = album(a, "Bare"), empty = album(b, "Empty");
  auto add = [&](const Album &on, const std::string &path, std::optional<std::int32_t> number,
                 bool picture) {
    TrackFields t{.Title = path,
                  .AlbumID = on.ID,
                  .ArtistID = a.ID,
                  .TrackNumber = number,
                  .DurationMs = 1,
                  .FilePath = path,
                  .FileSize = 1,
                  .FileFormat = "mp3"};
    t.HasPicture = picture;
    testdb::seedTrack(pool(), t);
  };
  add(al, "/m/al/b.mp3", 1, false);
  add(al, "/m/al/a.mp3", 1, false);
  add(al, "/m/al/c.mp3", std::nullopt, true);
  add(bare, "/m/bare/1.mp3", 1, false);
  const std::vector<Uuid> ids{al.ID, bare.ID, empty.ID};
  auto sources = q->albums.pictureSources({}, ids);
  ASSERT_TRUE(sources) << sources.error().message();
  std::map<Uuid, std::pair<std::string, bool>> got;
  for (const auto &s : *sources)
    got[s.ID] = {s.FirstFile, s.AnyEmbedded};
  EXPECT_EQ(got, (std::map<Uuid, std::pair<std::string, bool>>{
                     {al.ID, {"/m/al/a.mp3", true}}, {bare.ID, {"/m/bare/1.mp3", false}}}));

  const std::vector<AlbumCover> covers{
      {.ID = al.ID, .HasCover = true},
      {.ID = bare.ID, .SidecarPath = "/m/bare/cover.jpg", .HasCover = true}};
  ASSERT_TRUE(q->albums.setCovers({}, covers));
  EXPECT_TRUE(q->albums.byID({}, al.ID)->HasCover);
  EXPECT_EQ(q->albums.byID({}, al.ID)->CoverArtPath, std::nullopt);
  EXPECT_EQ(q->albums.byID({}, bare.ID)->CoverArtPath, "/m/bare/cover.jpg");
  EXPECT_FALSE(q->albums.byID({}, empty.ID)->HasCover);
  // The same answer again leaves the row as it is.
  const auto stamp = q->albums.byID({}, bare.ID)->UpdatedAt;
  ASSERT_TRUE(q->albums.setCovers({}, covers));
  EXPECT_EQ(q->albums.byID({}, bare.ID)->UpdatedAt, stamp);

  auto files = q->tracks.oneFilePerAlbumOfArtists({}, std::vector<Uuid>{a.ID, b.ID}, 64);
  ASSERT_TRUE(files);
  std::vector<std::pair<Uuid, std::string>> listed;
  for (const auto &f : *files)
    listed.emplace_back(f.ArtistID, f.FilePath);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::pair<Uuid, std::string>>{{a.ID, "/m/al/a.mp3"},
                                                               {a.ID, "/m/bare/1.mp3"}}));
  const std::vector<ArtistImage> images{{.ID = a.ID, .HasImage = true}, {.ID = b.ID}};
  ASSERT_TRUE(q->artists.setImages({}, images));
  EXPECT_TRUE(q->artists.byID({}, a.ID)->HasImage);
  EXPECT_FALSE(q->artists.byID({}, b.ID)->HasImage);
}

// A date's precision goes in and comes out with it.
TEST_F(QueriesTest, DatePrecisionRoundTrips) {
  const Artist a = artist("A");
  for (const auto precision : {DatePrecision::Year, DatePrecision::Month, DatePrecision::Day}) {
    const std::string title = "T" + std::to_string(static_cast<int>(precision));
    auto id = q->albums.insert({}, {.Title = title,
                                    .SortTitle = title,
                                    .ArtistID = a.ID,
                                    .ReleaseDate = year{2015} / 6 / 1,
                                    .OriginalDate = year{1990} / 1 / 1,
                                    .ReleaseDatePrecision = precision,
                                    .OriginalDatePrecision = DatePrecision::Year});
    ASSERT_TRUE(id) << id.error().message();
    auto got = q->albums.byID({}, *id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ReleaseDatePrecision, precision);
    EXPECT_EQ(got->OriginalDatePrecision, DatePrecision::Year);
    auto updated = q->albums.upsert({}, {.Title = title,
                                         .SortTitle = title,
                                         .ArtistID = a.ID,
                                         .ReleaseDate = year{2015} / 6 / 7,
                                         .ReleaseDatePrecision = DatePrecision::Day});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->ID, *id);
    EXPECT_EQ(updated->ReleaseDatePrecision, DatePrecision::Day);
    EXPECT_EQ(updated->OriginalDatePrecision, DatePrecision::Day);
  }
}

TEST_F(QueriesTest, TracksOfAnAlbumPutMissingNumbersLast) {
  const Album al = album(artist("A"), "Al");
  track(al, "none-none");
  track(al, "d2-none", 2);
  track(al, "d1-2", 1, 2);
  track(al, "none-1", {}, 1);
  track(al, "d1-none", 1);
  track(al, "d2-1", 2, 1);
  track(al, "d1-1", 1, 1);
  track(album(artist("B"), "Other"), "elsewhere", 1, 1);
  auto got = q->tracks.byAlbum({}, al.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(titles(*got),
            (Names{"d1-1", "d1-2", "d1-none", "d2-1", "d2-none", "none-1", "none-none"}));
}

TEST_F(QueriesTest, AlbumsOfAnArtistDatedFirst) {
  const Artist a = artist("A");
  album(a, "Undated B", {}, "b");
  album(a, "New", year{2001} / 1 / 1, "z");
  album(a, "Undated A", {}, "a");
  album(a, "Old", year{1970} / 6 / 1, "y");
  album(artist("B"), "Not mine");
  auto got = q->albums.byArtist({}, a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(titles(*got), (Names{"Old", "New", "Undated A", "Undated B"}));
  EXPECT_EQ((*got)[0].ReleaseDate, year{1970} / 6 / 1);
}

// The listed artists follow their albums whichever statement writes them:
// the scan's upserts and clean-up, and plain SQL.
TEST_F(QueriesTest, ListedArtistsFollowTheirAlbums) {
  const Artist a = artist("A"), b = artist("B");
  auto listed = [&] { return names(q->artists.alphabetical({}, {50, 0})).value_or(Names{"?"}); };
  auto count = [&] { return q->artists.countWithAlbums({}).value_or(-1); };
  EXPECT_EQ(listed(), Names{});
  const Album first = album(a, "First");
  track(first, "song");
  EXPECT_EQ(listed(), Names{"A"});
  // Moved to another artist, and back with a second one beside it.
  exec("UPDATE albums SET artist_id = $1 WHERE id = $2", {b.ID, first.ID});
  EXPECT_EQ(listed(), Names{"B"});
  exec("INSERT INTO albums (title, sort_title, artist_id) VALUES ('Second', 'Second', $1), "
       "('Third', 'Third', $2)",
       {a.ID, b.ID});
  EXPECT_EQ(listed(), (Names{"A", "B"}));
  EXPECT_EQ(count(), 2);
  // The scan's clean-up removes the albums without songs: A keeps none.
  ASSERT_TRUE(q->tracks.removeOrphans({}));
  EXPECT_EQ(listed(), Names{"B"});
  EXPECT_EQ(count(), 1);
  exec("DELETE FROM albums WHERE id = $1", {first.ID});
  EXPECT_EQ(listed(), Names{});
  exec("INSERT INTO albums (title, sort_title, artist_id) VALUES ('Again', 'Again', $1)", {a.ID});
  EXPECT_EQ(listed(), Names{"A"});
  exec("TRUNCATE albums CASCADE");
  EXPECT_EQ(listed(), Names{});
  EXPECT_EQ(count(), 0);
}

// Pages far into the artist list are read another way (the page's
// identifiers first): they continue the nearer pages' order exactly.
TEST_F(QueriesTest, FarPagesContinueTheNearOnes) {
  const Artist some = artist("Someone");
  exec("INSERT INTO artists (name, sort_name, created_at) SELECT 'Artist ' || n, "
       "CASE WHEN n % 3 = 0 THEN '\u00C1rtist ' ELSE 'artist ' END || (n % 400), "
       "'2020-01-01'::timestamptz + (n % 500) * interval '1 day' "
       "FROM generate_series(1, 1100) AS n");
  exec("INSERT INTO albums (title, sort_title, artist_id) SELECT 'Album', 'Album', id "
       "FROM artists WHERE id <> $1",
       {some.ID});
  auto all = q->artists.withAlbumCounts({});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1100u);
  std::vector<Uuid> listed;
  for (const auto &row : *all)
    listed.push_back(row.Artist.ID);
  auto ids = [](const Result<std::vector<Artist>> &page) {
    std::vector<Uuid> out;
    for (const auto &a : page.value_or(std::vector<Artist>{}))
      out.push_back(a.ID);
    return out;
  };
  EXPECT_EQ(ids(q->artists.alphabetical({}, {100, 950})),
            std::vector<Uuid>(listed.begin() + 950, listed.begin() + 1050));
  EXPECT_EQ(ids(q->artists.alphabetical({}, {100, 1000})),
            std::vector<Uuid>(listed.begin() + 1000, listed.end()));
  const auto nearNewest = ids(q->artists.newest({}, {100, 950}));
  ASSERT_EQ(nearNewest.size(), 100u);
  EXPECT_EQ(ids(q->artists.newest({}, {50, 1000})),
            std::vector<Uuid>(nearNewest.begin() + 50, nearNewest.end()));
  EXPECT_TRUE(ids(q->artists.alphabetical({}, {100, 1100})).empty());
}

TEST_F(QueriesTest, PagedListings) {
  const Artist b = artist("Beta", "beta"), a = artist("Alpha", "alpha"),
               c = artist("Gamma", "gamma");
  // The pages list artists of an album; one credited on nothing is left out.
  for (const Artist &each : {b, a, c})
    album(each, "Album of " + each.Name);
  artist("Delta", "delta");
  // Newest first needs distinct creation times.
  exec("UPDATE artists SET created_at = '2020-01-01 00:00:00+00' WHERE id = $1", {b.ID});
  exec("UPDATE artists SET created_at = '2021-01-01 00:00:00+00' WHERE id = $1", {a.ID});
  exec("UPDATE artists SET created_at = '2022-01-01 00:00:00.000001+00' WHERE id = $1", {c.ID});

  struct Case {
    const char *what;
    std::function<Result<Names>()> run;
    Names want;
  } cases[] = {
      {"alpha 0..2",
       [&] {
         return names(q->artists.alphabetical({}, {2, 0}));
       },
       {"Alpha", "Beta"}},
      {"alpha 2..",
       [&] {
         return names(q->artists.alphabetical({}, {2, 2}));
       },
       {"Gamma"}},
      {"alpha past end",
       [&] {
         return names(q->artists.alphabetical({}, {2, 9}));
       },
       {}},
      {"newest",
       [&] {
         return names(q->artists.newest({}, {2, 0}));
       },
       {"Gamma", "Alpha"}},
      {"newest 1..",
       [&] {
         return names(q->artists.newest({}, {5, 1}));
       },
       {"Alpha", "Beta"}},
      {"all by sort name",
       [&] { return names(q->artists.all({})); },
       {"Alpha", "Beta", "Delta", "Gamma"}},
  };
  for (const auto &c : cases) {
    auto got = c.run();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  auto artistC = q->artists.byID({}, c.ID);
  ASSERT_TRUE(artistC);
  EXPECT_EQ(artistC->CreatedAt,
            sys_days(year{2022} / 1 / 1) + microseconds(1)); // timestamps to the microsecond

  auto negative = q->artists.alphabetical({}, {-1, 0});
  EXPECT_FALSE(negative);
}

TEST_F(QueriesTest, AlbumListings) {
  const Artist zed = artist("Zed", "zed"), abe = artist("Abe", "abe");
  const Album z1 = album(zed, "Aardvark", {}, "aardvark");
  const Album a1 = album(abe, "Mango", {}, "mango");
  const Album a2 = album(abe, "Banana", {}, "banana");

  auto byName = q->albums.alphabeticalByName({}, {10, 0});
  ASSERT_TRUE(byName);
  EXPECT_EQ(titles(*byName), (Names{"Aardvark", "Banana", "Mango"}));

  auto byArtist = q->albums.alphabeticalByArtist({}, {2, 1});
  ASSERT_TRUE(byArtist);
  ASSERT_EQ(byArtist->size(), 2u);
  EXPECT_EQ((*byArtist)[0].Album.Title, "Mango");
  EXPECT_EQ((*byArtist)[0].ArtistSortName, "abe");
  EXPECT_EQ((*byArtist)[1].Album.ID, z1.ID);
  EXPECT_EQ((*byArtist)[1].ArtistSortName, "zed");

  exec("UPDATE albums SET created_at = now() - interval '1 day' WHERE id <> $1", {a2.ID});
  auto newest = q->albums.newest({}, {1, 0});
  ASSERT_TRUE(newest);
  EXPECT_EQ(titles(*newest), Names{"Banana"});

  auto random = q->albums.random({}, 2);
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 2u);

  const std::vector<Uuid> ids{a1.ID, z1.ID, Uuid{}};
  auto some = q->albums.byIDs({}, ids);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 2u);
}

TEST_F(QueriesTest, AlbumsByGenreOncePerAlbumInIdOrder) {
  const Artist a = artist("A");
  std::vector<Album> rock;
  for (const char *t : {"R1", "R2", "R3"}) {
    rock.push_back(album(a, t));
    track(rock.back(), "x", 1, 1, "Rock");
    track(rock.back(), "y", 1, 2, "Rock");
  }
  track(album(a, "Lower"), "x", 1, 1, "rock");
  track(album(a, "None"), "x", 1, 1);
  std::sort(rock.begin(), rock.end(), [](auto &l, auto &r) { return l.ID < r.ID; });

  auto all = q->albums.byGenre({}, "Rock", {10, 0});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ((*all)[i].ID, rock[i].ID);
  auto page = q->albums.byGenre({}, "Rock", {1, 1});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ID, rock[1].ID);
  auto absent = q->albums.byGenre({}, std::nullopt, {10, 0});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
}

TEST_F(QueriesTest, SubstringSearchAndCountsAgree) {
  for (const char *n : {"Abba", "ABBEY", "Cab_ernet", "100% Pure", "Back\\slash", "Zappa"})
    artist(n);
  const Album al = album(artist("Other"), "Abbey Road");
  track(al, "Cabaret");

  struct Case {
    std::optional<std::string> term;
    Names want;
  } cases[] = {
      {"abb", {"Abba", "ABBEY"}}, // case never matters
      {"", {"100% Pure", "Abba", "ABBEY", "Back\\slash", "Cab_ernet", "Other", "Zappa"}},
      {std::nullopt, {}},              // absent term matches nothing
      {"b_e", {"ABBEY", "Cab_ernet"}}, // _ is any one character
      {"b\\_e", {"Cab_ernet"}},        // \ escapes it
      {"0%p", {"100% Pure"}},          // % is any run
      {"a%a", {"Abba", "Back\\slash", "Zappa"}},
      {"k\\\\s", {"Back\\slash"}},
      {"nothing", {}},
  };
  for (const auto &c : cases) {
    auto got = q->artists.search({}, c.term, {50, 0});
    ASSERT_TRUE(got) << got.error().message();
    Names names = titles(*got);
    Names want = c.want;
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << (c.term ? *c.term : "(absent)");
    if (c.term) {
      auto n = q->artists.countMatching({}, *c.term);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, static_cast<std::int64_t>(got->size())) << *c.term;
    }
  }

  auto paged = q->artists.search({}, "", {2, 1});
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->size(), 2u);

  auto albums = q->albums.search({}, "ROAD", {10, 0});
  ASSERT_TRUE(albums);
  EXPECT_EQ(titles(*albums), Names{"Abbey Road"});
  EXPECT_EQ(q->albums.countMatching({}, "road").value_or(-1), 1);
  auto tracks = q->tracks.search({}, "bar", {10, 0});
  ASSERT_TRUE(tracks);
  EXPECT_EQ(titles(*tracks), Names{"Cabaret"});
  EXPECT_EQ(q->tracks.countMatching({}, "bar").value_or(-1), 1);
  EXPECT_EQ(q->tracks.countMatching({}, "zzz").value_or(-1), 0);
}

TEST_F(QueriesTest, SearchIgnoresCaseAccentsAndPunctuationAndRanksNames) {
  const auto beatles = artist("The Beatles", "Beatles, The");
  const auto abbey = album(beatles, "Abbey Road");
  track(abbey, "Something");
  track(abbey, "Come Together");
  const auto acdc = artist("AC/DC");
  track(album(acdc, "Back in Black"), "Hells Bells");
  track(album(artist("Sigur Rós"), "Ágætis byrjun"), "Svefn-g-englar");
  for (const char *name :
       {"Beyoncé", "Guns N' Roses", "Beat", "Beat Happening", "Heartbeat", "A Beat Odyssey"})
    artist(name);
  // Longer than a B-tree entry may be, and not compressible below it.
  std::string longTitle = "Overture";
  for (std::uint32_t x = 1; longTitle.size() < 9000; x = x * 1103515245 + 12345)
    longTitle += std::string(1, ' ') + static_cast<char>('a' + (x >> 16) % 26) +
                 static_cast<char>('a' + (x >> 8) % 26) + static_cast<char>('a' + x % 26);
  TrackFields longTrack;
  longTrack.Title = longTitle;
  const auto overtures = album(artist("Orchestra"), "Overtures");
  longTrack.AlbumID = overtures.ID;
  longTrack.ArtistID = overtures.ArtistID;
  longTrack.FilePath = "/music/overture.mp3";
  longTrack.FileFormat = "mp3";
  testdb::seedTrack(pool(), longTrack);

  enum Kind { Artists, Albums, Tracks };
  struct Case {
    Kind kind;
    std::string query;
    Names want; // in order
  };
  const std::vector<Case> cases = {
      {Artists, "beyonce", {"Beyoncé"}},
      {Artists, "BEYONCÉ", {"Beyoncé"}},
      {Artists, "sigur ros", {"Sigur Rós"}},
      {Artists, "ac dc", {"AC/DC"}},
      {Artists, "ac/dc", {"AC/DC"}},
      {Artists, "guns n roses", {"Guns N' Roses"}},
      {Artists, "roses guns", {"Guns N' Roses"}}, // words in any order
      // The exact name, then names with a word starting so (first or later,
      // in sort order), then the rest.
      {Artists, "beat", {"Beat", "A Beat Odyssey", "Beat Happening", "The Beatles", "Heartbeat"}},
      {Artists,
       "be",
       {"A Beat Odyssey", "Beat", "Beat Happening", "The Beatles", "Beyoncé", "Heartbeat"}},
      // Pattern characters keep their LIKE meaning, in ranking too.
      {Artists, "b_at", {"A Beat Odyssey", "Beat", "Beat Happening", "The Beatles", "Heartbeat"}},
      {Artists, "be%ing", {"Beat Happening"}},
      {Artists, "beatles abbey", {}}, // an artist is found by its name alone
      {Albums, "beatles abbey", {"Abbey Road"}},
      {Albums, "Agaetis", {"Ágætis byrjun"}},
      {Albums, "black ac", {"Back in Black"}},
      {Tracks, "beatles abbey", {"Come Together", "Something"}},
      {Tracks, "together beatles", {"Come Together"}},
      {Tracks, "bells black", {"Hells Bells"}},
      {Tracks, "sigur svefn", {"Svefn-g-englar"}},
      {Tracks, "svefn g englar", {"Svefn-g-englar"}},
      {Tracks, "beatles nothing", {}},
      {Tracks, "overture", {longTitle}},
      {Tracks, longTitle, {longTitle}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    Names got;
    std::int64_t count = -1;
    if (c.kind == Artists) {
      got = titles(q->artists.search({}, c.query, {50, 0}).value_or(std::vector<Artist>{}));
      count = q->artists.countMatching({}, c.query).value_or(-1);
    } else if (c.kind == Albums) {
      got = titles(q->albums.search({}, c.query, {50, 0}).value_or(std::vector<Album>{}));
      count = q->albums.countMatching({}, c.query).value_or(-1);
    } else {
      got = titles(q->tracks.search({}, c.query, {50, 0}).value_or(std::vector<Track>{}));
      count = q->tracks.countMatching({}, c.query).value_or(-1);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(count, static_cast<std::int64_t>(c.want.size()));
  }

  // Pages of a ranked search follow one order.
  Names pages;
  for (int offset = 0; offset < 6; ++offset)
    for (const auto &a : q->artists.search({}, "beat", {1, offset}).value_or(std::vector<Artist>{}))
      pages.push_back(a.Name);
  EXPECT_EQ(pages, (Names{"Beat", "A Beat Odyssey", "Beat Happening", "The Beatles", "Heartbeat"}));
}

// A scan writes the search text of its batch itself; any other write of a
// song's names gets it from the trigger.
TEST_F(QueriesTest, SearchTextFollowsEveryWriteOfASong) {
  const auto blue = album(artist("Nina Simone"), "Blue Lights");
  const auto rescanned = track(blue, "Old Song");
  auto found = [&](const std::string &query) {
    return titles(q->tracks.search({}, query, {50, 0}).value_or(std::vector<Track>{}));
  };
  EXPECT_EQ(found("nina old"), Names{"Old Song"});

  TrackFields rescan;
  rescan.Title = "New Song";
  rescan.AlbumID = blue.ID;
  rescan.ArtistID = blue.ArtistID;
  rescan.FilePath = rescanned.FilePath;
  rescan.FileFormat = "mp3";
  ASSERT_TRUE(q->tracks.upsertMany({}, std::span(&rescan, 1), Timestamp{}));
  EXPECT_EQ(found("old song"), Names{});
  EXPECT_EQ(found("lights new"), Names{"New Song"});

  TrackFields single = rescan;
  single.Title = "Lone";
  single.FilePath = "/music/lone.mp3";
  ASSERT_TRUE(q->tracks.upsert({}, single));
  EXPECT_EQ(found("simone lone"), Names{"Lone"});

  exec("UPDATE tracks SET title = 'Renamed' WHERE file_path = '/music/lone.mp3'");
  EXPECT_EQ(found("lone"), Names{});
  EXPECT_EQ(found("renamed blue"), Names{"Renamed"});
}

TEST_F(QueriesTest, BatchLookups) {
  const Artist a = artist("A"), b = artist("B"), idle = artist("Idle");
  const Album a1 = album(a, "a1"), a2 = album(a, "a2"), b1 = album(b, "b1");
  track(a1, "t1");
  track(a1, "t2");
  track(b1, "t3");
  // Each track rounded on its own: 1 + 1 on a1, not the 3 of 2.8 s.
  exec("UPDATE tracks SET duration_ms = 1400 WHERE album_id = $1", {a1.ID});

  const std::vector<Uuid> artists{a.ID, b.ID, idle.ID};
  auto counts = q->albums.countByArtists({}, artists);
  ASSERT_TRUE(counts);
  std::map<Uuid, std::int64_t> byArtist;
  for (const auto &c : *counts)
    byArtist[c.ID] = c.Count;
  EXPECT_EQ(byArtist, (std::map<Uuid, std::int64_t>{{a.ID, 2}, {b.ID, 1}}));

  const std::vector<Uuid> albums{a1.ID, a2.ID, b1.ID};
  auto tcounts = q->tracks.countByAlbums({}, albums);
  ASSERT_TRUE(tcounts);
  std::map<Uuid, std::pair<std::int64_t, std::int64_t>> byAlbum;
  for (const auto &c : *tcounts)
    byAlbum[c.ID] = {c.Count, c.DurationSec};
  EXPECT_EQ(byAlbum, (std::map<Uuid, std::pair<std::int64_t, std::int64_t>>{{a1.ID, {2, 2}},
                                                                            {b1.ID, {1, 1}}}));

  auto got = q->artists.byIDs({}, std::vector<Uuid>{idle.ID, a.ID});
  ASSERT_TRUE(got);
  std::set<Uuid> ids;
  for (const auto &x : *got)
    ids.insert(x.ID);
  EXPECT_EQ(ids, (std::set<Uuid>{idle.ID, a.ID}));
  auto empty = q->artists.byIDs({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(QueriesTest, UsersAndTheirAPITokens) {
  const std::string digest = crypto::sha256Hex(std::string_view("tok-123"));
  auto u = q->users.create({}, {"Ann", "ann", "$2b$10$hash", digest, true});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->IsAdmin);
  EXPECT_FALSE(u->SubsonicPassword);
  EXPECT_EQ(u->ApiTokenDigest, digest);

  auto byToken = q->users.byAPITokenDigest({}, digest);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->ID, u->ID);
  EXPECT_FALSE(q->users.byAPITokenDigest({}, "tok-123"));
  // By the key it was given, exactly: folding is the caller's.
  EXPECT_EQ(q->users.byFoldedName({}, "ann").value_or(User{}).ID, u->ID);
  EXPECT_FALSE(q->users.byFoldedName({}, "Ann"));
  EXPECT_EQ(q->users.count({}).value_or(-1), 1);

  // Another row with the key or the token conflicts; the name as typed is
  // no key.
  for (const NewUser &dup :
       {NewUser{"Ann", "ann", "h", "other", false}, NewUser{"aNN", "ann", "h", "third", false},
        NewUser{"Bob", "bob", "h", digest, false}}) {
    auto r = q->users.create({}, dup);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("23505"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::Conflict)) << r.error().message();
  }

  // Every user made has a key.
  EXPECT_FALSE(q->users.create({}, NewUser{"Cy", "", "h", "cy-token", false}));

  ASSERT_TRUE(q->users.setSubsonicPassword({}, u->ID, "pl@in"));
  EXPECT_EQ(q->users.byID({}, u->ID)->SubsonicPassword, "pl@in");
  ASSERT_TRUE(q->users.setSubsonicPassword({}, u->ID, std::nullopt));
  EXPECT_FALSE(q->users.byID({}, u->ID)->SubsonicPassword);
  EXPECT_TRUE(q->users.setSubsonicPassword({}, Uuid{}, "x")); // nobody: still fine
}

TEST_F(QueriesTest, SessionsLiveAndDieWithTheirUser) {
  auto u = q->users.create({}, {"ann", "ann", "h", "t", false});
  ASSERT_TRUE(u);
  Bytes hash(32);
  for (std::size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<std::uint8_t>(i * 8); // includes a zero byte
  auto s = q->sessions.insert({}, {u->ID, hash, ""});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TokenHash, hash);
  EXPECT_EQ(s->UserAgent, "");
  auto ua = pool().Query({}, "SELECT user_agent IS NULL FROM sessions");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->text(0, 0), "f");

  auto dup = q->sessions.insert({}, {u->ID, hash, "again"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("23505"), std::string::npos);
  auto orphan = q->sessions.insert({}, {Uuid{}, Bytes(32, 9), ""});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("23503"), std::string::npos);

  auto found = q->sessions.byTokenHash({}, hash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, s->ID);
  ASSERT_TRUE(q->sessions.touch({}, s->ID));
  EXPECT_GT(q->sessions.byTokenHash({}, hash)->LastSeenAt, s->LastSeenAt);

  ASSERT_TRUE(q->sessions.removeByTokenHash({}, hash));
  auto gone = q->sessions.byTokenHash({}, hash);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(q->sessions.remove({}, s->ID)); // already gone: fine

  // Deleting the user takes the sessions along.
  ASSERT_TRUE(q->sessions.insert({}, {u->ID, Bytes(32, 1), "a"}));
  ASSERT_TRUE(q->sessions.insert({}, {u->ID, Bytes(32, 2), "b"}));
  exec("DELETE FROM users WHERE id = $1", {u->ID});
  auto left = pool().Query({}, "SELECT count(*) FROM sessions");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->text(0, 0), "0");
}

TEST_F(QueriesTest, CancelledQueryReportsCancelled) {
  std::stop_source stop;
  stop.request_stop();
  auto r = q->artists.all(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

} // namespace
} // namespace tamberlo::store
