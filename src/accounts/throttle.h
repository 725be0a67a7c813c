// Login throttle: counts failed logins per user name and per client address
// and refuses further attempts, before any password is checked, once either
// has failed too often within a window. Held in memory only: a restart
// forgets the counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamberlo::accounts {

struct ThrottleLimits {
  int maxFailures = 10;             // failures within one window that block
  std::chrono::seconds window{300}; // fixed, opened by a key's first failure
  std::size_t maxEntries = 100000;  // names and addresses counted together
};

class LoginThrottle {
public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(ThrottleLimits limits = {});

  // nullopt when an attempt may go on; otherwise how long until it may (whole
  // seconds, at least 1, for Retry-After): the later end of the windows that
  // block the name and the address. Not const: it drops expired entries.
  std::optional<std::chrono::seconds> refusedFor(std::string_view username,
                                                 std::string_view address, Clock::time_point now);
  std::optional<std::chrono::seconds> refusedFor(std::string_view username,
                                                 std::string_view address) {
    return refusedFor(username, address, Clock::now());
  }

  // Counts a failed login against the name (case-insensitive) and the address
  // (an empty address is not counted).
  void failed(std::string_view username, std::string_view address, Clock::time_point now);
  void failed(std::string_view username, std::string_view address) {
    failed(username, address, Clock::now());
  }

  // Forgets the name's failures; the address keeps its count, so one good
  // password does not clear an address that is guessing across many names.
  void succeeded(std::string_view username, Clock::time_point now);
  void succeeded(std::string_view username) { succeeded(username, Clock::now()); }

  // Entries held (names and addresses together).
  std::size_t size() const;

private:
  struct Entry {
    std::string key; // tagged: 'u' + folded name, or 'a' + address
    int failures = 0;
    Clock::time_point windowEnd;
  };
  using List = std::list<Entry>; // most recently touched first

  // The live entry for key, moved to the front; expired ones are dropped.
  Entry *touch(const std::string &key, Clock::time_point now);
  void count(std::string key, Clock::time_point now);
  void erase(List::iterator it);

  ThrottleLimits limits_;
  mutable std::mutex mutex_;
  List entries_;
  // Keys view the strings inside the list nodes, which never move.
  std::unordered_map<std::string_view, List::iterator> index_;
};

} // namespace tamberlo::accounts
