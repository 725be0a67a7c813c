// The operator's on-demand scan: POST /api/admin/scan behind the
// administrator guard of auth.
#pragma once

#include "http/http.h"
#include "library/library.h"
#include "logging/logging.h"

#include <functional>
#include <memory>
#include <stop_token>

namespace tamberlo::server {

// Runs one complete scan and reports its counters and error, if any.
using ScanTrigger = std::function<library::ScanOutcome(std::stop_token)>;

// A trigger that runs scans of the given scanner.
ScanTrigger scanTriggerFor(std::shared_ptr<library::Scanner> scanner);

// Runs the scan inside the request (the request's stop token stops it) and
// answers 200 with the counters, or 500 with {"error":…,"stats":{…}} after
// logging "admin scan failed".
http::Response handleAdminScan(const ScanTrigger &scan, const logging::Logger &logger,
                               http::Request &req);

// handleAdminScan bound to its collaborators, ready for the router.
http::Handler adminScanHandler(ScanTrigger scan, logging::LoggerPtr logger);

} // namespace tamberlo::server
