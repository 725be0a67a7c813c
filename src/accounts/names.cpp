// How user names compare, and the folded key every stored user carries.
#include "accounts/accounts.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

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

// users "a" (id …) and "b" (id …), or "a", "b" and "c".
std::string clashOf(const std::vector<const store::UserName *> &users) {
  std::string out = "users ";
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (i > 0)
      out += i + 1 == users.size() ? " and " : ", ";
    out += logging::quote(users[i]->Username) + " (id " + users[i]->ID.toString() + ")";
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

Status foldStoredNames(std::stop_token stop, db::Pool &pool, const logging::LoggerPtr &logger) {
  auto unfolded = store::Users(pool).countUnfoldedNames(stop);
  if (!unfolded)
    return fail(std::move(unfolded.error()).wrap("count unfolded names"));
  if (*unfolded == 0)
    return {};

  auto conn = pool.Acquire(stop);
  if (!conn)
    return fail(std::move(conn.error()).wrap("begin"));
  // Left inside the transaction on any way out but the commit, the
  // connection is discarded, which rolls it back.
  if (auto begun = conn->Exec(stop, "BEGIN"); !begun)
    return fail(std::move(begun.error()).wrap("begin"));
  const store::Users users(*conn);
  if (auto locked = users.lockAgainstChanges(stop); !locked)
    return fail(std::move(locked.error()).wrap("lock users"));
  // Read again under the lock: another instance may have filled them.
  auto names = users.names(stop);
  if (!names)
    return fail(std::move(names.error()).wrap("read names"));

  std::map<std::string, std::vector<const store::UserName *>> byKey;
  std::vector<Uuid> ids;
  std::vector<std::string> keys;
  for (const store::UserName &user : *names) {
    std::string key = user.FoldedName ? *user.FoldedName : foldName(user.Username);
    if (!user.FoldedName) {
      ids.push_back(user.ID);
      keys.push_back(key);
    }
    byKey[std::move(key)].push_back(&user);
  }
  // Two rows already keyed alike cannot be (the index is unique), so each
  // group of more holds a row filled here.
  std::string clashes;
  std::string rename; // the newest account of the first group
  std::size_t groups = 0;
  for (const auto &[key, group] : byKey) {
    if (group.size() < 2)
      continue;
    clashes += (groups++ == 0 ? "" : "; ") + clashOf(group);
    if (rename.empty())
      rename = group.back()->ID.toString();
  }
  if (groups > 0)
    return fail(Error(clashes +
                          (groups == 1 ? " now have one name" : ": each group now has one name") +
                          " (names match in any letter case and Unicode form): rename all but one" +
                          (groups == 1 ? "" : " in each") +
                          " (UPDATE users SET username = 'new name' WHERE id = '" + rename +
                          "'), then start again",
                      ErrorKind::Conflict));

  if (auto set = users.setFoldedNames(stop, ids, keys); !set)
    return fail(std::move(set.error()).wrap("set folded names"));
  if (auto committed = conn->Exec(stop, "COMMIT"); !committed)
    return fail(std::move(committed.error()).wrap("commit"));
  if (logger && !ids.empty())
    logger->info("user names folded", {{"users", static_cast<std::uint64_t>(ids.size())}});
  return {};
}

} // namespace tamberlo::accounts
