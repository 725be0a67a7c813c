// The process entry: reads the command line, builds every long-lived object
// in order, serves until SIGINT/SIGTERM or a fatal serve error, then shuts
// down gracefully; or hands an administration command to cli.
#include "accounts/accounts.h"
#include "app/app.h"
#include "cli/cli.h"
#include "config/config.h"
#include "db/db.h"
#include "http/cors.h"
#include "http/router.h"
#include "http/server.h"
#include "library/library.h"
#include "library/watch.h"
#include "logging/async_sink.h"
#include "logging/logging.h"
#include "media/covers.h"
#include "media/transcoder.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tamberlo;

constexpr auto kShutdownLimit = std::chrono::seconds(10);

void writeStderr(const std::string &text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0)
      return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// -config, parsed as Go's flag package would, then the administration
// command, if any.
struct CommandLine {
  std::string configPath;
  std::optional<int> exitStatus;    // set when the process must end now
  std::vector<std::string> command; // empty: serve
};

std::string usage(const std::string &defaultPath) {
  std::string text = "Usage of tamberlo:\n  -config string\n    \tpath to YAML config file";
  if (!defaultPath.empty())
    text += " (default " + logging::quote(defaultPath) + ")";
  return text + "\n" + std::string(cli::usage());
}

CommandLine parseCommandLine(int argc, char **argv) {
  const char *env = std::getenv("VOLUTRA_CONFIG");
  CommandLine cl{env ? env : "", std::nullopt};
  const std::string defaultPath = cl.configPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      cl.command.assign(argv + i, argv + argc); // the first non-option starts a command
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (arg == "--") {
      cl.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      writeStderr("bad flag syntax: " + arg + "\n" + usage(defaultPath));
      cl.exitStatus = 2;
      return cl;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      writeStderr(usage(defaultPath));
      cl.exitStatus = 0;
      return cl;
    }
    if (name != "config") {
      writeStderr("flag provided but not defined: -" + name + "\n" + usage(defaultPath));
      cl.exitStatus = 2;
      return cl;
    }
    if (!value) {
      if (i + 1 >= argc) {
        writeStderr("flag needs an argument: -config\n" + usage(defaultPath));
        cl.exitStatus = 2;
        return cl;
      }
      value = argv[++i];
    }
    cl.configPath = *value;
  }
  return cl;
}

// SIGINT and SIGTERM are blocked in every thread and collected by one
// waiter; later signals stay captured until the handling is released.
class SignalContext {
public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2); // private wake-up for the release
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0)
          continue;
        if (sig == SIGUSR2) {
          if (released_)
            return;
          continue;
        }
        source_.request_stop();
      }
    });
  }
  ~SignalContext() {
    released_ = true;
    pthread_kill(waiter_.native_handle(), SIGUSR2);
    waiter_.join();
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  }
  std::stop_token token() const { return source_.get_token(); }

private:
  sigset_t set_;
  std::stop_source source_;
  std::atomic<bool> released_{false};
  std::thread waiter_;
};

// True when the port of host:port is 0.
bool asksForAnyPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  const std::string_view port = address.substr(colon + 1);
  return !port.empty() && port.find_first_not_of('0') == std::string_view::npos;
}

// host:port with the port replaced.
std::string withPort(std::string_view address, unsigned short port) {
  return std::string(address.substr(0, address.rfind(':') + 1)) + std::to_string(port);
}

// GET /metrics without credentials on an address of its own, for a
// Prometheus that scrapes from a trusted network; one thread of each kind is
// plenty for a scrape every few seconds.
class MetricsListener {
public:
  MetricsListener(std::string address, std::shared_ptr<app::Telemetry> telemetry)
      : address_(std::move(address)) {
    router_.get("/metrics", app::metricsHandler(std::move(telemetry), nullptr));
    http::ServerOptions options;
    options.address = address_;
    options.ioThreads = 1;
    options.workerThreads = 1;
    server_.emplace(options, [this](http::Request &req) { return router_.serve(req); });
  }
  ~MetricsListener() {
    if (thread_.joinable()) {
      (void)server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      thread_.join();
    }
  }
  Status start(const logging::Logger &log) {
    if (auto st = server_->listen(); !st)
      return st;
    log.info(
        "metrics listening",
        {{"address", asksForAnyPort(address_) ? withPort(address_, server_->port()) : address_}});
    thread_ = std::thread([this] { (void)server_->serve(); });
    return {};
  }

private:
  std::string address_;
  http::Router router_;
  std::optional<http::Server> server_;
  std::thread thread_;
};

