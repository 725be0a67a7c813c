#include "http/server.h"

#include "http/wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>

namespace tamberlo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// The Date header changes once a second; each I/O thread keeps its own copy.
const std::string &httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

std::string lowerMessage(const boost::system::error_code &ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z')
    m[0] = static_cast<char>(m[0] + 32);
  return m;
}

// One connection's state as the shutdown sees it.
struct Connection {
  tcp::socket *socket = nullptr;
  asio::any_io_executor executor;
  std::atomic<bool> idle{true};              // between requests, or reading a header
  std::shared_ptr<std::stop_source> request; // set while a handler runs; guarded by Impl::mu
};

// Runs fn on the worker pool and resumes the awaiting coroutine on its own
// executor with the result.
template <typename Token>
auto runOnWorkers(asio::thread_pool &pool, std::function<Response()> fn, Token &&token) {
  return asio::async_initiate<Token, void(Response)>(
      [&pool](auto handler, std::function<Response()> fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          fn = std::move(fn)]() mutable {
          Response r;
          try {
            r = fn();
          } catch (...) {
            // The recovery middleware normally catches this; this is the
            // last line for handlers mounted without it.
            r = Response::empty(500);
          }
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            handler(std::move(r));
          });
        });
      },
      token, std::move(fn));
}

} // namespace

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  asio::thread_pool workers;
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;
  std::condition_variable drained;
  std::list<std::shared_ptr<Connection>> connections;

  // Declared last so it goes first: destroying it destroys suspended
  // connection coroutines, which still report to the members above.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;

  Impl(ServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), workers(options.workerThreads) {}

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  awaitable<bool> writeResponse(beast::tcp_stream &stream, Response &res, unsigned version,
                                bool keepAlive, bool headRequest);
  awaitable<bool> writeFileBody(tcp::socket &socket, Response &res);
  void forget(const std::shared_ptr<Connection> &conn);
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  // sendfile has no MSG_NOSIGNAL: without this a client leaving mid-body
  // would end the process with SIGPIPE instead of an EPIPE to handle.
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  impl_->ioc.stop();
  impl_->workers.join();
  impl_->acceptor.reset();
}

Status Server::listen() {
  // An empty address means the standard HTTP port on every interface.
  const std::string address = impl_->options.address.empty() ? ":http" : impl_->options.address;
  auto fail = [&](std::string_view op, const boost::system::error_code &ec) {
    return tamberlo::fail("listen tcp " + address + ": " + std::string(op) + ": " +
                          lowerMessage(ec));
  };
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return tamberlo::fail("listen tcp " + address + ": address " + address +
                          ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  char *end = nullptr;
  unsigned long portNumber = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0') {
    const servent *service = ::getservbyname(port.c_str(), "tcp");
    if (!service)
      return tamberlo::fail("listen tcp " + address + ": lookup tcp/" + port + ": unknown port");
    portNumber = ntohs(static_cast<std::uint16_t>(service->s_port));
  }
  if (portNumber > 65535)
    return tamberlo::fail("listen tcp " + address + ": address " + port + ": invalid port");

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(portNumber), ec);
    if (ec || results.empty())
      return fail("lookup " + host, ec);
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(impl_->ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: listen on every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec)
    return fail("socket", ec);
  if (endpoint.protocol() == tcp::v6() && host.empty())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec)
    return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("listen", ec);
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

unsigned short Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

