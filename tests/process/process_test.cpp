// Runs the real binary: start-up records, signals, exit statuses and the
// failure line on standard error.
#include "harness/harness.h"
#include "support/seed.h"
#include "support/testdb.h"

#include "common/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tamberlo {
namespace {

using harness::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using harness::lines;

class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto tdb = testdb::TestDB::CreateEmpty();
    ASSERT_TRUE(tdb) << tdb.error().message();
    db_ = std::move(*tdb);
    dir_ = fs::temp_directory_path() /
           ("tamberlo-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {
        {"VOLUTRA_DATABASE_URL", db_->url()},
        {"VOLUTRA_SERVER_ADDRESS", address()},
        {"VOLUTRA_AUTH_SECRET_KEY_FILE", (dir_ / "secret.key").string()},
        {"VOLUTRA_CONFIG", ""},
        {"VOLUTRA_AUTH_ADMIN_USERNAME", ""},
    };
    for (auto &[k, v] : extra)
      e[k] = v;
    return e;
  }
  // Port 0: the system picks a free port and the "bound" record names it.
  std::string address() const { return "127.0.0.1:0"; }

  std::unique_ptr<Process> start(std::vector<std::string> args = {},
                                 std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), TAMBERLO_BINARY_PATH);
    return std::make_unique<Process>(args, env(std::move(extra)));
  }

  std::unique_ptr<testdb::TestDB> db_;
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(ProcessTest, StartsServesAndStopsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = start();
    auto port = harness::boundPort(*p, 20s);
    ASSERT_TRUE(port) << p->out() << p->err();
    auto health = harness::request(*port, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(health->header("content-type"), "application/json");

    p->signal(sig);
    EXPECT_EQ(p->wait(15s), 0) << p->err();
    auto out = lines(p->out());
    std::vector<std::string> messages;
    int accessRecords = 0;
    for (auto &l : out) {
      auto at = l.find("msg=");
      auto end = l[at + 4] == '"' ? l.find('"', at + 5) + 1 : l.find(' ', at);
      auto msg = l.substr(at + 4, end - at - 4);
      // The access record of the health check comes once its answer is out,
      // which may be after the signal's record.
      if (msg == "request") {
        ++accessRecords;
        EXPECT_NE(l.find(" method=GET route=/healthz path=/healthz"), std::string::npos) << l;
        continue;
      }
      messages.push_back(msg);
    }
    EXPECT_EQ(accessRecords, 1) << p->out();
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "\"tamberlo starting\"", "\"migrations applied\"", "listening", "bound",
                            "\"shutdown signal received\"", "\"tamberlo stopped\""}))
        << p->out();
    EXPECT_NE(out[0].find(" address=" + address() + " log_level=info log_format=text"),
              std::string::npos)
        << out[0];
    EXPECT_NE(out[1].find("version=22 dirty=false"), std::string::npos) << out[1];
    EXPECT_EQ(p->err(), "");
    // A fresh database and folder for the next signal.
    TearDown();
    db_.reset();
    SetUp();
  }
}

TEST_F(ProcessTest, JsonRecordsPutTimeLevelMsgFirst) {
  auto p = start({}, {{"VOLUTRA_LOG_FORMAT", "JSON"}, {"VOLUTRA_LOG_LEVEL", " Warning "}});
  // At warn nothing of a normal start is written; use info to see the records.
  p->signal(SIGTERM);
  p->wait(15s);
  auto q = start({}, {{"VOLUTRA_LOG_FORMAT", "JSON"}});
  ASSERT_TRUE(q->waitForOutput("\"listening\"", 20s)) << q->out() << q->err();
  q->signal(SIGTERM);
  EXPECT_EQ(q->wait(15s), 0);
  auto out = lines(q->out());
  ASSERT_GE(out.size(), 3u);
  auto first = nlohmann::ordered_json::parse(out[0]);
  std::vector<std::string> keys;
  for (auto &[k, v] : first.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "address", "log_level",
                                            "log_format"}));
  EXPECT_EQ(first["log_format"], "json");
  auto migrations = nlohmann::json::parse(out[1]);
  EXPECT_EQ(migrations["msg"], "migrations applied");
  EXPECT_EQ(migrations["version"], 22);
  EXPECT_EQ(migrations["dirty"], false);
}

