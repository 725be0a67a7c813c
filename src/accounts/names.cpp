// How user names compare, and the folded key every stored user carries.
#include "accounts/accounts.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <stdexcept>

namespace tamberlo::accounts {

namespace {

constexpr UChar32 kCombiningDotAbove = 0x0307;
constexpr std::uint8_t kClassAbove = 230; // canonical combining class of marks above

// The normalisers are ICU's built-in data, part of the library itself: one
// that cannot be had is a broken installation, not a condition to handle.
const icu::Normalizer2 &normalizer(const icu::Normalizer2 *(*instance)(UErrorCode &)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *n = instance(status);
  if (U_FAILURE(status) || n == nullptr)
    throw std::logic_error(std::string("ICU normaliser unavailable: ") + u_errorName(status));
  return *n;
}

icu::UnicodeString normalized(const icu::Normalizer2 &n, const icu::UnicodeString &s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n.normalize(s, status);
  if (U_FAILURE(status))
    throw std::logic_error(std::string("ICU normalisation failed: ") + u_errorName(status));
  return out;
}

// In a decomposed string: drops the first dot above of each "i" (marks below
// it may come first, in canonical order). The dotted capital I folds to "i"
// and a dot above, which a reader sees as a plain "i".
icu::UnicodeString withoutDotAboveOnI(const icu::UnicodeString &s) {
  icu::UnicodeString out;
  bool onI = false; // after an "i" and marks below it only
  for (int32_t at = 0; at < s.length();) {
    const UChar32 c = s.char32At(at);
    at += U16_LENGTH(c);
    const std::uint8_t cls = u_getCombiningClass(c);
    if (cls == 0) {
      onI = c == U'i';
    } else if (onI && c == kCombiningDotAbove) {
      onI = false;
      continue;
    } else if (cls >= kClassAbove) {
      onI = false;
    }
    out.append(c);
  }
  return out;
}

} // namespace

std::string foldName(std::string_view name) {
  static const icu::Normalizer2 &nfd = normalizer(&icu::Normalizer2::getNFDInstance);
  static const icu::Normalizer2 &nfc = normalizer(&icu::Normalizer2::getNFCInstance);
  // Names are short; an absurd length is cut where ICU's indexes end.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  // Decomposed before folding and after, as canonical caseless matching
  // has it: folding a precomposed letter and its decomposed spelling then
  // gives one result.
  icu::UnicodeString s =
      normalized(nfd, icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), length)));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  s = normalized(nfc, withoutDotAboveOnI(normalized(nfd, s)));
  std::string out;
  s.toUTF8String(out);
  return out;
}

} // namespace tamberlo::accounts
