// Index headings from the Unicode root collation, the order the database
// lists names in (its "name_order" collation is ICU's root locale too).
#include "catalogue/catalogue.h"

#include "common/text.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <unordered_map>

namespace tamberlo::catalogue {
namespace {

constexpr std::string_view kOthers = "#";

// The root collation at its first strength, which tells base letters apart
// and nothing else (neither accents nor case). One per thread: ICU does not
// promise that a collator may be shared. Null if ICU has no collation data.
const icu::Collator *letterCollator() {
  thread_local const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(
        icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
      return std::unique_ptr<icu::Collator>();
    made->setStrength(icu::Collator::PRIMARY);
    return made;
  }();
  return collator.get();
}

UCollationResult compare(const icu::Collator &collator, const icu::UnicodeString &a,
                         const icu::UnicodeString &b) {
  UErrorCode status = U_ZERO_ERROR;
  const auto result = collator.compare(a, b, status);
  return U_SUCCESS(status) ? result : UCOL_LESS;
}

std::string utf8(UChar32 code) {
  std::string out;
  text::appendUtf8(out, static_cast<char32_t>(code));
  return out;
}

// The heading of a name starting with a letter beyond ASCII.
std::string headingOfLetter(UChar32 first) {
  const icu::Collator *collator = letterCollator();
  const icu::UnicodeString letter(first);
  if (collator) {
    // The last of A to Z not after the letter; the letter sorts as it when
    // it is also before it followed by U+FFFF, which the collation weighs
    // above every character ("Þ" is after "Z" and after "Z\uFFFF").
    int below = 0, above = 26;
    while (below < above) {
      const int mid = (below + above) / 2;
      if (compare(*collator, icu::UnicodeString(static_cast<UChar32>('A' + mid)), letter) ==
          UCOL_GREATER)
        above = mid;
      else
        below = mid + 1;
    }
    if (below > 0) {
      icu::UnicodeString ceiling(static_cast<UChar32>('A' + below - 1));
      ceiling.append(static_cast<UChar32>(0xFFFF));
      if (compare(*collator, letter, ceiling) == UCOL_LESS)
        return std::string(1, static_cast<char>('A' + below - 1));
    }
  }
  // A letter of its own: without its accents when they are all it adds to
  // a base letter it sorts as.
  UChar32 head = first;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::UnicodeString parts = U_SUCCESS(status) ? nfd->normalize(letter, status) : letter;
  if (U_SUCCESS(status) && !parts.isEmpty()) {
    const UChar32 base = parts.char32At(0);
    bool onlyMarks = true;
    for (int32_t i = U16_LENGTH(base); i < parts.length(); i = parts.moveIndex32(i, 1))
      onlyMarks = onlyMarks && (U_GET_GC_MASK(parts.char32At(i)) & U_GC_M_MASK) != 0;
    const icu::UnicodeString baseLetter(base);
    if (base != first && onlyMarks &&
        (!collator || compare(*collator, baseLetter, letter) == UCOL_EQUAL))
      head = base;
  }
  // Title case rather than upper: the capital of a letter that has one,
  // but a Georgian letter stays as Georgian is written.
  return utf8(u_totitle(head));
}

// Headings by first character, worked out once per thread.
class Headings {
public:
  const std::string &of(char32_t first) {
    if (auto it = seen_.find(first); it != seen_.end())
      return it->second;
    // Bounded: names start with a few hundred characters in practice.
    if (seen_.size() >= kMaxKept)
      seen_.clear();
    return seen_.emplace(first, work(first)).first->second;
  }

private:
  static constexpr std::size_t kMaxKept = 8192;

  static std::string work(char32_t first) {
    if (!u_isalpha(static_cast<UChar32>(first)))
      return std::string(kOthers);
    return headingOfLetter(static_cast<UChar32>(first));
  }

  std::unordered_map<char32_t, std::string> seen_;
};

} // namespace

std::string indexLetter(std::string_view sortName) {
  sortName = text::trimSpace(sortName);
  char32_t first = 0;
  if (sortName.empty() || text::decodeUtf8(sortName, 0, first) == 0)
    return std::string(kOthers);
  if (first >= 'a' && first <= 'z')
    return std::string(1, static_cast<char>(first - 'a' + 'A'));
  if (first >= 'A' && first <= 'Z')
    return std::string(1, static_cast<char>(first));
  if (first < 0x80)
    return std::string(kOthers);
  thread_local Headings headings;
  return headings.of(first);
}

} // namespace tamberlo::catalogue