Status Server::serve() {
  if (!impl_->acceptor)
    if (auto st = listen(); !st)
      return st;
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), [](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception &e) {
        std::fprintf(stderr, "http: accept loop failed: %s\n", e.what());
      }
    }
  });
  std::vector<std::thread> extra;
  unsigned threads = impl_->options.ioThreads;
  if (threads == 0)
    threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i)
    extra.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto &t : extra)
    t.join();
  return {};
}

Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->shuttingDown = true;
  // Stop accepting and close idle connections, on the I/O threads.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    if (impl->acceptor)
      impl->acceptor->close(ec);
    std::lock_guard lock(impl->mu);
    for (auto &conn : impl->connections)
      if (conn->idle)
        asio::post(conn->executor, [conn] {
          // Checked again on the connection's strand: a request whose
          // header completed meanwhile is served, not cut off.
          boost::system::error_code ignored;
          if (conn->idle && conn->socket)
            conn->socket->close(ignored);
        });
  });
  std::unique_lock lock(impl_->mu);
  bool done = impl_->drained.wait_until(lock, deadline, [&] { return impl_->connections.empty(); });
  if (!done) {
    // Give up on the requests still running: they are told to stop so the
    // workers can be joined.
    for (auto &conn : impl_->connections)
      if (conn->request)
        conn->request->request_stop();
    lock.unlock();
    impl_->ioc.stop();
    return tamberlo::fail("context deadline exceeded", ErrorKind::Timeout);
  }
  lock.unlock();
  impl_->ioc.stop();
  return {};
}

void Server::Impl::forget(const std::shared_ptr<Connection> &conn) {
  std::lock_guard lock(mu);
  connections.remove(conn);
  if (connections.empty())
    drained.notify_all();
}

awaitable<void> Server::Impl::acceptLoop() {
  while (acceptor && acceptor->is_open()) {
    boost::system::error_code ec;
    tcp::socket socket(asio::make_strand(ioc));
    co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || shuttingDown)
        co_return;
      // Out of descriptors and the like: back off briefly, keep serving.
      asio::steady_timer timer(ioc, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), [](std::exception_ptr ep) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception &e) {
          std::fprintf(stderr, "http: connection failed: %s\n", e.what());
        }
      }
    });
  }
}

namespace {

Response transportError(int status, std::string_view text) {
  Response r = Response::text(status, std::string(text));
  r.close = true;
  return r;
}

bool peerClosed(tcp::socket &socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  auto conn = std::make_shared<Connection>();
  conn->socket = &stream.socket();
  conn->executor = stream.get_executor();
  {
    std::lock_guard lock(mu);
    if (shuttingDown) {
      co_return;
    }
    connections.push_back(conn);
  }
  struct Forget {
    Impl *impl;
    std::shared_ptr<Connection> conn;
    ~Forget() {
      // Runs on the connection's strand, where the shutdown's close job
      // runs too: after this the job finds no socket to close.
      conn->socket = nullptr;
      impl->forget(conn);
    }
  } forgetOnExit{this, conn};

  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec)
      remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  beast::flat_buffer buffer;
  while (true) {
    boost::system::error_code ec;
    conn->idle = true;
    if (shuttingDown)
      co_return;
    // The header must arrive within the time-out, counted from the moment
    // the connection becomes ready for the next request.
    stream.expires_after(options.headerTimeout);
    if (buffer.size() == 0) {
      // Wait for the first byte through the stream so the time-out applies.
      auto n = co_await stream.async_read_some(buffer.prepare(4096),
                                               asio::redirect_error(use_awaitable, ec));
      if (ec)
        co_return;
      buffer.commit(n);
    }

    // Never throws on a long field (see wire::RequestParser).
    wire::RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    parser.body_limit(options.bodyLimit);
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
    // A watcher for the socket's own timer: async_wait above is not a Beast
    // operation, so the expiry is enforced here too.
    if (ec) {
      Response err;
      if (ec == bhttp::error::header_limit)
        err = transportError(431, "431 Request Header Fields Too Large");
      else if (ec == bhttp::error::body_limit)
        err = transportError(413, "413 Request Entity Too Large");
      else if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
               ec == asio::error::operation_aborted || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == bhttp::error::partial_message)
        co_return;
      else
        err = transportError(400, "400 Bad Request");
      stream.expires_after(std::chrono::seconds(5));
      co_await writeResponse(stream, err, 11, false, false);
      co_return;
    }
    // Busy only once the header is complete: a client still sending its
    // header counts as idle, so a shutdown closes it instead of waiting up
    // to the header time-out for it (a few trickling clients would
    // otherwise make every shutdown miss its deadline).
    conn->idle = false;
    stream.expires_never();

