#include "userstate/playlists.h"

#include "support/seed.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::userstate {
namespace {

using Reason = Refused::Reason;

// Two listeners and an administrator over one album of three tracks
// (1.4 s, 2.5 s and 3.6 s long).
class PlaylistsTest : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    store::Users users(pool());
    ann_ = *users.create(
        {}, {.Username = "ann", .FoldedName = "ann", .PasswordHash = "x", .ApiTokenDigest = "a"});
    bob_ = *users.create(
        {}, {.Username = "bob", .FoldedName = "bob", .PasswordHash = "x", .ApiTokenDigest = "b"});
    root_ = *users.create({}, {.Username = "root",
                               .FoldedName = "root",
                               .PasswordHash = "x",
                               .ApiTokenDigest = "r",
                               .IsAdmin = true});
    auto artist = testdb::seedArtist(pool(), {.Name = "Artist", .SortName = "Artist"});
    album_ =
        testdb::seedAlbum(pool(), {.Title = "Album", .SortTitle = "Album", .ArtistID = artist.ID});
    t1_ = track("t1", 1400);
    t2_ = track("t2", 2500);
    t3_ = track("t3", 3600);
  }

  store::Track track(const std::string &title, std::int32_t ms) {
    return testdb::seedTrack(pool(), {.Title = title,
                                      .AlbumID = album_.ID,
                                      .ArtistID = album_.ArtistID,
                                      .DurationMs = ms,
                                      .FilePath = "/music/" + title + ".flac",
                                      .FileSize = 1,
                                      .FileFormat = "flac"});
  }

  store::Playlist create(const store::User &owner, const std::string &name, bool isPublic,
                         std::vector<Uuid> tracks) {
    auto p = createPlaylist({}, pool(), owner,
                            {.Name = name, .Public = isPublic, .TrackIDs = std::move(tracks)});
    EXPECT_TRUE(p) << name;
    return p ? *p : store::Playlist{};
  }

  std::vector<std::string> titles(const store::User &caller, const Uuid &id) {
    auto p = playlist({}, pool(), caller, id);
    EXPECT_TRUE(p);
    std::vector<std::string> out;
    if (p)
      for (const auto &t : p->Tracks)
        out.push_back(t.Title);
    return out;
  }

  std::vector<std::string> names(const std::vector<store::Playlist> &list) {
    std::vector<std::string> out;
    for (const auto &p : list)
      out.push_back(p.Name);
    return out;
  }

  store::User ann_, bob_, root_;
  store::Album album_;
  store::Track t1_, t2_, t3_;
};

TEST_F(PlaylistsTest, CreateCountsAndOrdersEntriesWithRepeats) {
  // The playlist's picture is its first album with a cover: none yet.
  EXPECT_FALSE(create(ann_, "Bare", false, {t2_.ID}).CoverAlbumID);
  const store::AlbumCover cover{.ID = album_.ID, .HasCover = true};
  ASSERT_TRUE(store::Albums(pool()).setCovers({}, std::span(&cover, 1)));
  auto p = create(ann_, "Mix", false, {t2_.ID, t1_.ID, t2_.ID});
  EXPECT_EQ(p.OwnerID, ann_.ID);
  EXPECT_EQ(p.OwnerName, "ann");
  EXPECT_EQ(p.SongCount, 3);
  EXPECT_EQ(p.DurationMs, 2500 + 1400 + 2500);
  // Each track rounded first (3 + 1 + 3), as the entries show them.
  EXPECT_EQ(p.DurationSeconds, 7);
  EXPECT_EQ(p.CoverAlbumID, album_.ID);
  EXPECT_EQ(titles(ann_, p.ID), (std::vector<std::string>{"t2", "t1", "t2"}));

  auto empty = create(ann_, "Empty", false, {});
  EXPECT_EQ(empty.SongCount, 0);
  EXPECT_EQ(empty.DurationSeconds, 0);
  EXPECT_FALSE(empty.CoverAlbumID);
}