// Two instances on one database, as behind a load balancer: what one hears
// playing, the other shows.
TEST_F(ProcessTest, InstancesShareNowPlaying) {
  auto shared = testdb::TestDB::Create();
  ASSERT_TRUE(shared) << shared.error().message();
  auto &db = (*shared)->pool();
  const auto artist = testdb::seedArtist(db, {.Name = "Band", .SortName = "Band"});
  const auto album =
      testdb::seedAlbum(db, {.Title = "Album", .SortTitle = "Album", .ArtistID = artist.ID});
  const auto track = testdb::seedTrack(db, {.Title = "Song",
                                            .AlbumID = album.ID,
                                            .ArtistID = artist.ID,
                                            .DurationMs = 1000,
                                            .FilePath = "/m/song.mp3",
                                            .FileFormat = "mp3"});
  ASSERT_TRUE(db.Exec({},
                      "INSERT INTO users (username, password_hash, api_token) "
                      "VALUES ('ann', 'x', $1)",
                      {crypto::sha256Hex(std::string_view("ann-key"))}));

  const std::map<std::string, std::string> onShared = {{"VOLUTRA_DATABASE_URL", (*shared)->url()}};
  auto first = start({}, onShared);
  auto firstPort = harness::boundPort(*first, 20s);
  ASSERT_TRUE(firstPort) << first->out() << first->err();
  auto second = start({}, onShared);
  auto secondPort = harness::boundPort(*second, 20s);
  ASSERT_TRUE(secondPort) << second->out() << second->err();

  const std::string auth = "apiKey=ann-key&v=1.16.1&f=json&c=";
  auto played = harness::request(*firstPort, "GET",
                                 "/rest/scrobble?" + auth +
                                     "phone&submission=false&id=" + track.ID.toString());
  ASSERT_TRUE(played);
  ASSERT_EQ(played->status, 200) << played->body;
  auto shown = harness::request(*secondPort, "GET", "/rest/getNowPlaying?" + auth + "desk");
  ASSERT_TRUE(shown);
  const auto body = nlohmann::json::parse(shown->body)["subsonic-response"];
  ASSERT_EQ(body["status"], "ok") << shown->body;
  const auto &entries = body["nowPlaying"]["entry"];
  ASSERT_EQ(entries.size(), 1u) << shown->body;
  EXPECT_EQ(entries[0]["id"], track.ID.toString());
  EXPECT_EQ(entries[0]["username"], "ann");
  EXPECT_EQ(entries[0]["playerName"], "phone");

  for (auto *p : {first.get(), second.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(15s), 0) << p->err();
  }
}

TEST_F(ProcessTest, FailuresEndWithOneLineAndStatusOne) {
  fs::create_directories(dir_ / "config-dir");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantPrefix;
  };
  std::string dirPath = (dir_ / "config-dir").string();
  std::vector<Case> cases = {
      {"unreadable config",
       {"-config", dirPath},
       {},
       "tamberlo: load config: read config \"" + dirPath + "\": read " + dirPath +
           ": is a directory\n"},
      {"bad log level",
       {},
       {{"VOLUTRA_LOG_LEVEL", "loud"}},
       "tamberlo: init logger: unknown log level \"loud\"\n"},
      {"bad log format",
       {},
       {{"VOLUTRA_LOG_FORMAT", " json"}},
       "tamberlo: init logger: unknown log format \" json\" (want text|json)\n"},
      {"empty database URL",
       {},
       {{"VOLUTRA_DATABASE_URL", ""}},
       "tamberlo: migrate: db: database URL is empty\n"},
      {"unreachable database",
       {},
       {{"VOLUTRA_DATABASE_URL", "postgres://nobody@127.0.0.1:1/x"}},
       "tamberlo: migrate: db: migrate init: "},
      {"over-long admin password",
       {},
       {{"VOLUTRA_AUTH_ADMIN_USERNAME", "admin"},
        {"VOLUTRA_AUTH_ADMIN_PASSWORD", std::string(73, 'p')}},
       "tamberlo: bootstrap admin: auth: hash password: "},
      {"trusted proxy that is no address",
       {},
       {{"VOLUTRA_SERVER_TRUSTED_PROXIES", "10.0.0.0/8 proxy.lan"}},
       "tamberlo: server.trusted_proxies: trusted proxy proxy.lan: not an address or range\n"},
  };
  for (const auto &c : cases) {
    auto p = start(c.args, c.env);
    EXPECT_EQ(p->wait(20s), 1) << c.name;
    EXPECT_TRUE(p->err().starts_with(c.wantPrefix)) << c.name << ": " << p->err();
    EXPECT_EQ(lines(p->err()).size(), 1u) << c.name << ": " << p->err();
  }
}

