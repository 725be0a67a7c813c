#include "db/dbq.h"
#include "support/fakedb.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace tamberlo::dbq {
namespace {

using namespace std::chrono;
using testdb::DatabaseTest;

// ---- Statement names, without a database ----

using testdb::RecordingDB;

TEST(Statements, BeginWithTheirNameAndKind) {
  RecordingDB rec;
  Queries q(rec);
  const Uuid id{};
  const std::vector<Uuid> ids{id};
  const Bytes hash(32, 1);
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"GetArtistByID :one", [&] { (void)q.GetArtistByID({}, id); }},
      {"GetArtistByName :one", [&] { (void)q.GetArtistByName({}, "a"); }},
      {"ListArtists :many", [&] { (void)q.ListArtists({}); }},
      {"ListArtistsAlpha :many", [&] { (void)q.ListArtistsAlpha({}, {}); }},
      {"ListArtistsNewest :many", [&] { (void)q.ListArtistsNewest({}, {}); }},
      {"SearchArtists :many", [&] { (void)q.SearchArtists({}, {}); }},
      {"CountArtists :one", [&] { (void)q.CountArtists({}); }},
      {"CountArtistsMatching :one", [&] { (void)q.CountArtistsMatching({}, ""); }},
      {"UpsertArtist :one", [&] { (void)q.UpsertArtist({}, {}); }},
      {"GetArtistsByIDs :many", [&] { (void)q.GetArtistsByIDs({}, ids); }},
      {"GetAlbumByID :one", [&] { (void)q.GetAlbumByID({}, id); }},
      {"GetAlbumByArtistAndTitle :one", [&] { (void)q.GetAlbumByArtistAndTitle({}, {}); }},
      {"ListAlbumsByArtist :many", [&] { (void)q.ListAlbumsByArtist({}, id); }},
      {"ListAlbumsAlphaByName :many", [&] { (void)q.ListAlbumsAlphaByName({}, {}); }},
      {"ListAlbumsAlphaByArtist :many", [&] { (void)q.ListAlbumsAlphaByArtist({}, {}); }},
      {"ListAlbumsNewest :many", [&] { (void)q.ListAlbumsNewest({}, {}); }},
      {"ListAlbumsRandom :many", [&] { (void)q.ListAlbumsRandom({}, 1); }},
      {"ListAlbumsByGenre :many", [&] { (void)q.ListAlbumsByGenre({}, {}); }},
      {"SearchAlbums :many", [&] { (void)q.SearchAlbums({}, {}); }},
      {"CountAlbumsMatching :one", [&] { (void)q.CountAlbumsMatching({}, ""); }},
      {"UpsertAlbum :one", [&] { (void)q.UpsertAlbum({}, {}); }},
      {"GetAlbumsByIDs :many", [&] { (void)q.GetAlbumsByIDs({}, ids); }},
      {"CountAlbumsByArtistIDs :many", [&] { (void)q.CountAlbumsByArtistIDs({}, ids); }},
      {"GetTrackByID :one", [&] { (void)q.GetTrackByID({}, id); }},
      {"GetTrackByPath :one", [&] { (void)q.GetTrackByPath({}, "/x"); }},
      {"ListTracksByAlbum :many", [&] { (void)q.ListTracksByAlbum({}, id); }},
      {"SearchTracks :many", [&] { (void)q.SearchTracks({}, {}); }},
      {"CountTracksByAlbum :one", [&] { (void)q.CountTracksByAlbum({}, id); }},
      {"CountTracksMatching :one", [&] { (void)q.CountTracksMatching({}, ""); }},
      {"UpsertTrack :one", [&] { (void)q.UpsertTrack({}, {}); }},
      {"CountTracksByAlbumIDs :many", [&] { (void)q.CountTracksByAlbumIDs({}, ids); }},
      {"ListTrackFileStates :many", [&] { (void)q.ListTrackFileStates({}); }},
      {"UpsertTracks :exec",
       [&] { (void)q.UpsertTracks({}, std::vector<UpsertTrackParams>(1), Timestamp{}); }},
      {"CountUsers :one", [&] { (void)q.CountUsers({}); }},
      {"CreateUser :one", [&] { (void)q.CreateUser({}, {}); }},
      {"GetUserByID :one", [&] { (void)q.GetUserByID({}, id); }},
      {"GetUserByUsername :one", [&] { (void)q.GetUserByUsername({}, "u"); }},
      {"GetUserByAPIToken :one", [&] { (void)q.GetUserByAPIToken({}, "t"); }},
      {"SetSubsonicPassword :exec", [&] { (void)q.SetSubsonicPassword({}, {}); }},
      {"InsertSession :one", [&] { (void)q.InsertSession({}, {}); }},
      {"GetSessionByTokenHash :one", [&] { (void)q.GetSessionByTokenHash({}, hash); }},
      {"TouchSessionLastSeen :exec", [&] { (void)q.TouchSessionLastSeen({}, id); }},
      {"DeleteSession :exec", [&] { (void)q.DeleteSession({}, id); }},
      {"DeleteSessionByTokenHash :exec", [&] { (void)q.DeleteSessionByTokenHash({}, hash); }},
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
    auto a = q->UpsertArtist({}, {name, sort.empty() ? name : sort, std::move(mbid)});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Artist{};
  }
  Album album(const Artist &by, std::string title, std::optional<Date> released = {},
              std::string sort = "") {
    auto a = q->UpsertAlbum({}, {title, sort.empty() ? title : sort, by.ID, released, {}, {}});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Album{};
  }
  Track track(const Album &on, std::string title, std::optional<int> disc = {},
              std::optional<int> number = {}, std::optional<std::string> genre = {}) {
    UpsertTrackParams p;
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
    auto t = q->UpsertTrack({}, p);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Track{};
  }
  void exec(std::string_view sql, const db::Args &args = {}) {
    auto r = pool().Exec({}, sql, args);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::optional<Queries> q;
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
      {"GetArtistByID", [&] { return status(q->GetArtistByID({}, missing)); }},
      {"GetArtistByName", [&] { return status(q->GetArtistByName({}, "someone")); }},
      {"GetAlbumByID", [&] { return status(q->GetAlbumByID({}, missing)); }},
      {"GetAlbumByArtistAndTitle",
       [&] {
         return status(q->GetAlbumByArtistAndTitle({}, {a.ID, "x"}));
       }},
      {"GetTrackByID", [&] { return status(q->GetTrackByID({}, missing)); }},
      {"GetTrackByPath", [&] { return status(q->GetTrackByPath({}, "/no")); }},
      {"GetUserByID", [&] { return status(q->GetUserByID({}, missing)); }},
      {"GetUserByUsername", [&] { return status(q->GetUserByUsername({}, "nobody")); }},
      {"GetUserByAPIToken", [&] { return status(q->GetUserByAPIToken({}, "nope")); }},
      {"GetSessionByTokenHash", [&] { return status(q->GetSessionByTokenHash({}, hash)); }},
  };
  for (const auto &[name, call] : cases) {
    auto st = call();
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << name << ": " << st.error().message();
  }
  // Many-row operations and counts simply come back empty.
  auto none = q->ListAlbumsByArtist({}, missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(q->CountTracksByAlbum({}, missing).value_or(-1), 0);
  EXPECT_EQ(q->CountUsers({}).value_or(-1), 0);
}