// The serve task's result: room for exactly one error, then closed.
struct ServeQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::optional<Error> error;
};

// The transcoders' settings; an unknown default format stops the start.
Result<media::TranscoderSettings> transcoderSettings(const config::TranscodingConfig &cfg) {
  auto codec = media::codecNamed(cfg.DefaultFormat);
  if (!codec)
    return fail("transcoding.default_format: unsupported format " +
                    logging::quote(cfg.DefaultFormat),
                ErrorKind::Invalid);
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return media::TranscoderSettings{.defaultCodec = *codec,
                                   .maxConcurrent =
                                       cfg.MaxConcurrent > 0 ? cfg.MaxConcurrent : 2 * cores};
}

// The cache of made images, or none when its folder cannot be used: covers
// are then made for each answer, which is slower but still right.
std::shared_ptr<media::ImageCache> openImageCache(const config::CacheConfig &cfg,
                                                  const logging::LoggerPtr &log) {
  auto dir = config::cacheDir(cfg);
  if (!dir) {
    log->warn("image cache off", {{"err", dir.error()}});
    return nullptr;
  }
  auto cache = media::ImageCache::open(*dir, cfg.MaxBytes, {.log = log});
  if (!cache) {
    log->warn("image cache off", {{"err", cache.error()}});
    return nullptr;
  }
  return std::move(*cache);
}

// The web player's files: the configured folder, else the one this build
// made; without them "/" answers 404 as before.
std::shared_ptr<const web::Assets> openWebPlayer(const config::WebConfig &cfg,
                                                 const logging::Logger &log) {
  const std::string dir = cfg.Dir.empty() ? std::string(TAMBERLO_DEFAULT_WEB_DIR) : cfg.Dir;
  auto assets = web::Assets::open(dir);
  if (!assets) {
    log.warn("web player off", {{"err", assets.error()}});
    return nullptr;
  }
  return std::move(*assets);
}

// Whole transcodes are kept in their own folder of the cache, under their
// own cap; without it each transcode is made for its one request.
std::shared_ptr<media::FileCache> openTranscodeCache(const config::Config &cfg,
                                                     const logging::LoggerPtr &log) {
  auto dir = config::cacheDir(cfg.Cache);
  if (!dir) {
    log->warn("transcode cache off", {{"err", dir.error()}});
    return nullptr;
  }
  auto cache = media::FileCache::open(std::filesystem::path(*dir) / "transcodes",
                                      cfg.Transcoding.CacheMaxBytes, media::transcodeTypes(),
                                      "transcode cache", {.log = log});
  if (!cache) {
    log->warn("transcode cache off", {{"err", cache.error()}});
    return nullptr;
  }
  return std::move(*cache);
}

