// Scans the library starts by itself: of the folders that changed, seen
// through inotify, and a full scan every interval. Both run their scans
// through ScanJobs, so they wait for any other scan, on threads of their own.
#pragma once

#include "common/error.h"
#include "library/library.h"
#include "logging/logging.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tamberlo::library {

struct WatchOptions {
  // The changed folders are scanned once no change came for this long (a
  // copied album is one scan, not one per file),
  std::chrono::milliseconds quiet = std::chrono::seconds(3);
  // or this long after the first change, so a copy that never ends is still
  // scanned as it goes.
  std::chrono::milliseconds maxDelay = std::chrono::seconds(60);
};

// Watches every folder below the roots, adding the folders that appear. An
// audio file or a picture (library/pictures.h) written, moved, deleted or
// changed in its attributes makes its folder dirty; a folder created, moved or deleted is dirty
// itself. A lost event queue (the kernel's overflow) calls for a full scan. When the kernel's limit
// of watches is reached, the folders past it go unwatched (one error says how to raise the limit).
class Watcher {
public:
  // Fails when no inotify instance can be had; the folders are watched on
  // the watcher's thread, which ready() tells the end of.
  static Result<std::unique_ptr<Watcher>> Start(std::shared_ptr<ScanJobs> jobs,
                                                std::vector<std::string> roots,
                                                logging::LoggerPtr logger,
                                                WatchOptions options = {});
  ~Watcher(); // stops, cancelling a scan under way, and waits
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  // True once the folders there at the start are watched.
  bool ready() const { return ready_.load(); }
  // Stops watching and waits for the thread; a scan under way is cancelled.
  void stop();
  // Asks the same without waiting.
  void requestStop() { thread_.request_stop(); }

private:
  class Loop;
  explicit Watcher(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
  std::atomic<bool> ready_{false};
  std::jthread thread_;
};

// A full scan every interval (the first one interval after the start), on a
// thread of its own, until destroyed.
class PeriodicScans {
public:
  PeriodicScans(std::shared_ptr<ScanJobs> jobs, std::chrono::nanoseconds interval,
                logging::LoggerPtr logger);
  ~PeriodicScans() = default; // the thread is asked to stop and joined
  PeriodicScans(const PeriodicScans &) = delete;
  PeriodicScans &operator=(const PeriodicScans &) = delete;

  // Asks the thread to stop (cancelling a scan under way) without waiting.
  void requestStop() { thread_.request_stop(); }

private:
  std::jthread thread_;
};

} // namespace tamberlo::library
