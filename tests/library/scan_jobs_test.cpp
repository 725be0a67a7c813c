// The scan jobs as the server shares them: requests and the watcher start
// scans from their own threads, request threads and the metrics scrape read
// the status and the totals while a scan runs and ends on a thread of its
// own. The thread-sanitizer run of scripts/test checks the sharing; the
// counts check that no scan is lost or counted twice.
#include "audio_fixture.h"
#include "library/library.h"
#include "testdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tamberlo::library {
namespace {

using namespace std::chrono_literals;
using testing::audioFiles;
using testing::CapturedLog;
using testing::TempDir;

class ScanJobsTest : public testdb::DatabaseTest {
protected:
  CapturedLog log;
};

TEST_F(ScanJobsTest, StartedAndReadFromManyThreadsAtOnce) {
  TempDir lib;
  lib.copy(audioFiles().mp3, "album/one.mp3");
  lib.copy(audioFiles().flac, "album/two.flac");
  ScanJobs jobs(New(poolPtr(), log.logger(), {lib.path().string()}));

  std::atomic<int> reported{0}; // outcomes handed to the starters' callbacks
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&](std::stop_token stop) {
      bool sawScanning = false;
      while (!stop.stop_requested()) {
        const ScanStatus s = jobs.status();
        // A status that no longer shows the scan shows its outcome.
        if (sawScanning && !s.Scanning) {
          EXPECT_TRUE(s.Last);
        }
        sawScanning = sawScanning || s.Scanning;
      }
    });
  readers.emplace_back([&](std::stop_token stop) {
    while (!stop.stop_requested())
      (void)jobs.totals();
  });
  {
    std::vector<std::jthread> starters;
    for (int i = 0; i < 4; ++i)
      starters.emplace_back([&] {
        for (int k = 0; k < 5; ++k)
          EXPECT_TRUE(jobs.start([&](const ScanOutcome &outcome) {
            EXPECT_FALSE(outcome.error) << outcome.error->message();
            ++reported;
          }));
      });
  }
  for (int i = 0; i < 6000 && jobs.running(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(jobs.running());
  readers.clear(); // asked to stop and joined

  const ScanTotals totals = jobs.totals();
  EXPECT_GE(totals.Scans, 1u);
  EXPECT_EQ(totals.Scans, static_cast<std::uint64_t>(reported.load()));
  EXPECT_EQ(totals.Failed + totals.Cancelled, 0u);
  EXPECT_EQ(totals.Files.Scanned, static_cast<std::int64_t>(2 * totals.Scans));
  EXPECT_EQ(totals.Files.Added, 2) << "the first scan adds the files, the others pass them over";
  const ScanStatus status = jobs.status();
  EXPECT_FALSE(status.Scanning);
  ASSERT_TRUE(status.Last);
  EXPECT_FALSE(status.Last->Outcome.error);
}

} // namespace
} // namespace tamberlo::library