TEST_F(QueriesTest, ArtistUpsertConflictsOnlyOnMbid) {
  const Artist a1 = artist("Nico"), a2 = artist("Nico");
  EXPECT_NE(a1.ID, a2.ID);

  const Artist first = artist("Velvet", "Velvet", "mb-1");
  const Artist second = artist("The Velvet", "Velvet, The", "mb-1");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Name, "The Velvet");
  EXPECT_EQ(second.SortName, "Velvet, The");
  EXPECT_EQ(second.Mbid, "mb-1");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_GT(second.UpdatedAt, first.UpdatedAt);
  EXPECT_EQ(q->CountArtists({}).value_or(-1), 3);

  // Exact lookups: letter case and trailing space make another name.
  EXPECT_TRUE(q->GetArtistByName({}, "Nico"));
  EXPECT_FALSE(q->GetArtistByName({}, "nico"));
  EXPECT_FALSE(q->GetArtistByName({}, "Nico "));
}

TEST_F(QueriesTest, AlbumUpsertReplacesOptionalsAndChecksItsArtist) {
  const Artist a = artist("A"), b = artist("B");
  const Date d = year{1999} / 12 / 31;
  auto first = q->UpsertAlbum({}, {"T", "T", a.ID, d, "mb-al", "/cover.jpg"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ReleaseDate, d);
  EXPECT_EQ(first->CoverArtPath, "/cover.jpg");
  auto second = q->UpsertAlbum({}, {"T2", "T2", b.ID, {}, "mb-al", {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->ArtistID, b.ID);
  EXPECT_EQ(second->Title, "T2");
  EXPECT_FALSE(second->ReleaseDate);
  EXPECT_FALSE(second->CoverArtPath);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);

  auto orphan = q->UpsertAlbum({}, {"X", "X", Uuid{}, {}, {}, {}});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("23503"), std::string::npos);

  EXPECT_TRUE(q->GetAlbumByArtistAndTitle({}, {b.ID, "T2"}));
  EXPECT_FALSE(q->GetAlbumByArtistAndTitle({}, {b.ID, "t2"}));
  EXPECT_FALSE(q->GetAlbumByArtistAndTitle({}, {a.ID, "T2"}));
}

TEST_F(QueriesTest, TrackUpsertIsKeyedOnFilePath) {
  const Artist a = artist("A");
  const Album al = album(a, "Al");
  UpsertTrackParams p{"One", al.ID, a.ID, 1, 1, 1000, "/m/1.mp3", 10, "mp3", 320, "mb-t", "Rock"};
  auto first = q->UpsertTrack({}, p);
  ASSERT_TRUE(first) << first.error().message();
  p.Title = "One (remaster)";
  p.TrackNumber = {};
  p.Bitrate = {};
  p.Genre = {};
  p.FileSize = 1LL << 40;
  auto second = q->UpsertTrack({}, p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->AddedAt, first->AddedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(second->Title, "One (remaster)");
  EXPECT_FALSE(second->TrackNumber);
  EXPECT_FALSE(second->Bitrate);
  EXPECT_FALSE(second->Genre);
  EXPECT_EQ(second->FileSize, 1LL << 40);
  EXPECT_EQ(q->CountTracksByAlbum({}, al.ID).value_or(-1), 1);

  auto byPath = q->GetTrackByPath({}, "/m/1.mp3");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->ID, first->ID);

  p.FilePath = "/m/2.mp3"; // same mbid on another path: not a conflict target
  auto clash = q->UpsertTrack({}, p);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find("23505"), std::string::npos);
}