// What an operator points a scraper and an orchestrator at: the metrics
// listener of its own answers without credentials, the main one only to an
// administrator's token, and /readyz tells the database is there.
TEST_F(ProcessTest, MetricsListenerAndReadiness) {
  auto p = start({}, {{"VOLUTRA_METRICS_ADDRESS", "127.0.0.1:0"}});
  auto port = harness::boundPort(*p, 20s);
  ASSERT_TRUE(port) << p->out() << p->err();
  ASSERT_TRUE(p->waitForOutput("\"metrics listening\"", 5s)) << p->out();
  const std::string out = p->out();
  const auto at = out.find("msg=\"metrics listening\" address=127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const auto metricsPort = static_cast<unsigned short>(std::stoi(
      out.substr(at + std::string("msg=\"metrics listening\" address=127.0.0.1:").size())));

  auto guarded = harness::request(*port, "GET", "/metrics");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401);
  auto ready = harness::request(*port, "GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // A request is counted once its answer is out: look again for a moment.
  const std::string counted =
      "\ntamberlo_http_requests_total{route=\"/readyz\",method=\"GET\",status=\"2xx\"} 1\n";
  std::optional<harness::HttpReply> open;
  for (int i = 0; i < 50; ++i) {
    open = harness::request(metricsPort, "GET", "/metrics");
    ASSERT_TRUE(open);
    if (open->body.find(counted) != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(open->status, 200);
  EXPECT_NE(open->body.find(counted), std::string::npos) << open->body;
  EXPECT_NE(open->body.find("\nprocess_resident_memory_bytes "), std::string::npos);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(15s), 0) << p->err();
}

TEST_F(ProcessTest, AddressInUseIsAServeError) {
  harness::Process holder({TAMBERLO_BINARY_PATH}, env());
  auto port = harness::boundPort(holder, 20s);
  ASSERT_TRUE(port) << holder.out() << holder.err();
  const std::string taken = "127.0.0.1:" + std::to_string(*port);
  auto p = start({}, {{"VOLUTRA_SERVER_ADDRESS", taken}});
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_NE(p->out().find("msg=listening"), std::string::npos);
  EXPECT_EQ(p->err(), "tamberlo: server: listen tcp " + taken + ": bind: address already in use\n");
  EXPECT_EQ(p->out().find("tamberlo stopped"), std::string::npos);
}

TEST_F(ProcessTest, RequestStillRunningAtTheLimitFailsTheShutdown) {
  auto p = start();
  auto port = harness::boundPort(*p, 20s);
  ASSERT_TRUE(port) << p->out() << p->err();
  // A request whose body never finishes stays in progress.
  harness::Client slow(*port, 30s);
  ASSERT_TRUE(slow.send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  std::this_thread::sleep_for(300ms);
  auto began = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  std::this_thread::sleep_for(500ms);
  p->signal(SIGTERM); // a second signal changes nothing
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
  EXPECT_EQ(p->err(), "tamberlo: shutdown: context deadline exceeded\n");
  EXPECT_NE(p->out().find("shutdown signal received"), std::string::npos);
}

TEST_F(ProcessTest, CommandLine) {
  fs::path config = dir_ / "c.yaml";
  {
    std::ofstream f(config);
    f << "server:\n  address: 127.0.0.1:99999\n";
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string errContains;
  };
  std::vector<Case> cases = {
      {"help", {"-h"}, {}, 0, "-config string\n    \tpath to YAML config file"},
      {"long help", {"--help"}, {}, 0, "path to YAML config file"},
      {"help shows a non-empty default",
       {"-help"},
       {{"VOLUTRA_CONFIG", "/etc/t.yaml"}},
       0,
       "(default \"/etc/t.yaml\")"},
      {"unknown option", {"-verbose"}, {}, 2, "flag provided but not defined: -verbose"},
      {"missing value", {"-config"}, {}, 2, "flag needs an argument: -config"},
      {"help names the commands", {"-h"}, {}, 0, "\n  user reset-password NAME "},
      {"a stray word is a command", {"stray", "-unknown"}, {}, 2, "unknown command \"stray\""},
  };
  for (const auto &c : cases) {
    auto p = start(c.args, c.env);
    EXPECT_EQ(p->wait(10s), c.status) << c.name;
    EXPECT_NE(p->err().find(c.errContains), std::string::npos) << c.name << ": " << p->err();
  }

  // The file's address (an invalid port) makes the start fail at listen: proof that the
  // file was read. The option wins over VOLUTRA_CONFIG, in every spelling;
  // "--" with nothing after it still serves.
  std::vector<std::vector<std::string>> spellings = {{"-config", config.string()},
                                                     {"--config", config.string()},
                                                     {"-config=" + config.string()},
                                                     {"--config=" + config.string(), "--"}};
  for (const auto &args : spellings) {
    auto p = start(args, {{"VOLUTRA_CONFIG", "/nonexistent.yaml"},
                          {"VOLUTRA_SERVER_ADDRESS", harness::kUnset}});
    p->wait(20s);
    EXPECT_NE(p->err().find("tamberlo: server: listen tcp 127.0.0.1:99999: "), std::string::npos)
        << args[0] << ": " << p->err();
  }
}

} // namespace
} // namespace tamberlo
