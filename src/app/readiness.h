// The database check behind /readyz, one at a time: probes that come while
// a check runs wait for its result, at most the check's limit, and a result
// is reused for a moment, so a burst of probes, or a database that hangs,
// costs one check and never holds a request thread past the limit.
#pragma once

#include "common/error.h"
#include "db/db.h"
#include "logging/logging.h"

#include <chrono>
#include <memory>

namespace tamberlo::app {

class ReadinessProbe {
public:
  ReadinessProbe(db::PoolPtr pool, logging::LoggerPtr logger,
                 std::chrono::milliseconds within = std::chrono::seconds(1),
                 std::chrono::milliseconds reuse = std::chrono::seconds(1));
  // Tells a check still running to stop; does not wait for it.
  ~ReadinessProbe();
  ReadinessProbe(const ReadinessProbe &) = delete;
  ReadinessProbe &operator=(const ReadinessProbe &) = delete;

  // db::CheckReady's outcome, from the check under way or a new one; a
  // check not done within the limit answers as a time-out while it goes on.
  // Each change between ready and not is logged.
  Status check();

  struct State; // shared with the check's thread, which may outlive this

private:
  std::shared_ptr<State> state_;
};

} // namespace tamberlo::app