// The scanner's statements: many rows at once, keyed on the path like
// UpsertTrack, stamped with the time the caller gives.
TEST_F(QueriesTest, ManyTrackUpsertsCarryTheGivenUpdateTime) {
  const Artist a = artist("A");
  const Album al = album(a, "Al");
  using std::chrono::microseconds;
  const Timestamp readAt{microseconds(1'765'700'000'123'456)}; // 2025-12-14 08:13:20.123456 UTC
  std::vector<UpsertTrackParams> rows;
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
  ASSERT_TRUE(q->UpsertTracks({}, rows, readAt));
  auto states = q->ListTrackFileStates({});
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  for (const auto &s : *states)
    EXPECT_EQ(s.UpdatedAt, readAt) << s.FilePath;

  const auto before = q->GetTrackByPath({}, "/m/1.mp3");
  rows[1].Title = "T1 again";
  rows[1].DurationMs = 5;
  const Timestamp later = readAt + microseconds(1);
  ASSERT_TRUE(q->UpsertTracks({}, std::span(&rows[1], 1), later));
  const auto after = q->GetTrackByPath({}, "/m/1.mp3");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->Title, "T1 again");
  EXPECT_EQ(after->DurationMs, 5);
  EXPECT_EQ(after->UpdatedAt, later);
  EXPECT_EQ(q->CountTracksByAlbum({}, al.ID).value_or(-1), 3);

  rows[2].FilePath = rows[0].FilePath; // one row twice: refused, nothing written
  rows[0].Title = "changed";
  EXPECT_FALSE(q->UpsertTracks({}, rows, later));
  EXPECT_EQ(q->GetTrackByPath({}, "/m/0.mp3")->Title, "T0");
  std::vector<UpsertTrackParams> tooMany(Queries::maxUpsertTracksRows + 1, rows[0]);
  EXPECT_FALSE(q->UpsertTracks({}, tooMany, later));
  EXPECT_TRUE(q->UpsertTracks({}, {}, later)) << "nothing to write is not an error";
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
  auto got = q->ListTracksByAlbum({}, al.ID);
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
  auto got = q->ListAlbumsByArtist({}, a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(titles(*got), (Names{"Old", "New", "Undated A", "Undated B"}));
  EXPECT_EQ((*got)[0].ReleaseDate, year{1970} / 6 / 1);
}

TEST_F(QueriesTest, PagedListings) {
  const Artist b = artist("Beta", "beta"), a = artist("Alpha", "alpha"),
               c = artist("Gamma", "gamma");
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
         return names(q->ListArtistsAlpha({}, {2, 0}));
       },
       {"Alpha", "Beta"}},
      {"alpha 2..",
       [&] {
         return names(q->ListArtistsAlpha({}, {2, 2}));
       },
       {"Gamma"}},
      {"alpha past end",
       [&] {
         return names(q->ListArtistsAlpha({}, {2, 9}));
       },
       {}},
      {"newest",
       [&] {
         return names(q->ListArtistsNewest({}, {2, 0}));
       },
       {"Gamma", "Alpha"}},
      {"newest 1..",
       [&] {
         return names(q->ListArtistsNewest({}, {5, 1}));
       },
       {"Alpha", "Beta"}},
      {"all by sort name", [&] { return names(q->ListArtists({})); }, {"Alpha", "Beta", "Gamma"}},
  };
  for (const auto &c : cases) {
    auto got = c.run();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  auto artistC = q->GetArtistByID({}, c.ID);
  ASSERT_TRUE(artistC);
  EXPECT_EQ(artistC->CreatedAt,
            sys_days(year{2022} / 1 / 1) + microseconds(1)); // timestamps to the microsecond

  auto negative = q->ListArtistsAlpha({}, {-1, 0});
  EXPECT_FALSE(negative);
}

