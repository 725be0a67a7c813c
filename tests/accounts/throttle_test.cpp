#include "accounts/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamberlo::accounts {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

struct Attempt {
  std::string name, address;
};

TEST(LoginThrottle, WhoIsRefused) {
  struct Probe {
    Attempt attempt;
    bool refused;
  };
  struct Case {
    std::string label;
    std::vector<Attempt> failures;
    std::vector<Probe> probes;
  };
  auto repeat = [](auto make, int times = 10) {
    std::vector<Attempt> out;
    for (int i = 0; i < times; ++i)
      out.push_back(make(std::to_string(i)));
    return out;
  };
  const std::vector<Case> cases = {
      {"one name from one address",
       repeat([](const std::string &) {
         return Attempt{"Alice", "10.0.0.1"};
       }),
       {{{"alice", "10.0.0.2"}, true},
        {{"ALICE", ""}, true},
        {{"bob", "10.0.0.1"}, false}, // the address has room for twenty
        {{"alice", "10.0.0.1"}, true},
        {{"bob", "10.0.0.2"}, false},
        {{"alicia", ""}, false}}},
      {"many names from one address",
       repeat(
           [](const std::string &i) {
             return Attempt{"user" + i, "10.0.0.1"};
           },
           20),
       {{{"user0", "10.0.0.2"}, false}, {{"newcomer", "10.0.0.1"}, true}}},
      {"a household's typing mistakes do not block its address",
       repeat(
           [](const std::string &i) {
             return Attempt{"user" + i, "10.0.0.1"};
           },
           19),
       {{{"newcomer", "10.0.0.1"}, false}}},
      {"one name from many addresses",
       repeat([](const std::string &i) {
         return Attempt{"alice", "10.0.1." + i};
       }),
       {{{"Alice", "10.9.9.9"}, true}, {{"bob", "10.0.1.0"}, false}}},
      {"nine failures are not enough",
       [] {
         std::vector<Attempt> out(9, Attempt{"alice", "10.0.0.1"});
         return out;
       }(),
       {{{"alice", "10.0.0.1"}, false}}},
  };
  for (const auto &c : cases) {
    LoginThrottle throttle;
    for (const auto &f : c.failures) {
      EXPECT_FALSE(throttle.refusedFor(f.name, f.address, t0)) << c.label;
      throttle.failed(f.name, f.address, t0);
    }
    for (const auto &p : c.probes) {
      auto retry = throttle.refusedFor(p.attempt.name, p.attempt.address, t0 + 1s);
      EXPECT_EQ(retry.has_value(), p.refused)
          << c.label << ": " << p.attempt.name << "@" << p.attempt.address;
      if (retry) {
        EXPECT_GT(*retry, 0s) << c.label;
        EXPECT_LE(*retry, 300s) << c.label;
      }
    }
  }
}

TEST(LoginThrottle, FixedWindowAndRetryAfter) {
  LoginThrottle throttle;
  // The first failure opens the window; the other nine come late inside it.
  throttle.failed("alice", "", t0);
  for (int i = 0; i < 9; ++i)
    throttle.failed("alice", "", t0 + 290s);
  EXPECT_EQ(throttle.refusedFor("alice", "", t0 + 290s), 10s);
  EXPECT_EQ(throttle.refusedFor("alice", "", t0 + 299s + 999ms), 1s) << "rounded up";
  EXPECT_FALSE(throttle.refusedFor("alice", "", t0 + 300s)) << "the window has passed";
  throttle.failed("alice", "", t0 + 300s);
  EXPECT_FALSE(throttle.refusedFor("alice", "", t0 + 300s)) << "the count starts over";

  // Both blocked: the later end wins.
  for (int i = 0; i < 20; ++i)
    throttle.failed("n" + std::to_string(i), "10.0.0.1", t0);
  for (int i = 0; i < 10; ++i)
    throttle.failed("bob", "10.0.0.2", t0 + 100s);
  EXPECT_EQ(throttle.refusedFor("bob", "10.0.0.1", t0 + 150s), 250s);
  EXPECT_EQ(throttle.refusedFor("carol", "10.0.0.1", t0 + 150s), 150s);
}