Status run(int argc, char **argv, int &exitStatus) {
  auto cl = parseCommandLine(argc, argv);
  if (cl.exitStatus) {
    exitStatus = *cl.exitStatus;
    return {};
  }
  if (!cl.command.empty()) {
    SignalContext signals;
    exitStatus = cli::run(signals.token(), cl.configPath, cl.command,
                          {logging::fdSink(STDOUT_FILENO), logging::fdSink(STDERR_FILENO)});
    return {};
  }

  auto cfg = config::Load(cl.configPath);
  if (!cfg)
    return fail(cfg.error().wrap("load config"));

  auto logger = logging::New(logging::fdSink(STDOUT_FILENO), cfg->Log.Level, cfg->Log.Format);
  if (!logger)
    return fail(logger.error().wrap("init logger"));
  const auto &log = *logger;
  log->info("tamberlo starting", {{"address", cfg->Server.Address},
                                  {"log_level", cfg->Log.Level},
                                  {"log_format", cfg->Log.Format}});

  SignalContext signals;

  if (auto st = db::Migrate(cfg->Database.URL, log); !st)
    return fail(st.error().wrap("migrate"));

  auto pool = db::Open(signals.token(), cfg->Database.URL);
  if (!pool)
    return fail(pool.error().wrap("open db"));
  // Closed on every way out, after the server and before the signal handling.
  struct ClosePool {
    db::PoolPtr pool;
    ~ClosePool() { pool->Close(); }
  } closePool{*pool};

  // Users made before names had their folded key get it before any name is
  // looked up; names that now fold alike stop the start.
  if (auto st = accounts::foldStoredNames(signals.token(), **pool, log); !st)
    return fail(st.error().wrap("fold user names"));

  auto keyFile = config::secretKeyFile(cfg->Auth);
  if (!keyFile)
    return fail(keyFile.error());
  auto secrets = accounts::LoadSecrets(*keyFile);
  if (!secrets)
    return fail(secrets.error());
  auto transcoding = transcoderSettings(cfg->Transcoding);
  if (!transcoding)
    return fail(transcoding.error());

  const auto &boot = cfg->Auth.AdminBootstrap;
  if (auto st =
          accounts::Bootstrap(signals.token(), **pool, *secrets, boot.Username, boot.Password, log);
      !st)
    return fail(st.error().wrap("bootstrap admin"));

  // Every scan, whoever starts it, goes through the one set of scan jobs. A
  // background scan stops at the signal, or on any way out of run (the jobs
  // stop and wait for it when they go).
  auto scans =
      std::make_shared<library::ScanJobs>(library::New(*pool, log, cfg->Library.ScanPaths));
  std::stop_callback scansOnSignal(signals.token(), [scans] { scans->requestStop(); });
  if (cfg->Library.ScanOnStartup && !cfg->Library.ScanPaths.empty())
    scans->start([log](const library::ScanOutcome &outcome) {
      if (outcome.error)
        log->error("startup scan failed", {{"err", *outcome.error}});
    });

  // The scans the library starts by itself, after the start-up scan is
  // decided (theirs wait for it). Declared after the pool, so they stop,
  // cancelling a scan of theirs, before it closes.
  std::unique_ptr<library::Watcher> watcher;
  if (cfg->Library.Watch && !cfg->Library.ScanPaths.empty()) {
    if (auto started = library::Watcher::Start(scans, cfg->Library.ScanPaths, log))
      watcher = std::move(*started);
    else
      log->error("library watch not started", {{"err", started.error()}});
  }
  std::optional<library::PeriodicScans> periodic;
  if (cfg->Library.ScanInterval > std::chrono::nanoseconds::zero() &&
      !cfg->Library.ScanPaths.empty())
    periodic.emplace(scans, cfg->Library.ScanInterval, log);
  std::stop_callback automaticOnSignal(signals.token(), [&] {
    if (watcher)
      watcher->requestStop();
    if (periodic)
      periodic->requestStop();
  });

  auto proxies = http::TrustedProxies::parse(cfg->Server.TrustedProxies);
  if (!proxies)
    return fail(proxies.error().wrap("server.trusted_proxies"));
  auto corsOrigins = http::CorsOrigins::parse(cfg->Server.CorsOrigins);
  if (!corsOrigins)
    return fail(corsOrigins.error().wrap("server.cors_origins"));
  // Access records are written by a thread of their own: they come from the
  // I/O threads, which must never wait for a slow log output.
  std::shared_ptr<logging::AsyncSink> accessSink;
  logging::LoggerPtr accessLog;
  if (cfg->Log.Access) {
    accessSink = std::make_shared<logging::AsyncSink>(logging::fdSink(STDOUT_FILENO), 8 << 20);
    auto made = logging::New(accessSink->sink(), cfg->Log.Level, cfg->Log.Format);
    if (!made)
      return fail(made.error().wrap("init logger"));
    accessLog = std::move(*made);
  }
  auto telemetry = std::make_shared<app::Telemetry>(accessLog, accessSink);
  auto transcoder =
      std::make_shared<media::Transcoder>(*transcoding, openTranscodeCache(*cfg, log), log);
  auto images = openImageCache(cfg->Cache, log);

  app::App srv{.Logger = log,
               .Pool = *pool,
               .Scanner = api::scanTriggerFor(scans),
               .Scans = scans,
               .Secrets = *secrets,
               .SubsonicCfg = {.AllowPlaintextPassword = cfg->Subsonic.AllowPlaintextPassword},
               .Covers = std::make_shared<media::Covers>(images, cfg->Library.ScanPaths),
               .Transcoder = transcoder,
               .Roots = std::make_shared<library::Roots>(cfg->Library.ScanPaths),
               .Web = openWebPlayer(cfg->Web, *log),
               .Metrics = telemetry,
               .CorsOrigins = *corsOrigins};
  auto router = srv.Router();
  http::Router *root = router.get();

  http::ServerOptions options;
  options.address = cfg->Server.Address;
  options.runInline = [root](const http::Request &req) { return root->runsInline(req); };
  options.trustedProxies = *proxies;
  // A request that could not be read has no route to be named by.
  options.onComplete = [root, telemetry](const http::Request &req, const http::Exchange &done) {
    telemetry->record(req, req.method.empty() ? std::string() : root->patternOf(req), done);
  };
  http::Server httpServer(options, [root](http::Request &req) { return root->serve(req); });
  telemetry->collectFrom({.pool = *pool,
                          .scans = scans,
                          .transcoder = transcoder,
                          .images = images,
                          .connections = [&httpServer] { return httpServer.connections(); }});

  // Declared after the main server, so it stops first: its scrapes read it.
  std::optional<MetricsListener> metricsListener;
  if (!cfg->Metrics.Address.empty()) {
    metricsListener.emplace(cfg->Metrics.Address, telemetry);
    if (auto st = metricsListener->start(*log); !st)
      return fail(st.error().wrap("metrics"));
  }

  ServeQueue queue;
  std::thread serveTask([&] {
    log->info("listening", {{"address", cfg->Server.Address}});
    Status st = httpServer.listen();
    // With port 0 the system picks the port; say which, so whoever started
    // the process (the tests) can reach it.
    if (st && asksForAnyPort(cfg->Server.Address))
      log->info("bound", {{"address", withPort(cfg->Server.Address, httpServer.port())}});
    if (st)
      st = httpServer.serve();
    std::lock_guard lock(queue.mu);
    if (!st)
      queue.error = st.error();
    queue.closed = true;
    queue.cv.notify_all();
  });

  // Wake the waiting main task when the signal arrives.
  std::stop_callback onSignal(signals.token(), [&] {
    std::lock_guard lock(queue.mu);
    queue.cv.notify_all();
  });

  std::optional<Error> serveError;
  {
    std::unique_lock lock(queue.mu);
    queue.cv.wait(lock, [&] { return queue.closed || signals.token().stop_requested(); });
    if (queue.error)
      serveError = queue.error;
  }
  if (serveError) {
    serveTask.join();
    return fail(serveError->wrap("server"));
  }
  if (signals.token().stop_requested())
    log->info("shutdown signal received");

  auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  Status down = httpServer.shutdown(deadline);
  serveTask.join();
  if (!down)
    return fail(down.error().wrap("shutdown"));
  log->info("tamberlo stopped");
  return {};
}

} // namespace

int main(int argc, char **argv) {
  int exitStatus = 0;
  Status st = run(argc, argv, exitStatus);
  if (!st) {
    writeStderr("tamberlo: " + st.error().message() + "\n");
    return 1;
  }
  return exitStatus;
}
