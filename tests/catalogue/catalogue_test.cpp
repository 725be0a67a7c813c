// The rules every answer of both APIs shares.
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamberlo::catalogue {
namespace {

using namespace std::chrono;

TEST(CatalogueRules, DistinctIDsAreSortedAndOnce) {
  Uuid a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  EXPECT_EQ(distinctIDs({b, a, b}), (std::vector<Uuid>{a, b}));
  EXPECT_TRUE(distinctIDs({}).empty());
}

TEST(CatalogueRules, SecondsRoundHalvesUp) {
  const std::vector<std::pair<std::int32_t, std::int64_t>> cases = {
      {0, 0},
      {499, 0},
      {500, 1},
      {1499, 1},
      {1500, 2},
      {241499, 241},
      // No 32-bit wrap at the top of the range.
      {std::numeric_limits<std::int32_t>::max(), 2147484}};
  for (auto [ms, secs] : cases)
    EXPECT_EQ(roundedSeconds(ms), secs) << ms;
}

TEST(CatalogueRules, YearOfADate) {
  EXPECT_EQ(yearOf(std::nullopt), 0);
  EXPECT_EQ(yearOf(Date{year{1999}, month{12}, day{31}}), 1999);
}

TEST(CatalogueRules, DisplayNameOfArtists) {
  const std::vector<Named> two = {{Uuid{}, "A"}, {Uuid{}, "B"}};
  EXPECT_EQ(displayName("A & B", two), "A & B");     // as tagged
  EXPECT_EQ(displayName(std::nullopt, two), "A, B"); // else the names
  EXPECT_EQ(displayName("", two), "A, B");           // a blank tag is none
  EXPECT_EQ(displayName(std::nullopt, {}), "");
}

TEST(CatalogueRules, TrackArtistIsTheTracksOwnAsTagged) {
  Uuid lead, side, row;
  lead.bytes[0] = 1;
  side.bytes[0] = 2;
  row.bytes[0] = 3;
  const std::vector<Named> both = {{lead, "Lead"}, {side, "Side"}};
  struct Case {
    std::optional<std::string> tagged;
    std::vector<Named> artists;
    Uuid id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Lead feat. Side", both, lead, "Lead feat. Side"}, // the tag's own text
      {std::nullopt, both, lead, "Lead, Side"},           // untagged: the names
      {"", both, lead, "Lead, Side"},                     // a blank tag is none
      {"Lead", {}, row, "Lead"},                          // no list: the row's artist
  };
  for (const auto &c : cases) {
    store::Track track;
    track.ArtistID = row;
    track.ArtistDisplay = c.tagged;
    TrackLists lists;
    lists.Artists = c.artists;
    // The album's artists never stand in for the track's.
    lists.AlbumArtists = {{row, "Various Artists"}};
    const auto got = trackArtist(track, lists);
    EXPECT_EQ(got.ID, c.id) << c.name;
    EXPECT_EQ(got.Name, c.name);
  }
}

TEST(CatalogueRules, DiscTitlesFromTracks) {
  auto track = [](std::optional<std::int32_t> disc, std::optional<std::string> subtitle) {
    store::Track t;
    t.DiscNumber = disc;
    t.DiscSubtitle = std::move(subtitle);
    return t;
  };
  // By disc; the first subtitle of a disc names it; no disc number is disc 1;
  // discs without one are left out.
  const auto titles = discTitles({track(3, "Three"), track(1, std::nullopt), track(3, "Later"),
                                  track(std::nullopt, "One"), track(2, "")});
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].Disc, 1);
  EXPECT_EQ(titles[0].Title, "One");
  EXPECT_EQ(titles[1].Disc, 3);
  EXPECT_EQ(titles[1].Title, "Three");
}

} // namespace
} // namespace tamberlo::catalogue
