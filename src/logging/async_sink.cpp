#include "logging/async_sink.h"

namespace tamberlo::logging {

AsyncSink::AsyncSink(Sink inner, std::size_t maxQueuedBytes)
    : inner_(std::move(inner)), maxQueuedBytes_(maxQueuedBytes), thread_([this] { drain(); }) {}

AsyncSink::~AsyncSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void AsyncSink::write(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (queuedBytes_ + line.size() > maxQueuedBytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queuedBytes_ += line.size();
    queue_.emplace_back(line);
  }
  ready_.notify_one();
}

Sink AsyncSink::sink() {
  return [this](std::string_view line) { write(line); };
}

void AsyncSink::drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty())
      return; // stopping, and everything is written
    // Everything waiting, written outside the lock in one go.
    // Their bytes count until they are out, so that no more than the bound
    // waits in memory, queued or being written.
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();
    std::size_t written = 0;
    for (const auto &line : batch) {
      inner_(line);
      written += line.size();
    }
    lock.lock();
    queuedBytes_ -= written;
  }
}

} // namespace tamberlo::logging
