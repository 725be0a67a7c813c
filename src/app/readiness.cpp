#include "app/readiness.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tamberlo::app {

using Clock = std::chrono::steady_clock;

struct ReadinessProbe::State {
  db::PoolPtr pool;
  logging::LoggerPtr logger;
  std::chrono::milliseconds within, reuse;
  std::stop_source stop;

  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  std::uint64_t generation = 0; // of the check started last
  std::optional<Status> last;
  Clock::time_point lastAt;
  std::optional<bool> wasReady;

  // On a thread of its own: a check whose cancellation waits on a frozen
  // database must not hold anyone, not even the shutdown.
  static void run(std::shared_ptr<State> self) {
    Status outcome = db::CheckReady(*self->pool, self->within, self->stop.get_token());
    std::lock_guard lock(self->mu);
    const bool ready = outcome.has_value();
    if (self->wasReady != ready && self->logger) {
      if (ready)
        self->logger->info("ready");
      else
        self->logger->warn("not ready", {{"err", outcome.error()}});
    }
    self->wasReady = ready;
    self->last = std::move(outcome);
    self->lastAt = Clock::now();
    self->running = false;
    self->done.notify_all();
  }
};

ReadinessProbe::ReadinessProbe(db::PoolPtr pool, logging::LoggerPtr logger,
                               std::chrono::milliseconds within, std::chrono::milliseconds reuse)
    : state_(std::make_shared<State>()) {
  state_->pool = std::move(pool);
  state_->logger = std::move(logger);
  state_->within = within;
  state_->reuse = reuse;
}

ReadinessProbe::~ReadinessProbe() {
  state_->stop.request_stop();
}

Status ReadinessProbe::check() {
  State &s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.running && s.last && Clock::now() - s.lastAt < s.reuse)
    return *s.last;
  if (!s.running) {
    s.running = true;
    ++s.generation;
    std::thread(&State::run, state_).detach();
  }
  const std::uint64_t mine = s.generation;
  // A little past the check's own limit, so that its time-out is the answer
  // when it comes in time.
  const bool finished = s.done.wait_for(lock, s.within + std::chrono::milliseconds(200),
                                        [&] { return !s.running || s.generation != mine; });
  if (!finished || !s.last)
    return fail("database did not answer within " + std::to_string(s.within.count()) + " ms",
                ErrorKind::Timeout);
  return *s.last;
}

} // namespace tamberlo::app