TEST_F(PlaylistsTest, VisibilityByOwnerPublicAndAdministrator) {
  auto annPrivate = create(ann_, "ann private", false, {t1_.ID});
  auto annPublic = create(ann_, "ann public", true, {});
  auto bobPrivate = create(bob_, "bob private", false, {});

  auto seen = [&](const store::User &caller, std::optional<std::string_view> of) {
    auto list = visiblePlaylists({}, pool(), caller, of);
    EXPECT_TRUE(list);
    return list ? names(*list) : std::vector<std::string>{};
  };
  EXPECT_EQ(seen(ann_, std::nullopt), (std::vector<std::string>{"ann private", "ann public"}));
  EXPECT_EQ(seen(bob_, std::nullopt), (std::vector<std::string>{"ann public", "bob private"}));
  EXPECT_EQ(seen(bob_, "BOB"), (std::vector<std::string>{"ann public", "bob private"}));
  // An administrator sees one user's playlists, private ones included.
  EXPECT_EQ(seen(root_, "ann"), (std::vector<std::string>{"ann private", "ann public"}));

  auto other = visiblePlaylists({}, pool(), bob_, "ann");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Why, Reason::NotAllowed);
  auto ghost = visiblePlaylists({}, pool(), root_, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().Why, Reason::NoSuchUser);

  // Someone else's private playlist does not exist for the caller.
  struct Case {
    const store::User *caller;
    Uuid id;
    bool found;
  };
  for (const auto &c : std::vector<Case>{{&ann_, annPrivate.ID, true},
                                         {&bob_, annPrivate.ID, false},
                                         {&bob_, annPublic.ID, true},
                                         {&root_, bobPrivate.ID, true},
                                         {&ann_, Uuid{}, false}}) {
    auto p = playlist({}, pool(), *c.caller, c.id);
    EXPECT_EQ(p.has_value(), c.found) << c.caller->Username;
    if (!p) {
      EXPECT_EQ(p.error().Why, Reason::NoSuchPlaylist);
    }
  }
}

TEST_F(PlaylistsTest, OnlyOwnerOrAdministratorChangesAndDeletes) {
  auto p = create(ann_, "Public", true, {t1_.ID});
  const store::PlaylistChange rename{.Name = "Renamed"};

  auto byBob = updatePlaylist({}, pool(), bob_, p.ID, rename);
  ASSERT_FALSE(byBob);
  EXPECT_EQ(byBob.error().Why, Reason::NotAllowed);
  auto bobDelete = deletePlaylist({}, pool(), bob_, p.ID);
  ASSERT_FALSE(bobDelete);
  EXPECT_EQ(bobDelete.error().Why, Reason::NotAllowed);

  auto byRoot = updatePlaylist({}, pool(), root_, p.ID, rename);
  ASSERT_TRUE(byRoot);
  EXPECT_EQ(byRoot->Name, "Renamed");
  EXPECT_EQ(byRoot->OwnerID, ann_.ID);
  EXPECT_GE(byRoot->ChangedAt, p.ChangedAt);

  ASSERT_TRUE(deletePlaylist({}, pool(), ann_, p.ID));
  auto gone = playlist({}, pool(), ann_, p.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Why, Reason::NoSuchPlaylist);
}

