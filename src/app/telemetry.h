// What operators watch: the request metrics and the access log, both told of
// each request by the HTTP server once its answer is written, and the
// collectors that read the pool, the scans, the transcoder and the process
// when /metrics is asked for.
#pragma once

#include "db/db.h"
#include "http/http.h"
#include "library/library.h"
#include "logging/async_sink.h"
#include "logging/logging.h"
#include "media/artwork.h"
#include "media/transcoder.h"
#include "metrics/metrics.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tamberlo::app {

// The version and commit this binary was built from.
std::string_view buildVersion();
std::string_view buildCommit();

class Telemetry {
public:
  // accessLog, when given, gets one record per request at info; its sink,
  // when asynchronous, is kept as long as the logger and its dropped lines
  // are counted.
  explicit Telemetry(logging::LoggerPtr accessLog,
                     std::shared_ptr<logging::AsyncSink> accessSink = nullptr);

  // Counts the request under its route pattern (see Router::patternOf) and
  // writes its access-log record. Runs on an I/O thread: it never blocks.
  void record(const http::Request &req, std::string_view route, const http::Exchange &exchange);

  metrics::Registry &registry() { return registry_; }
  const metrics::Registry &registry() const { return registry_; }

  // What the collectors read at each scrape; any may be absent.
  struct Sources {
    db::PoolPtr pool;
    std::shared_ptr<const library::ScanJobs> scans;
    std::shared_ptr<const media::Transcoder> transcoder;
    std::shared_ptr<const media::ImageCache> images;
    std::function<int()> connections;
  };
  void collectFrom(Sources sources);

private:
  void writeAccess(const http::Request &req, std::string_view route,
                   const http::Exchange &exchange) const;

  std::shared_ptr<logging::AsyncSink> accessSink_; // outlives log_
  logging::LoggerPtr log_;
  metrics::Registry registry_;
  metrics::Family<metrics::Counter> &requests_;
  metrics::Family<metrics::Histogram> &latency_;
  metrics::Family<metrics::Counter> &subsonic_;
};

// The query string as the access log shows it: the values of credentials
// and other secrets ("p", "t", "s", "apiKey", "token", "password", "sig",
// any letter case) replaced by "xxxxx".
std::string maskedQuery(std::string_view rawQuery);

} // namespace tamberlo::app
