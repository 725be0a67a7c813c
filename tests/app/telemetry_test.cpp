// The server as operators watch it: /metrics after a few requests, who may
// read it, the access log with the credentials requests carry, and /readyz
// while the database is healthy, gone or behind.
#include "app/app.h"
#include "app/readiness.h"

#include "harness/harness.h"
#include "harness/live_server.h"
#include "support/gunzip.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace tamberlo::app {
namespace {

using namespace std::chrono_literals;
using harness::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

class TelemetryTest : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    crypto::Key key{};
    key.fill(7);
    secrets_.emplace(key);
    auto log = std::make_shared<logging::Logger>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        logging::Level::Info, logging::Format::JSON);
    admin_ = createUser("root", true);
    reader_ = createUser("reader", false);

    telemetry_ = std::make_shared<Telemetry>(log);
    scans_ = std::make_shared<library::ScanJobs>(library::New(poolPtr(), log, {}));
    transcoder_ = std::make_shared<media::Transcoder>(media::TranscoderSettings{});
    App app{.Logger = log,
            .Pool = poolPtr(),
            .Scans = scans_,
            .Secrets = secrets_,
            .Transcoder = transcoder_,
            .Metrics = telemetry_};
    router_ = app.Router();
    http::ServerOptions options;
    options.onComplete = [this](const http::Request &req, const http::Exchange &done) {
      telemetry_->record(req, router_->patternOf(req), done);
    };
    server_ = std::make_unique<harness::LiveServer>(
        [this](http::Request &req) { return router_->serve(req); }, options);
    telemetry_->collectFrom(
        {.pool = poolPtr(), .scans = scans_, .transcoder = transcoder_, .connections = [] {
           return 1;
         }});
  }
  void TearDown() override {
    server_.reset();
    DatabaseTest::TearDown();
  }

  // An account and its API token.
  std::string createUser(const std::string &name, bool admin) {
    auto made = accounts::createUser(
        {}, pool(), *secrets_, {.Username = name, .Password = name + "-pass", .IsAdmin = admin});
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->APIToken : "";
  }

  HttpReply get(const std::string &target, const Headers &headers = {}) {
    auto reply = harness::request(server_->port(), "GET", target, headers);
    EXPECT_TRUE(reply) << target;
    return reply ? *reply : HttpReply{};
  }

  std::string metrics() { return get("/metrics", {{"Authorization", "Bearer " + admin_}}).body; }

  // The access records written so far, as JSON objects; the report follows
  // the answer's last byte, so wait a moment for the ones expected.
  std::vector<nlohmann::json> accessRecords(std::size_t atLeast) {
    for (int i = 0; i < 200; ++i) {
      auto records = parsedAccess();
      if (records.size() >= atLeast)
        return records;
      std::this_thread::sleep_for(10ms);
    }
    return parsedAccess();
  }
  std::vector<nlohmann::json> parsedAccess() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto &line : lines_) {
      auto record = nlohmann::json::parse(line);
      if (record["msg"] == "request")
        out.push_back(record);
    }
    return out;
  }
  std::string allLines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto &l : lines_)
      all += l;
    return all;
  }

  std::optional<accounts::Secrets> secrets_;
  std::string admin_, reader_; // API tokens
  std::shared_ptr<Telemetry> telemetry_;
  std::shared_ptr<library::ScanJobs> scans_;
  std::shared_ptr<media::Transcoder> transcoder_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<harness::LiveServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TelemetryTest, MetricsNameRoutesNotPaths) {
  get("/healthz");
  get("/api/albums/6f1c2a9e-0000-4000-8000-000000000001");
  get("/api/albums/6f1c2a9e-0000-4000-8000-000000000002");
  get("/nowhere/at/all");
  get("/rest/ping.view?f=json&apiKey=" + admin_);
  get("/rest/getAlbum?f=json&id=6f1c2a9e-0000-4000-8000-000000000003&apiKey=" + admin_);
  get("/rest/getArtists?f=json"); // no credentials
  get("/rest/noSuchCall?f=json&apiKey=" + admin_);
  accessRecords(8);
  const std::string text = metrics();

  const std::vector<std::string> samples = {
      R"(tamberlo_http_requests_total{route="/healthz",method="GET",status="2xx"} 1)",
      R"(tamberlo_http_requests_total{route="/api/albums/{id}",method="GET",status="4xx"} 2)",
      R"(tamberlo_http_requests_total{route="unmatched",method="GET",status="4xx"} 1)",
      R"(tamberlo_http_requests_total{route="/rest/ping.view",method="GET",status="2xx"} 1)",
      R"(tamberlo_http_request_duration_seconds_count{route="/api/albums/{id}",method="GET"} 2)",
      R"(tamberlo_http_request_duration_seconds_bucket{route="/healthz",method="GET",le="+Inf"} 1)",
      R"(tamberlo_subsonic_requests_total{endpoint="ping",code="ok"} 1)",
      R"(tamberlo_subsonic_requests_total{endpoint="getAlbum",code="70"} 1)",
      R"(tamberlo_subsonic_requests_total{endpoint="getArtists",code="10"} 1)",
      R"(tamberlo_subsonic_requests_total{endpoint="unknown",code="0"} 1)",
      R"(tamberlo_scans_total{result="ok"} 0)",
      R"(tamberlo_scan_in_progress 0)",
      R"(tamberlo_transcodes_running 0)",
      R"(tamberlo_transcode_cache_hits_total 0)",
      R"(tamberlo_cache_write_errors_total{cache="transcode"} 0)",
      R"(tamberlo_db_pool_waits_total 0)",
  };
  for (const auto &sample : samples) {
    SCOPED_TRACE(sample);
    EXPECT_NE(text.find("\n" + sample + "\n"), std::string::npos) << text;
  }
  const std::vector<std::string> families = {
      "tamberlo_http_requests_total counter",
      "tamberlo_http_request_duration_seconds histogram",
      "tamberlo_subsonic_requests_total counter",
      "tamberlo_db_pool_connections gauge",
      "tamberlo_db_pool_connections_in_use gauge",
      "tamberlo_db_pool_waits_total counter",
      "tamberlo_db_pool_wait_seconds_total counter",
      "tamberlo_db_query_errors_total counter",
      "tamberlo_scan_duration_seconds summary",
      "tamberlo_scan_files_total counter",
      "tamberlo_transcode_cache_misses_total counter",
      "tamberlo_cache_write_errors_total counter",
      "tamberlo_build_info gauge",
      "process_resident_memory_bytes gauge",
      "process_open_fds gauge",
      "process_threads gauge",
      "process_start_time_seconds gauge",
  };
  for (const auto &family : families) {
    SCOPED_TRACE(family);
    EXPECT_NE(text.find("# TYPE " + family + "\n"), std::string::npos);
  }
  // Ids never become labels.
  EXPECT_EQ(text.find("6f1c2a9e"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\ntamberlo_build_info\{version="[^"]+",commit="[^"]+"\} 1\n)")));
}

// The dashboard shipped in contrib/ asks only for series the server has.
TEST_F(TelemetryTest, DashboardAsksForMetricsThatExist) {
  std::ifstream file(std::string(TAMBERLO_SOURCE_DIR) + "/contrib/grafana/tamberlo-dashboard.json");
  const auto dashboard = nlohmann::json::parse(file);
  const std::string text = metrics();
  std::set<std::string> asked;
  const std::regex name(R"(\b((tamberlo|process)_[a-z_]+?)(_bucket)?\b)");
  for (const auto &panel : dashboard["panels"])
    for (const auto &target : panel["targets"]) {
      const std::string expr = target["expr"];
      for (std::sregex_iterator it(expr.begin(), expr.end(), name), end; it != end; ++it)
        asked.insert((*it)[1]);
    }
  ASSERT_GT(asked.size(), 10u);
  for (const auto &metric : asked) {
    SCOPED_TRACE(metric);
    EXPECT_NE(text.find("\n# TYPE " + metric + " "), std::string::npos);
  }
}

TEST_F(TelemetryTest, MetricsNeedAnAdministratorsAPIToken) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 401},
      {"unknown bearer", {{"Authorization", "Bearer nope"}}, 401},
      {"unknown X-API-Token", {{"X-API-Token", "nope"}}, 401},
      {"a user who is no administrator", {{"X-API-Token", reader_}}, 403},
      {"administrator as bearer", {{"Authorization", "Bearer " + admin_}}, 200},
      {"administrator as X-API-Token", {{"X-API-Token", admin_}}, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get("/metrics", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(reply.header("content-encoding"), "");
      EXPECT_NE(reply.body.find("# TYPE tamberlo_http_requests_total counter"), std::string::npos);
    }
  }
}

