#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace tamberlo::metrics {
namespace {

TEST(Metrics, TextExpositionOfCountersAndHistograms) {
  Registry r;
  auto &requests = r.counter("app_requests_total", "Requests.\nBy route.", {"route", "code"});
  auto &latency = r.histogram("app_seconds", "Latency.", {"route"}, {0.5, 0.1, 1});
  requests.with({"/a/{id}", "2xx"}).add();
  requests.with({"/a/{id}", "2xx"}).add(2);
  latency.with({"/a"}).observe(0.05);
  latency.with({"/a"}).observe(0.1); // on a bound: counted in that bucket
  latency.with({"/a"}).observe(7);
  r.collect([](Writer &w) { w.gauge("app_up", "Up.", 1, {{"v", "say \"hi\"\\"}}); });
  EXPECT_EQ(r.render(), "# HELP app_requests_total Requests.\\nBy route.\n"
                        "# TYPE app_requests_total counter\n"
                        "app_requests_total{route=\"/a/{id}\",code=\"2xx\"} 3\n"
                        "# HELP app_seconds Latency.\n"
                        "# TYPE app_seconds histogram\n"
                        "app_seconds_bucket{route=\"/a\",le=\"0.1\"} 2\n"
                        "app_seconds_bucket{route=\"/a\",le=\"0.5\"} 2\n"
                        "app_seconds_bucket{route=\"/a\",le=\"1\"} 2\n"
                        "app_seconds_bucket{route=\"/a\",le=\"+Inf\"} 3\n"
                        "app_seconds_sum{route=\"/a\"} 7.15\n"
                        "app_seconds_count{route=\"/a\"} 3\n"
                        "# HELP app_up Up.\n"
                        "# TYPE app_up gauge\n"
                        "app_up{v=\"say \\\"hi\\\"\\\\\"} 1\n");
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Registry r;
  auto &family = r.counter("n_total", "N.", {"k"});
  auto &h = r.histogram("h", "H.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        family.with({t % 2 ? "odd" : "even"}).add();
        h.with({}).observe(0.5);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(family.with({"odd"}).value() + family.with({"even"}).value(), 40000u);
  const auto snap = h.with({}).snapshot();
  EXPECT_EQ(snap.count, 40000u);
  EXPECT_DOUBLE_EQ(snap.sum, 20000);
}

TEST(Metrics, ProcessFamiliesCarryReadings) {
  Writer w;
  writeProcessMetrics(w);
  const std::string text = w.take();
  for (const char *name :
       {"process_resident_memory_bytes ", "process_open_fds ", "process_threads ",
        "process_start_time_seconds ", "process_cpu_seconds_total "}) {
    SCOPED_TRACE(name);
    const auto at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << text;
    // A young process may not have used a whole clock tick of CPU yet.
    EXPECT_GE(std::stod(text.substr(at + 1 + std::string(name).size())), 0);
  }
}

} // namespace
} // namespace tamberlo::metrics
