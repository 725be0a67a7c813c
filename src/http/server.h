// The HTTP/1.1 server: Beast on Asio coroutines for the I/O, a worker pool
// for the handlers, so a slow database call or a scan never stalls other
// connections. The answer to a HEAD request is the header its handler's
// answer would have as a GET: Content-Length, Content-Type and the rest as
// they are, no body (a file is not read, a stream's producer is let go).
#pragma once

#include "common/error.h"
#include "http/http.h"
#include "http/proxies.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tamberlo::http {

struct ServerOptions {
  std::string address = ":4533"; // host:port; empty host listens everywhere
  std::chrono::milliseconds headerTimeout{10'000};
  std::size_t headerLimit = 1 << 20;
  // No endpoint takes more than 64 KiB; a small limit bounds what slow or
  // hostile clients can make the server buffer.
  std::size_t bodyLimit = 1 << 20;
  unsigned ioThreads = 0; // 0: one per core
  unsigned workerThreads = 16;
  // Requests for which this answers true are handled on the I/O thread.
  std::function<bool(const Request &)> runInline;
  // Peers whose X-Forwarded-For names the client (Request::forwardedFor).
  TrustedProxies trustedProxies;
  // Told of every request once its answer is written or given up, on the
  // I/O thread: it must not block.
  std::function<void(const Request &, const Exchange &)> onComplete;
};

class Server {
public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds the address. Errors carry the system's message ("listen tcp
  // :4533: bind: Address already in use").
  Status listen();
  // The port actually bound (useful with port 0).
  unsigned short port() const;
  // Serves until shutdown; returns an error only when serving fails.
  Status serve();
  // Stops accepting, closes idle connections and waits for requests in
  // progress, at most until the deadline; then fails with a time-out.
  Status shutdown(std::chrono::steady_clock::time_point deadline);
  // Connections open now.
  int connections() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tamberlo::http
