#include "api/api.h"

#include "api/guards.h"
#include "api/handlers.h"
#include "common/json.h"

#include <utility>

namespace tamberlo::api {

ScanTrigger scanTriggerFor(std::shared_ptr<library::ScanJobs> scans) {
  return [scans = std::move(scans)](std::stop_token stop) { return scans->run(stop); };
}

ScanStatusReader scanStatusFor(std::shared_ptr<library::ScanJobs> scans) {
  return [scans = std::move(scans)] { return scans->status(); };
}

http::Response handleAdminScan(const ScanTrigger &scan, const logging::Logger &logger,
                               http::Request &req) {
  library::ScanOutcome outcome = scan(req.stop);
  if (outcome.error) {
    logger.error("admin scan failed", {{"err", *outcome.error}});
    json::Writer w;
    w.beginObject()
        .field("error", outcome.error->message())
        .key("stats")
        .raw(outcome.stats.toJSON())
        .endObject();
    return http::Response::json(500, std::move(w).finish());
  }
  return http::Response::json(200, outcome.stats.toJSON() + "\n");
}

http::Handler adminScanHandler(ScanTrigger scan, logging::LoggerPtr logger) {
  if (!logger)
    logger = logging::Discard();
  return [scan = std::move(scan), logger = std::move(logger)](http::Request &req) {
    return handleAdminScan(scan, *logger, req);
  };
}

http::Response handleScanStatus(const ScanStatusReader &status) {
  return writeJSON(200, status());
}

http::Handler scanStatusHandler(ScanStatusReader status) {
  return [status = std::move(status)](http::Request &) { return handleScanStatus(status); };
}

http::Response Handlers::catalogueStats(http::Request &req) const {
  auto totals = catalogue::Catalogue(*pool).totals(req.stop);
  if (!totals) {
    logger->error("api: catalogue totals failed", {{"err", totals.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  return writeJSON(200, *totals);
}

void MountAdmin(http::Router &router, std::shared_ptr<db::DBTX> pool, ScanTrigger scan,
                ScanStatusReader scanStatus, logging::LoggerPtr logger, MountDeps deps) {
  auto cors = crossOrigin(deps);
  const Handlers h = newHandlers(pool, logger, std::move(deps));
  router.route("/api/admin", [&](http::Router &admin) {
    admin.use(std::move(cors));
    admin.use(RequireAdmin(std::move(pool)));
    if (scan)
      admin.post("/scan", adminScanHandler(std::move(scan), std::move(logger)));
    if (scanStatus)
      admin.get("/scan", scanStatusHandler(std::move(scanStatus)));
    admin.get("/stats", bindHandler(h, &Handlers::catalogueStats));
    mountUserAdmin(admin, h);
  });
}

} // namespace tamberlo::api