TEST_F(PlaylistsTest, UpdateRemovesByIndexAppendsAndReplaces) {
  auto p = create(ann_, "Mix", false, {t1_.ID, t2_.ID, t3_.ID, t1_.ID});
  auto changed = updatePlaylist(
      {}, pool(), ann_, p.ID,
      {.Comment = "note", .Public = true, .RemoveIndexes = {0, 2, 2}, .AddTrackIDs = {t3_.ID}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Name, "Mix");
  EXPECT_EQ(changed->Comment, "note");
  EXPECT_TRUE(changed->Public);
  EXPECT_EQ(titles(ann_, p.ID), (std::vector<std::string>{"t2", "t1", "t3"}));

  ASSERT_TRUE(updatePlaylist({}, pool(), ann_, p.ID,
                             {.AddTrackIDs = {t2_.ID, t2_.ID}, .ReplaceTracks = true}));
  EXPECT_EQ(titles(ann_, p.ID), (std::vector<std::string>{"t2", "t2"}));
}

TEST_F(PlaylistsTest, RefusedChangesWriteNothing) {
  auto p = create(ann_, "Mix", false, {t1_.ID, t2_.ID});
  const Uuid unknown = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  struct Case {
    std::string name;
    store::PlaylistChange change;
    Reason why;
  };
  const std::vector<Case> cases = {
      {"unknown track",
       {.Name = "X", .RemoveIndexes = {0}, .AddTrackIDs = {t3_.ID, unknown}},
       Reason::NoSuchTrack},
      {"index past the end",
       {.Name = "X", .RemoveIndexes = {0, 2}, .AddTrackIDs = {t3_.ID}},
       Reason::BadIndex},
      {"negative index", {.RemoveIndexes = {-1}}, Reason::BadIndex},
      {"empty name", {.Name = ""}, Reason::Invalid},
      {"name too long", {.Name = std::string(1001, 'x')}, Reason::Invalid},
      {"replace with unknown",
       {.AddTrackIDs = {unknown}, .ReplaceTracks = true},
       Reason::NoSuchTrack},
  };
  for (const auto &c : cases) {
    auto out = updatePlaylist({}, pool(), ann_, p.ID, c.change);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Why, c.why) << c.name;
    auto now = playlist({}, pool(), ann_, p.ID);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Playlist.Name, "Mix") << c.name;
    EXPECT_EQ(now->Playlist.ChangedAt, p.ChangedAt) << c.name;
    EXPECT_EQ(titles(ann_, p.ID), (std::vector<std::string>{"t1", "t2"})) << c.name;
  }

  // A name of exactly 1000 characters (not bytes) is fine.
  std::string longest;
  for (int i = 0; i < 1000; ++i)
    longest += "é";
  EXPECT_TRUE(updatePlaylist({}, pool(), ann_, p.ID, {.Name = longest}));

  auto bad = createPlaylist({}, pool(), ann_, {.Name = "New", .TrackIDs = {t1_.ID, unknown}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Why, Reason::NoSuchTrack);
  auto list = visiblePlaylists({}, pool(), ann_, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(PlaylistsTest, DeletedTrackShortensPlaylistAndUserTakesThemAlong) {
  auto p = create(ann_, "Mix", true, {t1_.ID, t2_.ID, t1_.ID, t3_.ID});
  ASSERT_TRUE(pool().Exec({}, "DELETE FROM tracks WHERE id = $1", {t1_.ID}));
  auto now = playlist({}, pool(), ann_, p.ID);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Playlist.SongCount, 2);
  EXPECT_EQ(now->Playlist.DurationMs, 2500 + 3600);
  EXPECT_EQ(titles(ann_, p.ID), (std::vector<std::string>{"t2", "t3"}));
  // Indexes count what is left.
  ASSERT_TRUE(updatePlaylist({}, pool(), ann_, p.ID, {.RemoveIndexes = {1}}));
  EXPECT_EQ(titles(ann_, p.ID), (std::vector<std::string>{"t2"}));
  auto past = updatePlaylist({}, pool(), ann_, p.ID, {.RemoveIndexes = {1}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Why, Reason::BadIndex);

  ASSERT_TRUE(store::Users(pool()).remove({}, ann_.ID));
  auto list = visiblePlaylists({}, pool(), bob_, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(PlaylistsTest, TenThousandTracksInOneStatement) {
  std::vector<Uuid> ids(10000, t1_.ID);
  ids.back() = t2_.ID;
  auto p = create(ann_, "Long", false, ids);
  EXPECT_EQ(p.SongCount, 10000);
  auto appended = updatePlaylist({}, pool(), ann_, p.ID, {.AddTrackIDs = ids});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->SongCount, 20000);
  auto read = playlist({}, pool(), ann_, p.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Tracks[9999].Title, "t2");
  EXPECT_EQ(read->Tracks[19999].Title, "t2");
  EXPECT_EQ(read->Tracks[10000].Title, "t1");
}

} // namespace
} // namespace tamberlo::userstate
