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

} // namespace
} // namespace tamberlo::catalogue