TEST_F(QueriesTest, AlbumListings) {
  const Artist zed = artist("Zed", "zed"), abe = artist("Abe", "abe");
  const Album z1 = album(zed, "Aardvark", {}, "aardvark");
  const Album a1 = album(abe, "Mango", {}, "mango");
  const Album a2 = album(abe, "Banana", {}, "banana");

  auto byName = q->ListAlbumsAlphaByName({}, {10, 0});
  ASSERT_TRUE(byName);
  EXPECT_EQ(titles(*byName), (Names{"Aardvark", "Banana", "Mango"}));

  auto byArtist = q->ListAlbumsAlphaByArtist({}, {2, 1});
  ASSERT_TRUE(byArtist);
  ASSERT_EQ(byArtist->size(), 2u);
  EXPECT_EQ((*byArtist)[0].Album.Title, "Mango");
  EXPECT_EQ((*byArtist)[0].ArtistSortName, "abe");
  EXPECT_EQ((*byArtist)[1].Album.ID, z1.ID);
  EXPECT_EQ((*byArtist)[1].ArtistSortName, "zed");

  exec("UPDATE albums SET created_at = now() - interval '1 day' WHERE id <> $1", {a2.ID});
  auto newest = q->ListAlbumsNewest({}, {1, 0});
  ASSERT_TRUE(newest);
  EXPECT_EQ(titles(*newest), Names{"Banana"});

  auto random = q->ListAlbumsRandom({}, 2);
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 2u);

  const std::vector<Uuid> ids{a1.ID, z1.ID, Uuid{}};
  auto some = q->GetAlbumsByIDs({}, ids);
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

  auto all = q->ListAlbumsByGenre({}, {"Rock", 10, 0});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ((*all)[i].ID, rock[i].ID);
  auto page = q->ListAlbumsByGenre({}, {"Rock", 1, 1});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ID, rock[1].ID);
  auto absent = q->ListAlbumsByGenre({}, {std::nullopt, 10, 0});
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
    auto got = q->SearchArtists({}, {c.term, 50, 0});
    ASSERT_TRUE(got) << got.error().message();
    Names names = titles(*got);
    Names want = c.want;
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << (c.term ? *c.term : "(absent)");
    if (c.term) {
      auto n = q->CountArtistsMatching({}, *c.term);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, static_cast<std::int64_t>(got->size())) << *c.term;
    }
  }

  auto paged = q->SearchArtists({}, {"", 2, 1});
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->size(), 2u);

  auto albums = q->SearchAlbums({}, {"ROAD", 10, 0});
  ASSERT_TRUE(albums);
  EXPECT_EQ(titles(*albums), Names{"Abbey Road"});
  EXPECT_EQ(q->CountAlbumsMatching({}, "road").value_or(-1), 1);
  auto tracks = q->SearchTracks({}, {"bar", 10, 0});
  ASSERT_TRUE(tracks);
  EXPECT_EQ(titles(*tracks), Names{"Cabaret"});
  EXPECT_EQ(q->CountTracksMatching({}, "bar").value_or(-1), 1);
  EXPECT_EQ(q->CountTracksMatching({}, "zzz").value_or(-1), 0);
}

