#include "userstate/annotations.h"

#include "support/seed.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tamberlo::userstate {
namespace {

using namespace std::chrono_literals;

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(seconds));
}

// Two listeners over one artist with two albums: a1, a2 on the first
// ("Alpha"), b1 on the second ("Beta").
class AnnotationsTest : public testdb::DatabaseTest {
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
    artist_ = testdb::seedArtist(pool(), {.Name = "Artist", .SortName = "Artist"});
    alpha_ =
        testdb::seedAlbum(pool(), {.Title = "Alpha", .SortTitle = "Alpha", .ArtistID = artist_.ID});
    beta_ =
        testdb::seedAlbum(pool(), {.Title = "Beta", .SortTitle = "Beta", .ArtistID = artist_.ID});
    a1_ = track(alpha_, "a1");
    a2_ = track(alpha_, "a2");
    b1_ = track(beta_, "b1");
  }

  store::Track track(const store::Album &album, const std::string &title) {
    return testdb::seedTrack(pool(), {.Title = title,
                                      .AlbumID = album.ID,
                                      .ArtistID = artist_.ID,
                                      .DurationMs = 1000,
                                      .FilePath = "/m/" + title + ".mp3",
                                      .FileSize = 1,
                                      .FileFormat = "mp3"});
  }

  Annotations ann() const { return Annotations(pool()); }

  Annotation of(const store::User &user, ItemKind kind, const Uuid &id) const {
    auto got = ann().of({}, user.ID, kind, std::span(&id, 1));
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !got->contains(id))
      return Annotation{id};
    return got->at(id);
  }

  template <typename Row> static std::vector<Uuid> ids(const std::vector<Row> &rows) {
    std::vector<Uuid> out;
    for (const auto &r : rows)
      out.push_back(r.ID);
    return out;
  }

  store::User ann_, bob_;
  store::Artist artist_;
  store::Album alpha_, beta_;
  store::Track a1_, a2_, b1_;
};

TEST_F(AnnotationsTest, EachUserSeesOnlyTheirOwnState) {
  ASSERT_TRUE(
      ann().star({}, ann_.ID, {.Any = {a1_.ID, alpha_.ID}, .Artists = {artist_.ID}}, at(100)));
  ASSERT_TRUE(ann().setRating({}, ann_.ID, a1_.ID, 4));
  ASSERT_TRUE(ann().recordPlays({}, ann_.ID, std::vector<Play>{{a1_.ID, at(50)}}));

  auto mine = ann().starred({}, ann_.ID);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(ids(mine->Artists), std::vector<Uuid>{artist_.ID});
  EXPECT_EQ(ids(mine->Albums), std::vector<Uuid>{alpha_.ID});
  EXPECT_EQ(ids(mine->Tracks), std::vector<Uuid>{a1_.ID});
  const auto a1 = of(ann_, ItemKind::Track, a1_.ID);
  EXPECT_EQ(a1.StarredAt, at(100));
  EXPECT_EQ(a1.Rating, 4);
  EXPECT_EQ(a1.PlayCount, 1);
  EXPECT_EQ(a1.LastPlayedAt, at(50));
  EXPECT_EQ(a1.AverageRating, 4.0);

  auto theirs = ann().starred({}, bob_.ID);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->Artists.empty() && theirs->Albums.empty() && theirs->Tracks.empty());
  for (auto kind : {ItemKind::Track, ItemKind::Album, ItemKind::Artist}) {
    const std::vector<Uuid> all = {a1_.ID, alpha_.ID, artist_.ID};
    auto got = ann().of({}, bob_.ID, kind, all);
    ASSERT_TRUE(got);
    // Only the average rating, which is everyone's, shows through.
    for (const auto &[id, a] : *got) {
      EXPECT_EQ(id, a1_.ID);
      EXPECT_FALSE(a.StarredAt || a.LastPlayedAt || a.Rating || a.PlayCount);
      EXPECT_EQ(a.AverageRating, 4.0);
    }
    EXPECT_EQ(got->size(), kind == ItemKind::Track ? 1u : 0u);
  }
  // The average is over those who rated: an unrated item counts for nothing.
  ASSERT_TRUE(ann().setRating({}, bob_.ID, a1_.ID, 1));
  ASSERT_TRUE(ann().setRating({}, bob_.ID, alpha_.ID, 3));
  ASSERT_TRUE(ann().setRating({}, ann_.ID, alpha_.ID, 0));
  EXPECT_EQ(of(ann_, ItemKind::Track, a1_.ID).AverageRating, 2.5);
  EXPECT_EQ(of(ann_, ItemKind::Album, alpha_.ID).AverageRating, 3.0);
  ASSERT_TRUE(ann().setRating({}, bob_.ID, a1_.ID, 0));
  ASSERT_TRUE(ann().setRating({}, bob_.ID, alpha_.ID, 0));
  for (auto order :
       {AlbumOrder::Starred, AlbumOrder::Rating, AlbumOrder::PlayCount, AlbumOrder::LastPlayed}) {
    auto albums = ann().albums({}, bob_.ID, order, {10, 0});
    ASSERT_TRUE(albums);
    EXPECT_TRUE(albums->empty());
  }

  // Unstarring keeps the rest of the state.
  ASSERT_TRUE(ann().unstar({}, ann_.ID, {.Any = {a1_.ID}}));
  const auto after = of(ann_, ItemKind::Track, a1_.ID);
  EXPECT_FALSE(after.StarredAt);
  EXPECT_EQ(after.Rating, 4);
  EXPECT_EQ(after.PlayCount, 1);
}

