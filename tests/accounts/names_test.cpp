// How user names compare: one fold for the stored key and the throttle.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::accounts {
namespace {

struct Pair {
  std::string label, a, b;
};

TEST(FoldName, NamesThatAreOneAccount) {
  const std::vector<Pair> alike = {
      {"letter case beyond ASCII", "Zoë", "ZOË"},
      {"decomposed and precomposed", "Zoë", "zoe\u0308"},
      {"decomposed capital", "ZOE\u0308", "zoë"},
      {"dotted capital I", "admİn", "admin"},
      {"dotted capital I, capitals", "ADMİN", "Admin"},
      {"dotted capital I decomposed", "admI\u0307n", "admin"},
      {"dot above on a small i", "admi\u0307n", "admin"},
      {"Kelvin sign", "\u212Aate", "kate"},
      {"Angstrom sign", "\u212Bsa", "åsa"},
      {"sharp s folds to ss", "Straße", "STRASSE"},
      {"capital sharp s", "\u1E9E", "ss"},
      {"DZ with caron, capital and titlecase", "\u01C4emal", "\u01C5emal"},
      {"DZ with caron, titlecase and small", "\u01C5emal", "\u01C6emal"},
      {"final sigma", "ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
      {"ligature fi", "\uFB01ona", "FIONA"},
      {"iota subscript", "\u1FB3", "\u0391\u0399"},
      {"ASCII letter case", "Alice", "aLiCe"},
  };
  for (const auto &p : alike)
    EXPECT_EQ(foldName(p.a), foldName(p.b)) << p.label;
}

TEST(FoldName, NamesThatAreTwoAccounts) {
  const std::vector<Pair> apart = {
      {"a letter with and without its accent", "zoe", "zoë"},
      {"dotless i", "admın", "admin"},
      {"umlaut", "Kate", "Käte"},
      {"sharp s against one s", "ß", "s"},
      {"DZ with caron against D and Z with caron", "\u01C6", "d\u017E"},
      {"fullwidth letters", "\uFF41\uFF44\uFF4D\uFF49\uFF4E", "admin"},
      {"a trailing space", "admin ", "admin"},
      {"another letter", "ann", "anne"},
  };
  for (const auto &p : apart)
    EXPECT_NE(foldName(p.a), foldName(p.b)) << p.label;
}

TEST(FoldName, TheFoldIsItsOwnFoldInNFC) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zoë", "zoë"},       {"zoe\u0308", "zo\u00EB"}, {"ADMİN", "admin"}, {"STRASSE", "strasse"},
      {"\u01C4", "\u01C6"}, {"\xff", "\uFFFD"},        {"", ""},
  };
  for (const auto &[name, want] : cases) {
    EXPECT_EQ(foldName(name), want) << name;
    EXPECT_EQ(foldName(foldName(name)), foldName(name)) << name;
  }
}

} // namespace
} // namespace tamberlo::accounts