TEST_F(QueriesTest, BatchLookups) {
  const Artist a = artist("A"), b = artist("B"), idle = artist("Idle");
  const Album a1 = album(a, "a1"), a2 = album(a, "a2"), b1 = album(b, "b1");
  track(a1, "t1");
  track(a1, "t2");
  track(b1, "t3");

  const std::vector<Uuid> artists{a.ID, b.ID, idle.ID};
  auto counts = q->CountAlbumsByArtistIDs({}, artists);
  ASSERT_TRUE(counts);
  std::map<Uuid, std::int64_t> byArtist;
  for (const auto &c : *counts)
    byArtist[c.ArtistID] = c.Count;
  EXPECT_EQ(byArtist, (std::map<Uuid, std::int64_t>{{a.ID, 2}, {b.ID, 1}}));

  const std::vector<Uuid> albums{a1.ID, a2.ID, b1.ID};
  auto tcounts = q->CountTracksByAlbumIDs({}, albums);
  ASSERT_TRUE(tcounts);
  std::map<Uuid, std::int64_t> byAlbum;
  for (const auto &c : *tcounts)
    byAlbum[c.AlbumID] = c.Count;
  EXPECT_EQ(byAlbum, (std::map<Uuid, std::int64_t>{{a1.ID, 2}, {b1.ID, 1}}));

  auto got = q->GetArtistsByIDs({}, std::vector<Uuid>{idle.ID, a.ID});
  ASSERT_TRUE(got);
  std::set<Uuid> ids;
  for (const auto &x : *got)
    ids.insert(x.ID);
  EXPECT_EQ(ids, (std::set<Uuid>{idle.ID, a.ID}));
  auto empty = q->GetArtistsByIDs({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(QueriesTest, UsersAndTheirAPITokens) {
  auto u = q->CreateUser({}, {"Ann", "$2b$10$hash", "tok-123", true});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->IsAdmin);
  EXPECT_FALSE(u->SubsonicPassword);
  // Stored as the lower-case hex SHA-256 of the token, never the token.
  EXPECT_EQ(u->ApiToken, "c8963414bf6c4c869eeac5f8a057c3dc574d422f1b108397b66f67bab3d2f981");
  auto stored = pool().Query({},
                             "SELECT count(*) FROM users WHERE api_token = $1 AND "
                             "api_token = encode(digest($2, 'sha256'), 'hex')",
                             {u->ApiToken, "tok-123"});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->text(0, 0), "1");

  auto byToken = q->GetUserByAPIToken({}, "tok-123");
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->ID, u->ID);
  EXPECT_FALSE(q->GetUserByAPIToken({}, u->ApiToken)); // the digest is not a token
  EXPECT_TRUE(q->GetUserByUsername({}, "Ann"));
  EXPECT_FALSE(q->GetUserByUsername({}, "ann"));
  EXPECT_EQ(q->CountUsers({}).value_or(-1), 1);

  for (const CreateUserParams &dup : {CreateUserParams{"Ann", "h", "other", false},
                                      CreateUserParams{"Bob", "h", "tok-123", false}}) {
    auto r = q->CreateUser({}, dup);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("23505"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::Conflict)) << r.error().message();
  }

  ASSERT_TRUE(q->SetSubsonicPassword({}, {u->ID, "pl@in"}));
  EXPECT_EQ(q->GetUserByID({}, u->ID)->SubsonicPassword, "pl@in");
  ASSERT_TRUE(q->SetSubsonicPassword({}, {u->ID, std::nullopt}));
  EXPECT_FALSE(q->GetUserByID({}, u->ID)->SubsonicPassword);
  EXPECT_TRUE(q->SetSubsonicPassword({}, {Uuid{}, "x"})); // nobody: still fine
}