TEST_F(AnnotationsTest, StarsNewestFirstKeepingTheFirstTime) {
  ASSERT_TRUE(ann().star({}, ann_.ID, {.Any = {a2_.ID}}, at(10)));
  ASSERT_TRUE(ann().star({}, ann_.ID, {.Any = {b1_.ID, beta_.ID}}, at(30)));
  ASSERT_TRUE(ann().star({}, ann_.ID, {.Any = {a1_.ID}, .Albums = {alpha_.ID}}, at(20)));
  ASSERT_TRUE(ann().star({}, ann_.ID, {.Any = {a2_.ID}}, at(40))); // already starred
  auto starred = ann().starred({}, ann_.ID);
  ASSERT_TRUE(starred);
  EXPECT_EQ(ids(starred->Tracks), (std::vector<Uuid>{b1_.ID, a1_.ID, a2_.ID}));
  EXPECT_EQ(ids(starred->Albums), (std::vector<Uuid>{beta_.ID, alpha_.ID}));
  EXPECT_EQ(of(ann_, ItemKind::Track, a2_.ID).StarredAt, at(10));
}

// An identifier of nothing, or of the wrong kind, writes nothing at all.
TEST_F(AnnotationsTest, UnknownIdentifiersWriteNothing) {
  const Uuid unknown = *Uuid::parse("00000000-0000-4000-8000-000000000000");
  const std::vector<Targets> cases = {
      {.Any = {a1_.ID, unknown}},
      {.Any = {a1_.ID}, .Albums = {a2_.ID}},         // a track given as an album
      {.Any = {a1_.ID}, .Artists = {alpha_.ID}},     // an album given as an artist
      {.Albums = {alpha_.ID}, .Artists = {unknown}}, // nothing at all
      {.Tracks = {alpha_.ID}},                       // an album given as a track
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto st = ann().star({}, ann_.ID, cases[i], at(1));
    ASSERT_FALSE(st) << i;
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << i << " " << st.error().message();
    auto starred = ann().starred({}, ann_.ID);
    ASSERT_TRUE(starred);
    EXPECT_TRUE(starred->Tracks.empty() && starred->Albums.empty()) << i;
  }
  auto st = ann().recordPlays({}, ann_.ID, std::vector<Play>{{a1_.ID, at(1)}, {unknown, at(2)}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
  EXPECT_EQ(of(ann_, ItemKind::Track, a1_.ID).PlayCount, 0);
  EXPECT_TRUE(ann().setRating({}, ann_.ID, unknown, 3).error().is(ErrorKind::NotFound));
}

TEST_F(AnnotationsTest, Ratings) {
  struct Case {
    std::int32_t rating;
    bool valid;
  };
  for (const auto &c :
       std::vector<Case>{{-1, false}, {6, false}, {1, true}, {5, true}, {0, true}}) {
    for (const auto &[kind, id] :
         std::vector<std::pair<ItemKind, Uuid>>{{ItemKind::Track, b1_.ID},
                                                {ItemKind::Album, beta_.ID},
                                                {ItemKind::Artist, artist_.ID}}) {
      auto st = ann().setRating({}, ann_.ID, id, c.rating);
      ASSERT_EQ(bool(st), c.valid) << c.rating;
      if (!c.valid) {
        EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
        continue;
      }
      EXPECT_EQ(of(ann_, kind, id).Rating, c.rating) << c.rating;
    }
  }
  // Highest first; unrated albums are left out.
  ASSERT_TRUE(ann().setRating({}, ann_.ID, ItemKind::Album, alpha_.ID, 2));
  ASSERT_TRUE(ann().setRating({}, ann_.ID, ItemKind::Album, beta_.ID, 5));
  auto highest = ann().albums({}, ann_.ID, AlbumOrder::Rating, {10, 0});
  ASSERT_TRUE(highest);
  EXPECT_EQ(ids(*highest), (std::vector<Uuid>{beta_.ID, alpha_.ID}));
  ASSERT_TRUE(ann().setRating({}, ann_.ID, ItemKind::Album, beta_.ID, 0));
  highest = ann().albums({}, ann_.ID, AlbumOrder::Rating, {10, 0});
  ASSERT_TRUE(highest);
  EXPECT_EQ(ids(*highest), std::vector<Uuid>{alpha_.ID});
}

// An album's plays are the sum of its tracks', its last play their latest.
TEST_F(AnnotationsTest, AlbumPlaysAreTheirTracksPlays) {
  const std::vector<Play> plays = {
      {a1_.ID, at(10)}, {a1_.ID, at(30)}, {a2_.ID, at(20)}, {b1_.ID, at(40)}, {a1_.ID, at(5)}};
  ASSERT_TRUE(ann().recordPlays({}, ann_.ID, plays));
  ASSERT_TRUE(ann().recordPlays({}, bob_.ID, std::vector<Play>{{b1_.ID, at(99)}}));

  const auto a1 = of(ann_, ItemKind::Track, a1_.ID);
  EXPECT_EQ(a1.PlayCount, 3);
  EXPECT_EQ(a1.LastPlayedAt, at(30)); // a late report does not move it back
  const auto alpha = of(ann_, ItemKind::Album, alpha_.ID);
  EXPECT_EQ(alpha.PlayCount, 4);
  EXPECT_EQ(alpha.LastPlayedAt, at(30));
  const auto beta = of(ann_, ItemKind::Album, beta_.ID);
  EXPECT_EQ(beta.PlayCount, 1);
  EXPECT_EQ(beta.LastPlayedAt, at(40));

  auto frequent = ann().albums({}, ann_.ID, AlbumOrder::PlayCount, {10, 0});
  ASSERT_TRUE(frequent);
  EXPECT_EQ(ids(*frequent), (std::vector<Uuid>{alpha_.ID, beta_.ID}));
  auto recent = ann().albums({}, ann_.ID, AlbumOrder::LastPlayed, {10, 0});
  ASSERT_TRUE(recent);
  EXPECT_EQ(ids(*recent), (std::vector<Uuid>{beta_.ID, alpha_.ID}));
  recent = ann().albums({}, ann_.ID, AlbumOrder::LastPlayed, {1, 1});
  ASSERT_TRUE(recent);
  EXPECT_EQ(ids(*recent), std::vector<Uuid>{alpha_.ID});
}

TEST_F(AnnotationsTest, StateGoesWithItsTrackAndItsUser) {
  ASSERT_TRUE(ann().star({}, ann_.ID, {.Any = {a1_.ID, a2_.ID}}, at(1)));
  ASSERT_TRUE(ann().recordPlays({}, ann_.ID, std::vector<Play>{{a1_.ID, at(1)}}));
  ASSERT_TRUE(ann().star({}, bob_.ID, {.Any = {a2_.ID}}, at(1)));
  ASSERT_TRUE(pool().Exec({}, "DELETE FROM tracks WHERE id = $1", {a1_.ID}));
  auto starred = ann().starred({}, ann_.ID);
  ASSERT_TRUE(starred);
  EXPECT_EQ(ids(starred->Tracks), std::vector<Uuid>{a2_.ID});
  EXPECT_EQ(of(ann_, ItemKind::Album, alpha_.ID).PlayCount, 0);

  ASSERT_TRUE(store::Users(pool()).remove({}, bob_.ID));
  auto rows =
      pool().Query({}, "SELECT count(*) FROM track_annotations WHERE user_id = $1", {bob_.ID});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->text(0, 0), "0");
}

} // namespace
} // namespace tamberlo::userstate
