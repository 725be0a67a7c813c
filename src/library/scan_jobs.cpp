#include "library/library.h"

#include <chrono>
#include <utility>

namespace tamberlo::library {

namespace {

Timestamp now() {
  return std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
}

} // namespace

ScanJobs::ScanJobs(std::shared_ptr<Scanner> scanner) : scanner_(std::move(scanner)) {}

ScanJobs::~ScanJobs() {
  stop();
}

Timestamp ScanJobs::begin() {
  std::lock_guard lock(mu_);
  ++underWay_;
  return now();
}

ScanOutcome ScanJobs::finish(Timestamp startedAt, ScanOutcome outcome) {
  std::lock_guard lock(mu_);
  --underWay_;
  last_ = FinishedScan{startedAt, now(), outcome};
  ++totals_.Scans;
  if (outcome.error && outcome.error->is(ErrorKind::Cancelled))
    ++totals_.Cancelled;
  else if (outcome.error)
    ++totals_.Failed;
  totals_.Seconds += std::chrono::duration<double>(last_->FinishedAt - startedAt).count();
  totals_.Files += outcome.stats;
  return outcome;
}

ScanOutcome ScanJobs::run(std::stop_token stop) {
  const Timestamp startedAt = begin();
  return finish(startedAt, scanner_->Scan(std::move(stop)));
}

ScanOutcome ScanJobs::run(std::stop_token stop, const std::vector<std::string> &folders) {
  const Timestamp startedAt = begin();
  return finish(startedAt, scanner_->Scan(std::move(stop), folders));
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
  // Counted before start returns, so a status read after it shows the scan.
  ++underWay_;
  const Timestamp startedAt = now();
  worker_ = std::jthread([this, startedAt, onDone = std::move(onDone)](std::stop_token stop) {
    // The scanner logs its own progress.
    auto outcome = finish(startedAt, scanner_->Scan(stop));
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

ScanTotals ScanJobs::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

ScanStatus ScanJobs::status() const {
  std::lock_guard lock(mu_);
  return ScanStatus{underWay_ > 0 || scanner_->scanning(), scanner_->count(), last_};
}

} // namespace tamberlo::library