// What a Prometheus scrape asks for: the text gzip-compressed.
TEST_F(TelemetryTest, MetricsGoCompressedToScrapersThatAskForIt) {
  const auto reply =
      get("/metrics", {{"Authorization", "Bearer " + admin_}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-encoding"), "gzip");
  auto text = testsupport::gunzip(reply.body);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# TYPE tamberlo_http_requests_total counter"), std::string::npos);
}

TEST_F(TelemetryTest, AccessLogLeavesSecretsOut) {
  struct Case {
    std::string name, target;
    Headers headers;
    std::string secret, route, user;
  };
  const std::string enc = "enc:" + std::string("68756e74657232"); // "hunter2"
  const std::vector<Case> cases = {
      {"plain password", "/rest/ping?u=root&p=root-pass&f=json", {}, "root-pass", "/rest/ping", ""},
      {"encoded password", "/rest/ping?u=root&p=" + enc, {}, "68756e74657232", "/rest/ping", ""},
      {"token and salt",
       "/rest/ping?u=root&t=0123456789abcdef0123456789abcdef&s=NaClSalt",
       {},
       "NaClSalt",
       "/rest/ping",
       ""},
      {"API key", "/rest/ping?f=json&apiKey=" + admin_, {}, admin_, "/rest/ping", "root"},
      {"an escaped key", "/rest/ping?%61piKey=" + admin_, {}, admin_, "/rest/ping", "root"},
      {"semicolons between pairs",
       "/rest/ping?u=root;p=SemiSecret&f=json",
       {},
       "SemiSecret",
       "/rest/ping",
       ""},
      {"token parameter", "/api/me?token=SeSsIoNtOkEn", {}, "SeSsIoNtOkEn", "/api/me", ""},
      {"new password in the query",
       "/rest/changePassword?username=root&password=NewPass99",
       {},
       "NewPass99",
       "/rest/changePassword",
       ""},
      {"bearer header",
       "/api/me",
       {{"Authorization", "Bearer BeArErToKeN"}},
       "BeArErToKeN",
       "/api/me",
       ""},
      {"cookie",
       "/api/me",
       {{"Cookie", "tamberlo_session=CoOkIeToKeN"}},
       "CoOkIeToKeN",
       "/api/me",
       ""},
      {"API token header",
       "/api/admin/users",
       {{"X-API-Token", admin_}},
       admin_,
       "/api/admin/users",
       "root"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    get(c.target, c.headers);
    const auto records = accessRecords(i + 1);
    ASSERT_EQ(records.size(), i + 1);
    const auto &record = records.back();
    EXPECT_EQ(record["method"], "GET");
    EXPECT_EQ(record["route"], c.route);
    EXPECT_EQ(record["client"], "127.0.0.1");
    EXPECT_EQ(record["user"], c.user);
    EXPECT_TRUE(record["status"].is_number());
    EXPECT_TRUE(record["bytes"].is_number());
    EXPECT_TRUE(record["duration_ms"].is_number());
    EXPECT_EQ(allLines().find(c.secret), std::string::npos) << allLines();
  }
  // What is not a secret stays readable.
  EXPECT_EQ(accessRecords(1)[0]["query"], "u=root&p=xxxxx&f=json");
}

// A port that takes connections and never says a word: a database that hangs.
class SilentListener {
public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : accepted_)
      ::close(fd);
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  // Connections made to it so far (kept open, still silent).
  std::size_t connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
      accepted_.push_back(fd);
    return accepted_.size();
  }

private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> accepted_;
};

nlohmann::json readiness(const db::PoolPtr &pool, int &status) {
  http::Request req;
  req.method = "GET";
  req.path = "/readyz";
  const auto res = readinessHandler(pool, logging::Discard())(req);
  status = res.status;
  return nlohmann::json::parse(res.body);
}

db::PoolPtr poolAt(const std::string &url) {
  auto pool = db::Pool::Create({}, url);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? *pool : nullptr;
}

// Probes that come together while the database hangs share one check,
// and none waits past the limit.
TEST(ReadinessProbe, ProbesShareOneCheckAndAnswerInTime) {
  SilentListener silent;
  auto pool = db::Pool::Create(
      {}, "postgres://tamberlo@127.0.0.1:" + std::to_string(silent.port()) + "/x?sslmode=disable");
  ASSERT_TRUE(pool);
  ReadinessProbe probe(*pool, logging::Discard(), 500ms);
  std::vector<std::thread> probes;
  std::atomic<int> timedOut{0};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i)
    probes.emplace_back([&] {
      if (auto st = probe.check(); !st && st.error().is(ErrorKind::Timeout))
        ++timedOut;
    });
  for (auto &t : probes)
    t.join();
  EXPECT_EQ(timedOut, 8);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(silent.connections(), 1u);
}

