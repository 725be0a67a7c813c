#include "userstate/queue.h"

#include "support/seed.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::userstate {
namespace {

using Reason = Refused::Reason;

// Two listeners over one album of three tracks.
class QueueTest : public testdb::DatabaseTest {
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
    auto artist = testdb::seedArtist(pool(), {.Name = "Artist", .SortName = "Artist"});
    album_ =
        testdb::seedAlbum(pool(), {.Title = "Album", .SortTitle = "Album", .ArtistID = artist.ID});
    for (auto *t : {&t1_, &t2_, &t3_}) {
      const std::string title = "t" + std::to_string(&t1_ == t ? 1 : &t2_ == t ? 2 : 3);
      *t = testdb::seedTrack(pool(), {.Title = title,
                                      .AlbumID = album_.ID,
                                      .ArtistID = album_.ArtistID,
                                      .DurationMs = 1000,
                                      .FilePath = "/music/" + title + ".flac",
                                      .FileSize = 1,
                                      .FileFormat = "flac"});
    }
  }

  std::vector<std::string> titles(const SavedQueue &q) {
    std::vector<std::string> out;
    for (const auto &t : q.Tracks)
      out.push_back(t.Title);
    return out;
  }

  store::User ann_, bob_;
  store::Album album_;
  store::Track t1_, t2_, t3_;
  const Uuid unknown_ = *Uuid::parse("00000000-0000-4000-8000-000000000001");
};

TEST_F(QueueTest, SaveReplaceAndClearPerUser) {
  auto none = playQueue({}, pool(), ann_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(savePlayQueue({}, pool(), ann_,
                            {.TrackIDs = {t2_.ID, t1_.ID, t2_.ID},
                             .CurrentIndex = 2,
                             .PositionMs = 1234,
                             .ChangedBy = "phone"}));
  ASSERT_TRUE(savePlayQueue({}, pool(), bob_, {.TrackIDs = {t3_.ID}, .ChangedBy = "web"}));
  auto q = playQueue({}, pool(), ann_);
  ASSERT_TRUE(q && *q);
  EXPECT_EQ(titles(**q), (std::vector<std::string>{"t2", "t1", "t2"}));
  EXPECT_EQ((*q)->Queue.CurrentIndex, 2);
  EXPECT_EQ((*q)->Queue.PositionMs, 1234);
  EXPECT_EQ((*q)->Queue.ChangedBy, "phone");
  EXPECT_EQ((*q)->Queue.Username, "ann");

  ASSERT_TRUE(savePlayQueue({}, pool(), ann_, {.TrackIDs = {t3_.ID}, .ChangedBy = "desk"}));
  q = playQueue({}, pool(), ann_);
  ASSERT_TRUE(q && *q);
  EXPECT_EQ(titles(**q), (std::vector<std::string>{"t3"}));
  EXPECT_EQ((*q)->Queue.ChangedBy, "desk");

  // An empty list forgets the queue; bob's stays.
  ASSERT_TRUE(savePlayQueue({}, pool(), ann_, {}));
  q = playQueue({}, pool(), ann_);
  ASSERT_TRUE(q);
  EXPECT_FALSE(*q);
  auto bob = playQueue({}, pool(), bob_);
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ(titles(**bob), (std::vector<std::string>{"t3"}));
}

TEST_F(QueueTest, RefusedSavesWriteNothing) {
  ASSERT_TRUE(savePlayQueue({}, pool(), ann_, {.TrackIDs = {t1_.ID, t2_.ID}, .CurrentIndex = 1}));
  struct Case {
    std::string name;
    store::QueueSave save;
    Reason why;
  };
  const std::vector<Case> cases = {
      {"unknown track", {.TrackIDs = {t3_.ID, unknown_}}, Reason::NoSuchTrack},
      {"index past the end", {.TrackIDs = {t3_.ID}, .CurrentIndex = 1}, Reason::BadIndex},
      {"negative index", {.TrackIDs = {t3_.ID}, .CurrentIndex = -1}, Reason::BadIndex},
      {"negative position", {.TrackIDs = {t3_.ID}, .PositionMs = -1}, Reason::Invalid},
  };
  for (const auto &c : cases) {
    auto out = savePlayQueue({}, pool(), ann_, c.save);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Why, c.why) << c.name;
    auto q = playQueue({}, pool(), ann_);
    ASSERT_TRUE(q && *q);
    EXPECT_EQ(titles(**q), (std::vector<std::string>{"t1", "t2"})) << c.name;
    EXPECT_EQ((*q)->Queue.CurrentIndex, 1) << c.name;
  }
}

TEST_F(QueueTest, DeletedTrackLeavesTheQueue) {
  ASSERT_TRUE(savePlayQueue({}, pool(), ann_, {.TrackIDs = {t1_.ID, t2_.ID, t1_.ID}}));
  ASSERT_TRUE(saveBookmark({}, pool(), ann_, t1_.ID, 10, ""));
  ASSERT_TRUE(pool().Exec({}, "DELETE FROM tracks WHERE id = $1", {t1_.ID}));
  auto q = playQueue({}, pool(), ann_);
  ASSERT_TRUE(q && *q);
  EXPECT_EQ(titles(**q), (std::vector<std::string>{"t2"}));
  auto marks = bookmarks({}, pool(), ann_);
  ASSERT_TRUE(marks);
  EXPECT_TRUE(marks->empty());
}

TEST_F(QueueTest, BookmarksPerUserAndTrack) {
  auto first = saveBookmark({}, pool(), ann_, t1_.ID, 1000, "intro");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Username, "ann");
  ASSERT_TRUE(saveBookmark({}, pool(), bob_, t1_.ID, 5, ""));
  // Saving again moves the one bookmark of the track.
  auto moved = saveBookmark({}, pool(), ann_, t1_.ID, 2000, "later");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->CreatedAt, first->CreatedAt);
  EXPECT_GE(moved->ChangedAt, first->ChangedAt);
  ASSERT_TRUE(saveBookmark({}, pool(), ann_, t2_.ID, 0, ""));

  auto marks = bookmarks({}, pool(), ann_);
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 2u);
  const auto &t1mark = (*marks)[0].Track.ID == t1_.ID ? (*marks)[0] : (*marks)[1];
  EXPECT_EQ(t1mark.Bookmark.PositionMs, 2000);
  EXPECT_EQ(t1mark.Bookmark.Comment, "later");
  EXPECT_EQ(t1mark.Track.Title, "t1");

  struct Case {
    std::string name;
    Uuid track;
    std::int64_t position;
    Reason why;
  };
  for (const auto &c : std::vector<Case>{{"unknown track", unknown_, 1, Reason::NoSuchTrack},
                                         {"negative position", t3_.ID, -1, Reason::Invalid}}) {
    auto out = saveBookmark({}, pool(), ann_, c.track, c.position, "");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Why, c.why) << c.name;
  }

  ASSERT_TRUE(deleteBookmark({}, pool(), ann_, t1_.ID));
  auto again = deleteBookmark({}, pool(), ann_, t1_.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Why, Reason::NoSuchBookmark);
  auto bobs = bookmarks({}, pool(), bob_);
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->size(), 1u);
}

} // namespace
} // namespace tamberlo::userstate
