#include "app/telemetry.h"

#include "http/http.h"
#include "subsonic/subsonic.h"

#include <array>
#include <chrono>
#include <cmath>

#ifndef TAMBERLO_VERSION
#define TAMBERLO_VERSION "dev"
#endif
#ifndef TAMBERLO_COMMIT
#define TAMBERLO_COMMIT "unknown"
#endif

namespace tamberlo::app {

std::string_view buildVersion() {
  return TAMBERLO_VERSION;
}

std::string_view buildCommit() {
  return TAMBERLO_COMMIT;
}

namespace {

std::string_view statusClass(int status) {
  static constexpr std::array<std::string_view, 6> classes = {"none", "1xx", "2xx",
                                                              "3xx",  "4xx", "5xx"};
  const int index = status / 100;
  return index >= 1 && index <= 5 ? classes[static_cast<std::size_t>(index)] : classes[0];
}

// Methods outside the usual few are counted together, so a client inventing
// methods cannot make new series.
std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> known = {"GET",   "HEAD",   "POST",   "PUT",
                                                            "PATCH", "DELETE", "OPTIONS"};
  for (auto m : known)
    if (m == method)
      return m;
  return "other";
}

std::string_view routeLabel(std::string_view route) {
  return route.empty() ? "unmatched" : route;
}

// A Subsonic answer's outcome: its failure code, "ok", or "http_error" when
// HTTP itself refused it (405, a 500 of the recovery).
std::string subsonicOutcome(const http::Exchange &exchange) {
  if (exchange.failureCode)
    return std::to_string(*exchange.failureCode);
  return exchange.status >= 200 && exchange.status < 400 ? "ok" : "http_error";
}

bool secretParameter(std::string_view key) {
  static constexpr std::array<std::string_view, 7> secrets = {"p",        "t",   "s",    "apikey",
                                                              "password", "sig", "token"};
  for (auto s : secrets)
    if (http::equalsIgnoreCase(s, key))
      return true;
  return false;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

} // namespace

std::string maskedQuery(std::string_view rawQuery) {
  std::string out;
  // ";" separates as "&" does here, although the parameter readers drop such
  // pairs: a client that sends "u=a;p=secret" still sent its secret.
  while (!rawQuery.empty()) {
    const auto end = rawQuery.find_first_of("&;");
    const std::string_view pair = rawQuery.substr(0, end);
    const char separator = end == std::string_view::npos ? '\0' : rawQuery[end];
    rawQuery = end == std::string_view::npos ? std::string_view{} : rawQuery.substr(end + 1);
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    // The key as the parameter readers see it, so "%70=" hides as "p=" does.
    const std::string key = http::unescape(rawKey, true).value_or(std::string(rawKey));
    if (eq != std::string_view::npos && secretParameter(key)) {
      out += rawKey;
      out += "=xxxxx";
    } else {
      out += pair;
    }
    if (separator)
      out += separator;
  }
  return out;
}

Telemetry::Telemetry(logging::LoggerPtr accessLog, std::shared_ptr<logging::AsyncSink> accessSink)
    : accessSink_(std::move(accessSink)), log_(std::move(accessLog)),
      requests_(registry_.counter("tamberlo_http_requests_total",
                                  "HTTP requests answered, by route pattern, method and status "
                                  "class.",
                                  {"route", "method", "status"})),
      latency_(registry_.histogram("tamberlo_http_request_duration_seconds",
                                   "Time from a request's complete header to its answer's last "
                                   "byte, by route pattern and method.",
                                   {"route", "method"}, metrics::latencyBuckets())),
      subsonic_(registry_.counter("tamberlo_subsonic_requests_total",
                                  "Subsonic API requests by endpoint and outcome: ok, the "
                                  "failure code of the answer, or http_error.",
                                  {"endpoint", "code"})) {}

void Telemetry::record(const http::Request &req, std::string_view route,
                       const http::Exchange &exchange) {
  const std::string_view label = routeLabel(route);
  const std::string_view method = methodLabel(req.method);
  requests_.with({label, method, statusClass(exchange.status)}).add();
  latency_.with({label, method}).observe(seconds(exchange.elapsed));
  if (auto endpoint = subsonic::endpointOfRoute(route); !endpoint.empty())
    subsonic_.with({endpoint, subsonicOutcome(exchange)}).add();
  if (log_ && log_->enabled(logging::Level::Info))
    writeAccess(req, label, exchange);
}

void Telemetry::writeAccess(const http::Request &req, std::string_view route,
                            const http::Exchange &exchange) const {
  const double ms = std::round(seconds(exchange.elapsed) * 1e6) / 1e3;
  const std::string query = maskedQuery(req.rawQuery);
  // Headers are left out on purpose: Authorization, Cookie and X-API-Token
  // carry credentials; only the user agent is shown.
  log_->info("request", {{"method", req.method},
                         {"route", route},
                         {"path", req.path},
                         {"query", query},
                         {"status", exchange.status},
                         {"code", exchange.failureCode ? std::to_string(*exchange.failureCode)
                                                       : std::string()},
                         {"bytes", exchange.bodyBytes},
                         {"duration_ms", ms},
                         {"complete", exchange.complete},
                         {"client", req.clientHost()},
                         {"user", req.user},
                         {"user_agent", req.headers.get("User-Agent").value_or("")},
                         {"request_id", req.requestId}});
}

void Telemetry::collectFrom(Sources sources) {
  registry_.collect([sources = std::move(sources), sink = accessSink_](metrics::Writer &w) {
    w.gauge("tamberlo_build_info", "The version and commit this server was built from.", 1,
            {{"version", std::string(buildVersion())}, {"commit", std::string(buildCommit())}});
    if (sources.connections)
      w.gauge("tamberlo_http_connections_active", "HTTP connections open now.",
              sources.connections());
    if (sources.pool) {
      const auto s = sources.pool->stats();
      w.gauge("tamberlo_db_pool_connections", "Database connections open or being opened.",
              s.total);
      w.gauge("tamberlo_db_pool_connections_in_use",
              "Database connections lent out, or being opened for a borrower.", s.total - s.idle);
      w.gauge("tamberlo_db_pool_connections_max", "Most database connections the pool opens.",
              s.maxConns);
      w.counter("tamberlo_db_pool_waits_total",
                "Borrowers that found every connection in use and waited.", s.waits);
      w.family("tamberlo_db_pool_wait_seconds_total", "counter",
               "Time borrowers spent waiting for a connection.");
      w.sample("tamberlo_db_pool_wait_seconds_total", {},
               std::chrono::duration<double>(s.waited).count());
      w.counter("tamberlo_db_query_errors_total",
                "Statements that failed, connection failures included, cancellations not.",
                s.queryErrors);
    }
    if (sources.scans) {
      const auto status = sources.scans->status();
      const auto t = sources.scans->totals();
      w.gauge("tamberlo_scan_in_progress", "1 while a library scan runs or waits for its turn.",
              status.Scanning ? 1 : 0);
      w.family("tamberlo_scans_total", "counter", "Library scans that ended, by result.");
      w.sample("tamberlo_scans_total", {{"result", "ok"}}, t.Scans - t.Failed - t.Cancelled);
      w.sample("tamberlo_scans_total", {{"result", "failed"}}, t.Failed);
      w.sample("tamberlo_scans_total", {{"result", "cancelled"}}, t.Cancelled);
      w.family("tamberlo_scan_duration_seconds", "summary",
               "Time library scans took, from being asked for to their end.");
      w.sample("tamberlo_scan_duration_seconds_sum", {}, t.Seconds);
      w.sample("tamberlo_scan_duration_seconds_count", {}, t.Scans);
      w.family("tamberlo_scan_files_total", "counter", "Audio files seen by scans, by outcome.");
      const std::pair<const char *, std::int64_t> outcomes[] = {{"added", t.Files.Added},
                                                                {"updated", t.Files.Updated},
                                                                {"skipped", t.Files.Skipped},
                                                                {"errored", t.Files.Errored},
                                                                {"removed", t.Files.Removed}};
      for (const auto &[outcome, n] : outcomes)
        w.sample("tamberlo_scan_files_total", {{"outcome", outcome}},
                 static_cast<std::uint64_t>(n));
    }
    if (sources.transcoder) {
      const auto counts = sources.transcoder->cacheCounts();
      w.gauge("tamberlo_transcodes_running", "ffmpeg transcodes running now.",
              sources.transcoder->running());
      w.counter("tamberlo_transcodes_total", "ffmpeg transcodes started.",
                sources.transcoder->started());
      w.counter("tamberlo_transcode_cache_hits_total",
                "Whole transcodes answered from the transcode cache.", counts.hits);
      w.counter("tamberlo_transcode_cache_misses_total",
                "Whole transcodes not in the cache, made or joined while made.", counts.misses);
    }
    if (sources.transcoder || sources.images) {
      w.family("tamberlo_cache_write_errors_total", "counter",
               "Files a cache folder could not take (a full or read-only disk), by cache; the "
               "answers went on without being kept.");
      if (sources.transcoder)
        w.sample("tamberlo_cache_write_errors_total", {{"cache", "transcode"}},
                 sources.transcoder->cacheWriteErrors());
      if (sources.images)
        w.sample("tamberlo_cache_write_errors_total", {{"cache", "image"}},
                 sources.images->writeErrors());
    }
    if (sink)
      w.counter("tamberlo_access_log_dropped_total",
                "Access records dropped because the log output could not keep up.",
                sink->dropped());
    metrics::writeProcessMetrics(w);
  });
}

} // namespace tamberlo::app
