#include "accounts/throttle.h"

#include "accounts/accounts.h"

#include <algorithm>
#include <utility>

namespace tamberlo::accounts {
namespace {

// Names and addresses come from the client: only a prefix is kept so the
// entry cap also bounds the memory. Names sharing this long a prefix share a
// count, which only errs towards refusing.
constexpr std::size_t kMaxKeyBytes = 256;
// A name is folded before it is cut, so that every spelling of it (which may
// be longer: decomposed letters) counts alike; what is folded is bounded too,
// well above the longest spelling of a name that can hold an account.
constexpr std::size_t kMaxNameBytes = 1024;

// The account's key, as the lookup folds it: each spelling of a name that
// reaches the account is the one name here.
std::string nameKey(std::string_view username) {
  std::string folded = foldName(username.substr(0, kMaxNameBytes));
  folded.resize(std::min(folded.size(), kMaxKeyBytes));
  return 'u' + folded;
}

std::string addressKey(std::string_view address) {
  return 'a' + std::string(address.substr(0, kMaxKeyBytes));
}

std::string unknownNamesKey(std::string_view address) {
  return 'n' + std::string(address.substr(0, kMaxKeyBytes));
}

} // namespace

LoginThrottle::LoginThrottle(ThrottleLimits limits) : limits_(limits) {
  // A cap of 0 would leave no room for the entry being counted.
  limits_.maxEntries = std::max<std::size_t>(limits_.maxEntries, 1);
  limits_.maxFailures = std::max(limits_.maxFailures, 1);
  limits_.maxAddressFailures = std::max(limits_.maxAddressFailures, 1);
  limits_.maxUnknownNames = std::max(limits_.maxUnknownNames, 1);
}

void LoginThrottle::erase(List::iterator it) {
  index_.erase(it->key);
  entries_.erase(it);
}

LoginThrottle::Entry *LoginThrottle::touch(const std::string &key, Clock::time_point now) {
  auto found = index_.find(key);
  if (found == index_.end())
    return nullptr;
  auto it = found->second;
  if (now >= it->windowEnd) {
    erase(it);
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it);
  return &*it;
}

void LoginThrottle::count(std::string key, int limit, Clock::time_point now) {
  if (Entry *e = touch(key, now)) {
    // Capped so that a flood within one window cannot overflow the count.
    e->failures = std::min(e->failures + 1, limit);
    return;
  }
  while (entries_.size() >= limits_.maxEntries)
    erase(std::prev(entries_.end()));
  entries_.push_front(Entry{std::move(key), 1, now + limits_.window});
  index_.emplace(entries_.front().key, entries_.begin());
}

void LoginThrottle::forget(const std::string &key) {
  if (auto found = index_.find(key); found != index_.end())
    erase(found->second);
}

// The least recently touched entries have mostly expired: dropping them
// before counting keeps the table small in quiet times, each entry dropped
// once.
void LoginThrottle::dropExpired(Clock::time_point now) {
  while (!entries_.empty() && now >= entries_.back().windowEnd)
    erase(std::prev(entries_.end()));
}

std::optional<std::chrono::seconds> LoginThrottle::refusedFor(std::string_view username,
                                                              std::string_view address,
                                                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> until;
  auto consider = [&](const std::string &key, int limit) {
    const Entry *e = touch(key, now);
    if (e && e->failures >= limit && (!until || e->windowEnd > *until))
      until = e->windowEnd;
  };
  consider(nameKey(username), limits_.maxFailures);
  if (!address.empty()) {
    consider(addressKey(address), limits_.maxAddressFailures);
    consider(unknownNamesKey(address), limits_.maxUnknownNames);
  }
  if (!until)
    return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::seconds>(*until - now), std::chrono::seconds{1});
}

void LoginThrottle::failed(std::string_view username, std::string_view address,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  count(nameKey(username), limits_.maxFailures, now);
  if (!address.empty())
    count(addressKey(address), limits_.maxAddressFailures, now);
}

void LoginThrottle::unknownName(std::string_view username, std::string_view address,
                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  count(nameKey(username), limits_.maxFailures, now);
  if (!address.empty())
    count(unknownNamesKey(address), limits_.maxUnknownNames, now);
}

void LoginThrottle::succeeded(std::string_view username, std::string_view address,
                              Clock::time_point) {
  std::lock_guard lock(mutex_);
  forget(nameKey(username));
  if (!address.empty())
    forget(addressKey(address));
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace tamberlo::accounts
