#include "logging/async_sink.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace tamberlo::logging {
namespace {

TEST(AsyncSink, WritesEveryLineInOrderBeforeItGoes) {
  std::vector<std::string> seen;
  {
    AsyncSink sink([&](std::string_view line) { seen.emplace_back(line); }, 1 << 20);
    auto write = sink.sink();
    for (int i = 0; i < 1000; ++i)
      write("line " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], "line " + std::to_string(i) + "\n");
}

// An output that stops taking lines never holds the writer up: what does
// not fit in the bound is dropped and counted, the rest written later.
TEST(AsyncSink, AStuckOutputDropsPastTheBoundInsteadOfWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  {
    AsyncSink sink(
        [&](std::string_view line) {
          released.wait();
          std::lock_guard lock(mu);
          seen.emplace_back(line);
        },
        100);
    const std::string line(10, 'x');
    for (int i = 0; i < 50; ++i)
      sink.write(line); // returns at once although nothing is written
    EXPECT_EQ(sink.dropped(), 40u);
    release.set_value();
  }
  EXPECT_EQ(seen.size(), 10u);
}

} // namespace
} // namespace tamberlo::logging