// Each spelling of a name that logs in to one account is that account's
// name to the throttle too: no spelling gets a fresh allowance of guesses.
TEST(LoginThrottle, EverySpellingOfANameSharesItsCount) {
  const std::vector<std::vector<std::string>> groups = {
      {"Zoë", "ZOË", "zoe\u0308", "ZOE\u0308"},
      {"admin", "admİn", "ADMİN", "Admin"},
      {"kate", "\u212Aate", "KATE"},
      {"strasse", "Straße", "STRASSE", "stra\u1E9Ee"},
  };
  for (const auto &spellings : groups) {
    SCOPED_TRACE(spellings.front());
    LoginThrottle throttle;
    for (int i = 0; i < 10; ++i) {
      const std::string &name = spellings[i % spellings.size()];
      const std::string address = "10.0.0." + std::to_string(i);
      ASSERT_FALSE(throttle.refusedFor(name, address, t0)) << name << " after " << i;
      if (i % 2 == 0)
        throttle.failed(name, address, t0);
      else
        throttle.unknownName(name, address, t0);
    }
    for (const auto &name : spellings)
      EXPECT_TRUE(throttle.refusedFor(name, "10.0.1.1", t0)) << name;
    // A success in one spelling clears them all.
    throttle.succeeded(spellings.back(), "10.0.1.1", t0);
    for (const auto &name : spellings)
      EXPECT_FALSE(throttle.refusedFor(name, "10.0.1.1", t0)) << name;
  }
}

TEST(LoginThrottle, SuccessResetsTheNameAndItsOwnAddress) {
  LoginThrottle throttle;
  for (int i = 0; i < 9; ++i)
    throttle.failed("alice", "10.0.0.1", t0);
  for (int i = 0; i < 11; ++i)
    throttle.failed("bob" + std::to_string(i), "10.0.0.1", t0);
  for (int i = 0; i < 19; ++i)
    throttle.failed("carol" + std::to_string(i), "10.0.0.3", t0);
  ASSERT_TRUE(throttle.refusedFor("dave", "10.0.0.1", t0));

  // From another address: the name starts over, the guessing address stays
  // blocked.
  throttle.succeeded("ALICE", "10.0.0.2", t0);
  EXPECT_FALSE(throttle.refusedFor("alice", "10.0.0.2", t0));
  EXPECT_TRUE(throttle.refusedFor("alice", "10.0.0.1", t0)) << "the address stays blocked";
  throttle.failed("alice", "10.0.0.2", t0);
  EXPECT_FALSE(throttle.refusedFor("alice", "10.0.0.2", t0)) << "one failure since the reset";

  // From the address itself: its wrong passwords start over too.
  throttle.succeeded("carol0", "10.0.0.3", t0);
  throttle.failed("erin", "10.0.0.3", t0);
  EXPECT_FALSE(throttle.refusedFor("frank", "10.0.0.3", t0)) << "one failure since the reset";
}

// What one address sends, in order, and what each attempt is.
enum class Try { Probe, Wrong, Right, Unknown };
struct Step {
  Try kind;
  std::string name;
};

// Plays the steps as the logins do: an attempt refused is not checked, so
// not counted; the others count as what they are. The names of the right
// passwords that were refused.
std::vector<std::string> play(LoginThrottle &throttle, const std::vector<Step> &steps,
                              std::string_view address, Clock::time_point at) {
  std::vector<std::string> refused;
  for (const auto &step : steps) {
    const std::string name = step.kind == Try::Probe ? "dummy" : step.name;
    if (throttle.refusedFor(name, address, at)) {
      if (step.kind == Try::Right)
        refused.push_back(name);
      continue;
    }
    switch (step.kind) {
    case Try::Probe:
    case Try::Unknown:
      throttle.unknownName(name, address, at);
      break;
    case Try::Wrong:
      throttle.failed(name, address, at);
      break;
    case Try::Right:
      throttle.succeeded(name, address, at);
      break;
    }
  }
  return refused;
}

