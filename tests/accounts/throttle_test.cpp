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
  auto repeat = [](auto make) {
    std::vector<Attempt> out;
    for (int i = 0; i < 10; ++i)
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
        {{"bob", "10.0.0.1"}, true},
        {{"bob", "10.0.0.2"}, false},
        {{"alicia", ""}, false}}},
      {"many names from one address",
       repeat([](const std::string &i) {
         return Attempt{"user" + i, "10.0.0.1"};
       }),
       {{{"user0", "10.0.0.2"}, false}, {{"newcomer", "10.0.0.1"}, true}}},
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
  for (int i = 0; i < 10; ++i)
    throttle.failed("n" + std::to_string(i), "10.0.0.1", t0);
  for (int i = 0; i < 10; ++i)
    throttle.failed("bob", "10.0.0.2", t0 + 100s);
  EXPECT_EQ(throttle.refusedFor("bob", "10.0.0.1", t0 + 150s), 250s);
  EXPECT_EQ(throttle.refusedFor("carol", "10.0.0.1", t0 + 150s), 150s);
}

TEST(LoginThrottle, SuccessResetsTheNameNotTheAddress) {
  LoginThrottle throttle;
  for (int i = 0; i < 9; ++i)
    throttle.failed("alice", "10.0.0.1", t0);
  throttle.failed("bob", "10.0.0.1", t0);
  ASSERT_TRUE(throttle.refusedFor("carol", "10.0.0.1", t0));

  throttle.succeeded("ALICE", t0);
  EXPECT_FALSE(throttle.refusedFor("alice", "10.0.0.2", t0));
  EXPECT_TRUE(throttle.refusedFor("alice", "10.0.0.1", t0)) << "the address stays blocked";
  throttle.failed("alice", "10.0.0.2", t0);
  EXPECT_FALSE(throttle.refusedFor("alice", "10.0.0.2", t0)) << "one failure since the reset";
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
