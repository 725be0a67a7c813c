// Login throttle: counts failed logins per user name and per client address
// and refuses further attempts, before any password is checked, once one
// has failed too often within a window. A wrong password for an account
// counts against its name and the address; a name with no account counts
// against the name and, apart, against the address's much larger allowance
// for unknown names: clients probe with made-up names, and a household
// behind one address must not be locked out by them, while one address
// trying name after name still is. Held in memory only: a restart forgets
// the counts.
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
  int maxFailures = 10; // failures of one name within one window that block it
  // Wrong passwords from one address within one window that block it: room
  // for a household's typing mistakes before anyone gets in (a login that
  // succeeds clears them).
  int maxAddressFailures = 20;
  // Names without an account tried from one address within one window that
  // block it.
  int maxUnknownNames = 100;
  std::chrono::seconds window{300}; // fixed, opened by a key's first failure
  std::size_t maxEntries = 100000;  // names and addresses counted together
};

class LoginThrottle {
public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(ThrottleLimits limits = {});

  // nullopt when an attempt may go on; otherwise how long until it may (whole
  // seconds, at least 1, for Retry-After): the latest end of the windows that
  // block the name and the address (either count of it). Not const: it
  // drops expired entries.
  std::optional<std::chrono::seconds> refusedFor(std::string_view username,
                                                 std::string_view address, Clock::time_point now);
  std::optional<std::chrono::seconds> refusedFor(std::string_view username,
                                                 std::string_view address) {
    return refusedFor(username, address, Clock::now());
  }

  // Counts a wrong password for an existing account against the name
  // (folded as accounts::foldName does, so every spelling that reaches
  // the account shares its count) and the address (an empty address is not counted).
  void failed(std::string_view username, std::string_view address, Clock::time_point now);
  void failed(std::string_view username, std::string_view address) {
    failed(username, address, Clock::now());
  }

  // Counts a login naming no account against the name, as a wrong password
  // would (so the answers never tell which names exist), and against the
  // address's allowance for unknown names, not its wrong passwords.
  void unknownName(std::string_view username, std::string_view address, Clock::time_point now);
  void unknownName(std::string_view username, std::string_view address) {
    unknownName(username, address, Clock::now());
  }

  // Forgets the name's failures and the address's wrong passwords: whoever
  // got in from there is no stranger guessing. The address's unknown names
  // stay counted, so logging in between does not let it go on spraying.
  void succeeded(std::string_view username, std::string_view address, Clock::time_point now);
  void succeeded(std::string_view username, std::string_view address) {
    succeeded(username, address, Clock::now());
  }

  // Entries held (names and addresses together).
  std::size_t size() const;

private:
  struct Entry {
    // tagged: 'u' + folded name, 'a' + address (wrong passwords), or
    // 'n' + address (unknown names)
    std::string key;
    int failures = 0;
    Clock::time_point windowEnd;
  };
  using List = std::list<Entry>; // most recently touched first

  // The live entry for key, moved to the front; expired ones are dropped.
  Entry *touch(const std::string &key, Clock::time_point now);
  void count(std::string key, int limit, Clock::time_point now);
  void forget(const std::string &key);
  void dropExpired(Clock::time_point now);
  void erase(List::iterator it);

  ThrottleLimits limits_;
  mutable std::mutex mutex_;
  List entries_;
  // Keys view the strings inside the list nodes, which never move.
  std::unordered_map<std::string_view, List::iterator> index_;
};

} // namespace tamberlo::accounts
