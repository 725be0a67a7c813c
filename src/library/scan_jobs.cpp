#include "library/library.h"

#include <utility>

namespace tamberlo::library {

ScanJobs::ScanJobs(std::shared_ptr<Scanner> scanner) : scanner_(std::move(scanner)) {}

ScanJobs::~ScanJobs() {
  stop();
}

ScanOutcome ScanJobs::run(std::stop_token stop) {
  return scanner_->Scan(std::move(stop));
}

ScanOutcome ScanJobs::run(std::stop_token stop, const std::vector<std::string> &folders) {
  return scanner_->Scan(std::move(stop), folders);
}

bool ScanJobs::start(std::function<void(const ScanOutcome &)> onDone) {
  std::lock_guard lock(mu_);
  if (running_ || scanner_->scanning())
    return true;
  // The previous thread has reported its end (running_ is false), so it
  // returns at once.
  if (worker_.joinable())
    worker_.join();
  running_ = true;
  worker_ = std::jthread([this, onDone = std::move(onDone)](std::stop_token stop) {
    auto outcome = scanner_->Scan(stop); // the scanner logs its own progress
    if (onDone)
      onDone(outcome);
    std::lock_guard done(mu_);
    running_ = false;
  });
  return true;
}

void ScanJobs::requestStop() {
  std::lock_guard lock(mu_);
  worker_.request_stop();
}

void ScanJobs::stop() {
  // The scan reports its end through this object's members: stop it and
  // wait before they go. Joined outside the lock the scan takes at its end.
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  worker.request_stop();
  if (worker.joinable())
    worker.join();
}

bool ScanJobs::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

} // namespace tamberlo::library