TEST_F(QueriesTest, SessionsLiveAndDieWithTheirUser) {
  auto u = q->CreateUser({}, {"ann", "h", "t", false});
  ASSERT_TRUE(u);
  Bytes hash(32);
  for (std::size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<std::uint8_t>(i * 8); // includes a zero byte
  auto s = q->InsertSession({}, {u->ID, hash, ""});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TokenHash, hash);
  EXPECT_EQ(s->UserAgent, "");
  auto ua = pool().Query({}, "SELECT user_agent IS NULL FROM sessions");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->text(0, 0), "f");

  auto dup = q->InsertSession({}, {u->ID, hash, "again"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("23505"), std::string::npos);
  auto orphan = q->InsertSession({}, {Uuid{}, Bytes(32, 9), ""});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("23503"), std::string::npos);

  auto found = q->GetSessionByTokenHash({}, hash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, s->ID);
  ASSERT_TRUE(q->TouchSessionLastSeen({}, s->ID));
  EXPECT_GT(q->GetSessionByTokenHash({}, hash)->LastSeenAt, s->LastSeenAt);

  ASSERT_TRUE(q->DeleteSessionByTokenHash({}, hash));
  auto gone = q->GetSessionByTokenHash({}, hash);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(q->DeleteSession({}, s->ID)); // already gone: fine

  // Deleting the user takes the sessions along.
  ASSERT_TRUE(q->InsertSession({}, {u->ID, Bytes(32, 1), "a"}));
  ASSERT_TRUE(q->InsertSession({}, {u->ID, Bytes(32, 2), "b"}));
  exec("DELETE FROM users WHERE id = $1", {u->ID});
  auto left = pool().Query({}, "SELECT count(*) FROM sessions");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->text(0, 0), "0");
}

TEST_F(QueriesTest, CancelledQueryReportsCancelled) {
  std::stop_source stop;
  stop.request_stop();
  auto r = q->ListArtists(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

} // namespace
} // namespace tamberlo::dbq
