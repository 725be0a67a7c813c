// The rules every answer of both APIs shares.
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamberlo::catalogue {
namespace {

using namespace std::chrono;

// The heading of a sort name comes from the collation's first letter, so a
// heading gathers names that stand together in the listing's order.
TEST(CatalogueRules, IndexLetters) {
  // Invalid UTF-8 in octal escapes, which stop after three digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Latin letters of either case; white space around the name ignored.
      {"  bob", "B"},
      {"Bob", "B"},
      {"bob", "B"},
      {"zed", "Z"},
      {"A", "A"},
      {"\t\n\r\v\fq", "Q"},
      {"\u00A0a", "A"},
      {"\u3000x", "X"},
      {"\u2028m", "M"},
      {"\u0085n", "N"},
      // Accents and case count for nothing; letters that sort as a Latin
      // letter, or begin with one, are that letter.
      {"\u00C1g\u00E6tis byrjun", "A"}, // Ágætis
      {"\u00E1bc", "A"},
      {"\u00D3l\u00F6f Arnalds", "O"},  // Ólöf
      {"\u00D8ystein Sev\u00E5g", "O"}, // Øystein
      {"\u00F8re", "O"},
      {"\u00D6hman", "O"},
      {"\u0150", "O"},      // Ő
      {"\u00C6ther", "A"},  // Æ sorts as "ae"
      {"\u0153uvre", "O"},  // œ
      {"\u00DF", "S"},      // ß sorts as "ss"
      {"\u0141ukasz", "L"}, // Ł
      {"\u00D0oro", "D"},   // Ð
      {"\u01C6", "D"},      // the digraph dž
      {"\u0131van", "I"},   // dotless i
      {"\uFB01re", "F"},    // the ligature fi
      {"\uFF21", "A"},      // fullwidth A
      {"A\u030Abc", "A"},   // a combining ring after the letter
      // Letters of their own head their own group, as their capital without
      // accents where the collation sorts them as that letter.
      {"\u00DEeyr", "\u00DE"},                // Þ, after Z
      {"\u00FEeyr", "\u00DE"},                // þ
      {"\u014Borth", "\u014A"},               // ŋ, after N
      {"\u041A\u0438\u043D\u043E", "\u041A"}, // Кино
      {"\u0451\u043B\u043A\u0430", "\u0415"}, // ёлка under Е
      {"\u0439\u043E\u0433\u0430", "\u0419"}, // йога under Й
      {"\u03C9mega", "\u03A9"},               // ω
      {"\u0386\u03BB\u03C6\u03B1", "\u0391"}, // Ά under Α
      {"\u5742\u672C", "\u5742"},             // 坂本
      {"\u3042\u3044", "\u3042"},             // あい
      {"\uD55C\uAD6D", "\uD55C"},             // 한국, the syllable itself
      {"\u10D0\u10D1", "\u10D0"},             // Georgian stays as it is written
      // Digits, punctuation, symbols and what is not a letter: "#".
      {"1984", "#"},
      {"0", "#"},
      {"10cc", "#"},
      {"!!!", "#"},
      {"\u00BDx", "#"}, // ½
      {"\u2026x", "#"},
      {"\u00A1Forward", "#"},
      {"\u201CWeird Al\u201D", "#"},
      {"\u2605", "#"},
      {"(paren", "#"},
      {"[x", "#"},
      {"`x", "#"},
      {"@x", "#"},
      {"/x", "#"},
      {":x", "#"},
      {"_x", "#"},
      {"\u0301a", "#"}, // a combining mark first
      {"", "#"},
      {"   ", "#"},
      {"\u00A0\u00A0", "#"},
      {"\u200Ba", "#"},   // zero width: not a space
      {"\300\240b", "#"}, // an overlong space is invalid, not blank
      {"\377a", "#"},
      {"\342\200b", "#"}, // truncated sequence
  };
  for (const auto &[sortName, heading] : cases)
    EXPECT_EQ(indexLetter(sortName), heading) << sortName;
}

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