TEST_F(TelemetryTest, ReadinessFollowsTheDatabase) {
  int status = 0;
  auto ready = readiness(poolPtr(), status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["schema_version"], db::LatestMigrationVersion());
  EXPECT_EQ(get("/readyz").status, 200);

  // The database stops answering: refused at once, or silent past the limit.
  const unsigned short closed = harness::freePort();
  auto refused = readiness(
      poolAt("postgres://tamberlo@127.0.0.1:" + std::to_string(closed) + "/x?sslmode=disable"),
      status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(refused,
            (nlohmann::json{{"status", "unavailable"}, {"reason", "database unavailable"}}));

  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  auto hung = readiness(poolAt("postgres://tamberlo@127.0.0.1:" + std::to_string(silent.port()) +
                               "/x?sslmode=disable"),
                        status);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 503);
  EXPECT_EQ(hung["reason"], "database did not answer within 1000 ms");
  EXPECT_LT(took, 5s); // bounded by the check's own limit, not the pool's
  EXPECT_EQ(get("/healthz").status, 200);

  // The schema is not the one this build needs.
  const auto latest = std::to_string(db::LatestMigrationVersion());
  ASSERT_TRUE(pool().Exec({}, "UPDATE schema_migrations SET version = version - 1"));
  EXPECT_EQ(readiness(poolPtr(), status)["reason"],
            "schema at version " + std::to_string(db::LatestMigrationVersion() - 1) +
                ", this build needs " + latest);
  ASSERT_TRUE(
      pool().Exec({}, "UPDATE schema_migrations SET version = " + latest + ", dirty = true"));
  EXPECT_EQ(readiness(poolPtr(), status)["reason"],
            "schema migration " + latest + " failed halfway");
  EXPECT_EQ(status, 503);

  auto empty = testdb::TestDB::CreateEmpty();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(readiness(poolAt((*empty)->url()), status)["reason"], "schema not migrated");
}

} // namespace
} // namespace tamberlo::app