    auto &header = parser.get();
    unsigned version = header.version();
    if (auto expect = header[bhttp::field::expect];
        equalsIgnoreCase(expect, "100-continue") && version >= 11) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      co_await bhttp::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
      if (ec)
        co_return;
    }
    if (!parser.is_done()) {
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          Response err = transportError(413, "413 Request Entity Too Large");
          co_await writeResponse(stream, err, version, false, false);
        }
        co_return;
      }
    }

    auto msg = parser.release();
    bool keepAlive = msg.keep_alive() && !shuttingDown;
    bool headRequest = msg.method() == bhttp::verb::head;
    Request req = wire::toRequest(std::move(msg));
    req.remoteAddress = remote;

    Response res;
    if (!wire::splitTarget(req.target, req.path, req.rawQuery)) {
      res = transportError(400, "400 Bad Request");
    } else if (options.runInline && options.runInline(req)) {
      try {
        res = handler(req);
      } catch (...) {
        res = Response::empty(500);
      }
    } else {
      auto stop = std::make_shared<std::stop_source>();
      req.stop = stop->get_token();
      {
        std::lock_guard lock(mu);
        conn->request = stop;
      }
      // Watch for the client going away while the handler runs; a pipelined
      // request waiting in the socket ends the watch instead.
      auto watching = std::make_shared<bool>(true);
      if (buffer.size() == 0) {
        auto *sock = &stream.socket();
        sock->async_wait(tcp::socket::wait_read,
                         [sock, stop, watching](boost::system::error_code wec) {
                           if (*watching && !wec && peerClosed(*sock))
                             stop->request_stop();
                         });
      }
      auto handlerRef = &handler;
      res = co_await runOnWorkers(
          workers, [handlerRef, &req]() { return (*handlerRef)(req); }, use_awaitable);
      *watching = false;
      boost::system::error_code ignored;
      stream.socket().cancel(ignored);
      {
        std::lock_guard lock(mu);
        conn->request.reset();
      }
      if (stop->stop_requested() && peerClosed(stream.socket()))
        co_return;
    }
    if (res.abort)
      co_return;
    bool keep = keepAlive && !res.close && !shuttingDown;
    bool ok = co_await writeResponse(stream, res, version, keep, headRequest);
    if (!ok || !keep)
      break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<bool> Server::Impl::writeResponse(beast::tcp_stream &stream, Response &res,
                                            unsigned version, bool keepAlive, bool headRequest) {
  boost::system::error_code ec;
  bool bodyAllowed = !(res.status == 204 || res.status == 304 || res.status / 100 == 1);
  auto fillHeaders = [&](auto &msg) {
    for (const auto &[name, value] : res.headers.all())
      msg.insert(name, value);
    if (!res.headers.has("Date"))
      msg.set(bhttp::field::date, httpDate());
    msg.keep_alive(keepAlive);
  };

  if (res.file) {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), version};
    fillHeaders(msg);
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    if (ec)
      co_return false;
    if (headRequest || !bodyAllowed)
      co_return true;
    co_return co_await writeFileBody(stream.socket(), res);
  }

  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
  fillHeaders(msg);
  if (bodyAllowed) {
    if (!res.headers.has("Content-Length"))
      msg.content_length(res.body.size());
    if (!headRequest)
      msg.body() = std::move(res.body);
  }
  if (headRequest) {
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await bhttp::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
  }
  co_return !ec;
}

awaitable<bool> Server::Impl::writeFileBody(tcp::socket &socket, Response &res) {
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec)
    co_return false;
  for (auto &part : res.parts) {
    if (part.length < 0) {
      co_await asio::async_write(socket, asio::buffer(part.text),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec)
        co_return false;
      continue;
    }
    off_t offset = part.offset;
    std::int64_t remaining = part.length;
    while (remaining > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(remaining, 1 << 20));
      ssize_t n = ::sendfile(socket.native_handle(), res.file->fd(), &offset, chunk);
      if (n > 0) {
        remaining -= n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        co_await socket.async_wait(tcp::socket::wait_write,
                                   asio::redirect_error(use_awaitable, ec));
        if (ec)
          co_return false;
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      // The client went away or the file shrank: end the transfer quietly.
      co_return false;
    }
  }
  co_return true;
}

} // namespace tamberlo::http
