// The artist index over a real database, whose locale orders by code point
// (the test cluster's C.UTF-8): the listing follows the collation all the
// same, and each heading gathers names that stand together in it.
#include "catalogue/catalogue.h"

#include "support/seed.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tamberlo::catalogue {
namespace {

class ArtistIndex : public testdb::DatabaseTest {};

TEST_F(ArtistIndex, ListedInAPersonsOrderUnderTheirHeadings) {
  // The database's own order would put every accented name after "Z".
  auto plain = pool().QueryRow({}, "SELECT '\u00C1g\u00E6tis' > 'Zz'");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->text(0, 0), "t") << "the test database should collate by code point";

  struct Listed {
    std::string name;
    std::string sortName;
    std::string heading;
  };
  // In the order wanted: punctuation and digits first, accents and case
  // deciding only between names otherwise alike, letters of other scripts
  // after Latin ones.
  const std::vector<Listed> listing = {
      {"!!!", "!!!", "#"},
      {"10cc", "10cc", "#"},
      {"\u00E1bc", "\u00E1bc", "A"},
      {"Abd", "Abd", "A"},
      {"abe", "abe", "A"},
      {"\u00C6ther", "\u00C6ther", "A"},
      {"\u00C1g\u00E6tis byrjun", "\u00C1g\u00E6tis byrjun", "A"},
      {"Bob", "Bob", "B"},
      {"\u00D6hman", "\u00D6hman", "O"},
      {"\u00D3l\u00F6f Arnalds", "\u00D3l\u00F6f Arnalds", "O"},
      {"\u00D8ystein Sev\u00E5g", "\u00D8ystein Sev\u00E5g", "O"},
      {"Oz", "Oz", "O"},
      {"Tide Tables", "Tide Tables", "T"},
      {"The Zombies", "Zombies", "Z"},
      {"\u00DEeyr", "\u00DEeyr", "\u00DE"},
      {"\u041A\u0438\u043D\u043E", "\u041A\u0438\u043D\u043E", "\u041A"},
  };
  // Written in another order (7 and 16 are coprime), each with an album; an
  // artist credited only on a track and one with nothing are not listed.
  ASSERT_EQ(listing.size(), 16u);
  std::vector<std::size_t> order(listing.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = (i * 7) % order.size();
  store::Album someAlbum;
  for (auto i : order) {
    const auto artist = testdb::seedArtist(pool(), {listing[i].name, listing[i].sortName, {}});
    someAlbum =
        testdb::seedAlbum(pool(), {"Album of " + listing[i].name, "Album", artist.ID, {}, {}, {}});
  }
  const auto guest = testdb::seedArtist(pool(), {"Aaron Guest", "Aaron Guest", {}});
  testdb::seedTrack(pool(),
                    {"Guest song", someAlbum.ID, guest.ID, 1, 1, 1000, "/m/guest.mp3", 1, "mp3"});
  testdb::seedArtist(pool(), {"Aardvark", "Aardvark", {}});

  auto index = Catalogue(pool()).artistIndex({});
  ASSERT_TRUE(index) << index.error().message();
  std::vector<std::string> names, headings, groups;
  std::int64_t place = 0;
  for (const auto &heading : *index) {
    groups.push_back(heading.Letter);
    EXPECT_EQ(heading.Offset, place) << heading.Letter;
    for (const auto &e : heading.Artists) {
      names.push_back(e.Artist.Name);
      headings.push_back(heading.Letter);
      EXPECT_EQ(e.AlbumCount, 1) << e.Artist.Name;
      ++place;
    }
  }
  std::vector<std::string> wantNames, wantHeadings, wantGroups;
  for (const auto &l : listing) {
    wantNames.push_back(l.name);
    wantHeadings.push_back(l.heading);
    if (wantGroups.empty() || wantGroups.back() != l.heading)
      wantGroups.push_back(l.heading);
  }
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(headings, wantHeadings);
  EXPECT_EQ(groups, wantGroups);

  // The alphabetical page of the native list holds the same artists in the
  // same order, and the count agrees.
  const store::Store q(pool());
  auto page = q.artists.alphabetical({}, {100, 0});
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> paged;
  for (const auto &a : *page)
    paged.push_back(a.Name);
  EXPECT_EQ(paged, wantNames);
  EXPECT_EQ(q.artists.countWithAlbums({}).value_or(-1), static_cast<std::int64_t>(listing.size()));
}

} // namespace
} // namespace tamberlo::catalogue