// Five members behind one address, each one's client probing with a
// made-up name before every attempt, each mistyping twice: in any order,
// however often they sign in, none of them is refused.
TEST(LoginThrottle, AHouseholdBehindOneAddressIsNeverLockedOut) {
  const std::vector<std::string> members = {"ann", "ben", "cat", "dan", "eve"};
  auto attempt = [](std::vector<Step> &out, Try kind, const std::string &name) {
    out.push_back({Try::Probe, ""});
    out.push_back({kind, name});
  };
  std::vector<Step> oneAfterAnother, allMistypeFirst;
  for (const auto &m : members)
    for (Try kind : {Try::Wrong, Try::Wrong, Try::Right})
      attempt(oneAfterAnother, kind, m);
  for (Try kind : {Try::Wrong, Try::Wrong, Try::Right})
    for (const auto &m : members)
      attempt(allMistypeFirst, kind, m);
  std::vector<Step> allEvening;
  for (int i = 0; i < 20; ++i)
    allEvening.insert(allEvening.end(), allMistypeFirst.begin(), allMistypeFirst.end());

  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"one after another", oneAfterAnother},
      {"everyone mistypes before anyone gets in", allMistypeFirst},
      {"twenty times over in one window", allEvening},
  };
  for (const auto &[label, steps] : cases) {
    LoginThrottle throttle;
    EXPECT_EQ(play(throttle, steps, "192.0.2.7", t0 + 1s), std::vector<std::string>{}) << label;
  }
}

// What still stops guessing: a name's wrong passwords from anywhere, an
// address's wrong passwords across names, an address spraying names.
TEST(LoginThrottle, GuessingIsStillStopped) {
  auto times = [](int n, Try kind, const std::string &name) {
    std::vector<Step> out;
    for (int i = 0; i < n; ++i)
      out.push_back({kind, name.empty() ? "ghost" + std::to_string(i) : name});
    return out;
  };
  auto then = [](std::vector<Step> steps, const std::vector<Step> &more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  struct Probe {
    std::string name, address;
    bool refused;
  };
  struct Case {
    std::string label;
    std::vector<Step> steps; // from 10.0.0.1
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"ten wrong passwords lock the name",
       times(10, Try::Wrong, "alice"),
       {{"alice", "10.0.0.2", true}, {"bob", "10.0.0.1", false}}},
      {"nine do not", times(9, Try::Wrong, "alice"), {{"alice", "10.0.0.2", false}}},
      {"ten tries of a name without an account lock that name too",
       times(10, Try::Unknown, "ghost"),
       {{"ghost", "10.0.0.2", true}, {"alice", "10.0.0.1", false}}},
      {"a hundred unknown names lock the address",
       times(100, Try::Unknown, ""),
       {{"alice", "10.0.0.1", true}, {"alice", "10.0.0.2", false}}},
      {"ninety-nine do not", times(99, Try::Unknown, ""), {{"alice", "10.0.0.1", false}}},
      {"getting in does not forgive the unknown names",
       then(times(99, Try::Unknown, ""), {{Try::Right, "mallory"}, {Try::Unknown, "ghost99"}}),
       {{"alice", "10.0.0.1", true}}},
      {"unknown names leave the wrong-password count alone",
       then(times(99, Try::Unknown, ""), times(19, Try::Wrong, "")),
       {{"alice", "10.0.0.1", false}}},
  };
  for (const auto &c : cases) {
    LoginThrottle throttle;
    (void)play(throttle, c.steps, "10.0.0.1", t0);
    for (const auto &p : c.probes)
      EXPECT_EQ(throttle.refusedFor(p.name, p.address, t0 + 1s).has_value(), p.refused)
          << c.label << ": " << p.name << "@" << p.address;
  }
}

TEST(LoginThrottle, EntryCapDropsTheLeastRecentlyTouched) {
  LoginThrottle throttle({.maxFailures = 2, .window = 300s, .maxEntries = 3});
  auto block = [&](const std::string &name) {
    throttle.failed(name, "", t0); // an empty address takes no entry
    throttle.failed(name, "", t0);
  };
  block("a");
  block("b");
  block("c");
  EXPECT_EQ(throttle.size(), 3u);
  ASSERT_TRUE(throttle.refusedFor("a", "", t0)); // touches "a": "b" is now the oldest
  block("d");
  EXPECT_EQ(throttle.size(), 3u);
  EXPECT_FALSE(throttle.refusedFor("b", "", t0));
  for (const char *name : {"a", "c", "d"})
    EXPECT_TRUE(throttle.refusedFor(name, "", t0)) << name;
}

} // namespace
} // namespace tamberlo::accounts
