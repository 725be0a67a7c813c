// bcrypt's own rate on this machine: how many cost-10 password checks the
// given number of threads complete in the given time. The baseline of
// bench/login.sh, which needs a login to cost about one of these.
#include "common/crypto.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  auto hash = tamberlo::crypto::bcryptHash("correct horse battery", 10);
  if (!hash) {
    std::fprintf(stderr, "hash: %s\n", hash.error().message().c_str());
    return 1;
  }
  std::atomic<long> checks{0};
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!tamberlo::crypto::bcryptVerify(*hash, "correct horse battery"))
          std::abort();
        checks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  workers.clear();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f\n", static_cast<double>(checks.load()) / elapsed);
}
