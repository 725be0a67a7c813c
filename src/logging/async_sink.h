// A sink that hands its lines to a thread of its own, for records written
// where waiting is not allowed (the access log, on the I/O threads): when
// the output is slow (a full pipe to the journal), the lines wait in memory
// up to a bound, and past it they are dropped and counted, never the caller
// held up.
#pragma once

#include "logging/logging.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamberlo::logging {

class AsyncSink {
public:
  AsyncSink(Sink inner, std::size_t maxQueuedBytes);
  // Writes what is queued, then stops its thread.
  ~AsyncSink();
  AsyncSink(const AsyncSink &) = delete;
  AsyncSink &operator=(const AsyncSink &) = delete;

  void write(std::string_view line);
  // A Sink that writes here; it must not outlive this object.
  Sink sink();
  // Lines dropped because too many bytes were waiting.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
  void drain();

  Sink inner_;
  std::size_t maxQueuedBytes_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_; // last: started once the rest is made
};

} // namespace tamberlo::logging
