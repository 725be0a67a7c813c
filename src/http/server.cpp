#include "http/server.h"

#include "http/content.h"
#include "http/wire.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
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
using Clock = std::chrono::steady_clock;

// Each connection lives on one I/O thread's context for its whole life, so
// its coroutine needs neither a strand nor a type-erased executor.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
template <typename T = void> using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> useTask;

// The Date header changes once a second; each I/O thread keeps its own copy.
const std::string &httpDate() {
  thread_local std::chrono::sys_seconds cachedAt{};
  thread_local std::string cached;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != cachedAt) {
    cached = formatHTTPDate(now);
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

struct Connection;

// One I/O thread: its context, run by that thread alone, and the connections
// it serves. Only that thread touches `open`.
struct Loop {
  std::list<Connection *> open; // declared first: the context's end still reports here
  // Concurrency hint 1: work the thread posts to itself skips the queue lock.
  asio::io_context ioc{1};
  asio::executor_work_guard<Executor> keepRunning{ioc.get_executor()};
  Timer sweeper{ioc};
};

// One connection's state as the shutdown and the header watchdog see it.
struct Connection {
  explicit Connection(Executor ex) : executor(ex) {}
  Socket *socket = nullptr; // null once the session has ended
  Executor executor;
  std::atomic<bool> idle{true};               // between requests, or reading a header
  std::stop_source request{std::nostopstate}; // set while a handler runs; guarded by Impl::mu
  // Loop thread only.
  bool readingHeader = false;
  Clock::time_point headerDeadline;
  std::list<Connection *>::iterator inLoop;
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

  // Declared after the members above so they go first: destroying a context
  // destroys suspended connection coroutines, which still report to those.
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<Acceptor> acceptor;

  Impl(ServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), workers(options.workerThreads) {
    unsigned n = options.ioThreads;
    if (n == 0)
      n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      loops.push_back(std::make_unique<Loop>());
  }

  void stopLoops() {
    for (auto &loop : loops)
      loop->ioc.stop();
  }

  Task<> acceptLoop();
  Task<> watchHeaders(Loop &loop);
  Task<> session(Socket socket, Loop &loop);
  // True when the connection may carry on; sent and whole tell how much of
  // the body went out and whether all of it did.
  Task<bool> writeResponse(Socket &socket, std::string &head, Response &res, unsigned version,
                           bool keepAlive, bool headRequest, std::int64_t &sent, bool &whole);
  Task<bool> writeFileBody(Socket &socket, Response &res, std::int64_t &sent);
  Task<bool> writeStreamBody(Socket &socket, Stream &stream, bool chunked, std::int64_t &sent);
  void complete(const Request &req, const Response &res, Clock::time_point started,
                std::int64_t sent, bool whole);
  template <typename Emit, typename Left>
  Task<bool> followPipe(Socket &socket, Producer &producer, Stream &stream, Emit &emit, Left &left);
  template <typename EmitFile, typename Left>
  Task<bool> followFile(Socket &socket, Stream &stream, EmitFile &emitFile, Left &left,
                        std::shared_ptr<Producer> &rest);
  void forget(const std::shared_ptr<Connection> &conn);
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  // sendfile has no MSG_NOSIGNAL: without this a client leaving mid-body
  // would end the process with SIGPIPE instead of an EPIPE to handle.
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  impl_->stopLoops();
  impl_->workers.join();
  impl_->acceptor.reset();
  // First loop first: an accept still pending there holds a socket made for
  // another loop, which must outlive it.
  for (auto &loop : impl_->loops)
    loop.reset();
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

  auto &ioc = impl_->loops.front()->ioc;
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(portNumber), ec);
    if (ec || results.empty())
      return fail("lookup " + host, ec);
    endpoint = results.begin()->endpoint();
  }

  Acceptor acceptor(ioc);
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

int Server::connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->connections.size());
}

void Server::Impl::complete(const Request &req, const Response &res, Clock::time_point started,
                            std::int64_t sent, bool whole) {
  if (!options.onComplete)
    return;
  options.onComplete(req, Exchange{.status = res.status,
                                   .failureCode = res.failureCode,
                                   .bodyBytes = sent,
                                   .elapsed = Clock::now() - started,
                                   .complete = whole});
}

unsigned short Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

namespace {

void reportFailure(const char *what, std::exception_ptr ep) {
  if (!ep)
    return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "http: %s: %s\n", what, e.what());
  }
}

} // namespace

Status Server::serve() {
  if (!impl_->acceptor)
    if (auto st = listen(); !st)
      return st;
  auto &loops = impl_->loops;
  asio::co_spawn(loops.front()->ioc, impl_->acceptLoop(),
                 [](std::exception_ptr ep) { reportFailure("accept loop failed", ep); });
  for (auto &loop : loops)
    asio::co_spawn(loop->ioc, impl_->watchHeaders(*loop),
                   [](std::exception_ptr ep) { reportFailure("header watchdog failed", ep); });
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < loops.size(); ++i)
    extra.emplace_back([loop = loops[i].get()] { loop->ioc.run(); });
  loops.front()->ioc.run();
  for (auto &t : extra)
    t.join();
  // The shutdown may stop the loops before its job closing the listener ran;
  // every loop has stopped now, so it is safe to close here.
  boost::system::error_code ignored;
  if (impl_->acceptor)
    impl_->acceptor->close(ignored);
  return {};
}

Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->shuttingDown = true;
  // Stop accepting and close idle connections, on the I/O threads.
  asio::post(impl_->loops.front()->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    if (impl->acceptor)
      impl->acceptor->close(ec);
    std::lock_guard lock(impl->mu);
    for (auto &conn : impl->connections)
      if (conn->idle)
        asio::post(conn->executor, [conn] {
          // Checked again on the connection's thread: a request whose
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
      conn->request.request_stop(); // does nothing without a request
    lock.unlock();
    impl_->stopLoops();
    return tamberlo::fail("context deadline exceeded", ErrorKind::Timeout);
  }
  lock.unlock();
  impl_->stopLoops();
  return {};
}

void Server::Impl::forget(const std::shared_ptr<Connection> &conn) {
  std::lock_guard lock(mu);
  connections.remove(conn);
  if (connections.empty())
    drained.notify_all();
}

Task<> Server::Impl::acceptLoop() {
  std::size_t next = 0;
  while (acceptor && acceptor->is_open()) {
    boost::system::error_code ec;
    // Connections are dealt out to the I/O threads in turn.
    Loop &loop = *loops[next++ % loops.size()];
    Socket socket = co_await acceptor->async_accept(loop.ioc, asio::redirect_error(useTask, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || shuttingDown)
        co_return;
      // Out of descriptors and the like: back off briefly, keep serving.
      Timer timer(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::redirect_error(useTask, ec));
      continue;
    }
    asio::co_spawn(loop.ioc, session(std::move(socket), loop),
                   [](std::exception_ptr ep) { reportFailure("connection failed", ep); });
  }
}

// The header time-out without a timer per request: each connection notes
// its deadline, and this sweep closes the ones that passed it.
Task<> Server::Impl::watchHeaders(Loop &loop) {
  using namespace std::chrono_literals;
  const auto tick = std::clamp<Clock::duration>(options.headerTimeout / 8, 5ms, 1s);
  for (;;) {
    boost::system::error_code ec;
    loop.sweeper.expires_after(tick);
    co_await loop.sweeper.async_wait(asio::redirect_error(useTask, ec));
    if (ec)
      co_return;
    const auto now = Clock::now();
    for (Connection *conn : loop.open)
      if (conn->readingHeader && now >= conn->headerDeadline && conn->socket) {
        boost::system::error_code ignored;
        conn->socket->close(ignored);
      }
  }
}

namespace {

Response transportError(int status, std::string_view text) {
  Response r = Response::text(status, std::string(text));
  r.close = true;
  return r;
}

bool peerClosed(Socket &socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Header values go out on one line: CR and LF become spaces, as Go writes
// them, so no value can start a header or a body of its own.
void appendValue(std::string &out, std::string_view value) {
  for (char c : value)
    out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The status line and header block of a response, in the order: the
// handler's fields, Date, Connection, Content-Length.
void appendHead(std::string &out, const Response &res, unsigned version, bool keepAlive,
                std::optional<std::size_t> contentLength) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(res.status);
  out += ' ';
  out += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
  out += "\r\n";
  for (const auto &[name, value] : res.headers.all()) {
    out += name;
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
  }
  if (!res.headers.has("Date")) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (version >= 11 && !keepAlive)
    out += "Connection: close\r\n";
  else if (version < 11 && keepAlive)
    out += "Connection: keep-alive\r\n";
  if (contentLength) {
    out += "Content-Length: ";
    out += std::to_string(*contentLength);
    out += "\r\n";
  }
  out += "\r\n";
}

// Writes everything: at once when the socket takes it (the common case),
// else the rest asynchronously.
Task<bool> writeAll(Socket &socket, std::array<asio::const_buffer, 2> buffers) {
  boost::system::error_code ec;
  std::size_t total = asio::buffer_size(buffers);
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
    co_return false;
  if (sent == total)
    co_return true;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  co_await asio::async_write(socket, rest, asio::redirect_error(useTask, ec));
  co_return !ec;
}

} // namespace

Task<> Server::Impl::session(Socket socket, Loop &loop) {
  auto conn = std::make_shared<Connection>(socket.get_executor());
  conn->socket = &socket;
  loop.open.push_front(conn.get());
  conn->inLoop = loop.open.begin();
  // From here on the guard undoes the registrations, whichever were made.
  struct Forget {
    Impl *impl;
    Loop &loop;
    std::shared_ptr<Connection> conn;
    ~Forget() {
      // Runs on the connection's thread, where the shutdown's close job
      // runs too: after this the job finds no socket to close.
      conn->socket = nullptr;
      loop.open.erase(conn->inLoop);
      impl->forget(conn);
    }
  } forgetOnExit{this, loop, conn};
  {
    std::lock_guard lock(mu);
    if (shuttingDown)
      co_return;
    connections.push_back(conn);
  }

  std::string remote;
  std::string remoteHost; // without the port, as the trusted proxies are named
  {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      // An IPv4 client of the dual-stack listener is named as IPv4, as
      // operators write it (logs, trusted proxies, the login throttle).
      const auto address = ep.address();
      remoteHost = address.is_v6() && address.to_v6().is_v4_mapped()
                       ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                       : address.to_string();
      remote = remoteHost + ":" + std::to_string(ep.port());
    }
    // Responses are written without waiting when the socket has room.
    socket.non_blocking(true, ec);
    if (ec)
      co_return;
    // A response's last small segment (after its head, or the tail of a
    // file) must not wait for the client's delayed acknowledgement: with
    // Nagle's algorithm on, keep-alive clients saw 40 ms per answer.
    socket.set_option(tcp::no_delay(true), ec);
  }

  beast::flat_buffer buffer;
  std::string head; // the header block of each response, its memory reused
  while (true) {
    boost::system::error_code ec;
    conn->idle = true;
    if (shuttingDown)
      co_return;
    // The header must arrive within the time-out, counted from the moment
    // the connection becomes ready for the next request.
    conn->headerDeadline = Clock::now() + options.headerTimeout;
    conn->readingHeader = true;

    // Never throws on a long field (see wire::RequestParser).
    wire::RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    parser.body_limit(options.bodyLimit);
    co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(useTask, ec));
    conn->readingHeader = false;
    const auto started = Clock::now();
    std::int64_t sent = 0;
    if (ec) {
      Response err;
      if (ec == bhttp::error::header_limit)
        err = transportError(431, "431 Request Header Fields Too Large");
      else if (ec == bhttp::error::body_limit)
        err = transportError(413, "413 Request Entity Too Large");
      else if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
               ec == asio::error::bad_descriptor || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == bhttp::error::partial_message)
        co_return; // closed by the client, the time-out or the shutdown
      else
        err = transportError(400, "400 Bad Request");
      bool whole = false;
      co_await writeResponse(socket, head, err, 11, false, false, sent, whole);
      Request unread;
      unread.remoteAddress = remote;
      complete(unread, err, started, sent, whole);
      co_return;
    }
    // Busy only once the header is complete: a client still sending its
    // header counts as idle, so a shutdown closes it instead of waiting up
    // to the header time-out for it (a few trickling clients would
    // otherwise make every shutdown miss its deadline).
    conn->idle = false;

    auto &header = parser.get();
    unsigned version = header.version();
    if (auto expect = header[bhttp::field::expect];
        equalsIgnoreCase(expect, "100-continue") && version >= 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await writeAll(socket, {asio::buffer(cont), asio::const_buffer()}))
        co_return;
    }
    if (!parser.is_done()) {
      co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(useTask, ec));
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          Response err = transportError(413, "413 Request Entity Too Large");
          bool whole = false;
          co_await writeResponse(socket, head, err, version, false, false, sent, whole);
          Request unread;
          unread.remoteAddress = remote;
          unread.method = std::string(header.method_string());
          unread.target = std::string(header.target());
          wire::splitTarget(unread.target, unread.path, unread.rawQuery);
          for (const auto &field : header)
            if (equalsIgnoreCase(field.name_string(), "X-Forwarded-For"))
              unread.headers.add("X-Forwarded-For", std::string(field.value()));
          unread.forwardedFor = options.trustedProxies.clientOf(remoteHost, unread.headers);
          complete(unread, err, started, sent, whole);
        }
        co_return;
      }
    }

    auto msg = parser.release();
    bool keepAlive = msg.keep_alive() && !shuttingDown;
    bool headRequest = msg.method() == bhttp::verb::head;
    Request req = wire::toRequest(std::move(msg));
    req.remoteAddress = remote;
    req.forwardedFor = options.trustedProxies.clientOf(remoteHost, req.headers);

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
      std::stop_source stop; // shares its state with every copy
      req.stop = stop.get_token();
      {
        std::lock_guard lock(mu);
        conn->request = stop;
      }
      // Watch for the client going away while the handler runs; a pipelined
      // request waiting in the socket ends the watch instead.
      auto watching = std::make_shared<bool>(true);
      if (buffer.size() == 0) {
        auto *sock = &socket;
        sock->async_wait(tcp::socket::wait_read,
                         [sock, stop, watching](boost::system::error_code wec) mutable {
                           if (*watching && !wec && peerClosed(*sock))
                             stop.request_stop();
                         });
      }
      auto handlerRef = &handler;
      res = co_await runOnWorkers(
          workers, [handlerRef, &req]() { return (*handlerRef)(req); }, useTask);
      *watching = false;
      boost::system::error_code ignored;
      socket.cancel(ignored);
      {
        std::lock_guard lock(mu);
        conn->request = std::stop_source(std::nostopstate);
      }
      if (stop.stop_requested() && peerClosed(socket)) {
        complete(req, Response::empty(0), started, 0, false);
        co_return;
      }
    }
    if (res.abort) {
      complete(req, Response::empty(0), started, 0, false);
      co_return;
    }
    bool keep = keepAlive && !res.close && !shuttingDown;
    bool whole = false;
    bool ok = co_await writeResponse(socket, head, res, version, keep, headRequest, sent, whole);
    complete(req, res, started, sent, whole);
    if (!ok || !keep)
      break;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

Task<bool> Server::Impl::writeResponse(Socket &socket, std::string &head, Response &res,
                                       unsigned version, bool keepAlive, bool headRequest,
                                       std::int64_t &sent, bool &whole) {
  whole = false;
  const bool bodyAllowed = !(res.status == 204 || res.status == 304 || res.status / 100 == 1);
  head.clear();
  if (res.stream) {
    const auto &length = res.stream->length;
    // Without a length an HTTP/1.0 body ends with the connection.
    const bool untilClose = !length && version < 11;
    const bool chunked = !length && !untilClose;
    if (chunked)
      res.headers.set("Transfer-Encoding", "chunked");
    appendHead(head, res, version, keepAlive && !untilClose,
               length ? std::optional<std::size_t>(static_cast<std::size_t>(*length))
                      : std::nullopt);
    if (!co_await writeAll(socket, {asio::buffer(head), asio::const_buffer()}))
      co_return false;
    whole = true;
    // The producer is let go with the answer, unread.
    if (headRequest || !bodyAllowed)
      co_return !untilClose;
    whole = co_await writeStreamBody(socket, *res.stream, chunked, sent);
    co_return whole && !untilClose;
  }
  if (res.file) {
    // The caller set Content-Length; the body follows from the file.
    appendHead(head, res, version, keepAlive, std::nullopt);
    if (!co_await writeAll(socket, {asio::buffer(head), asio::const_buffer()}))
      co_return false;
    whole = true;
    if (headRequest || !bodyAllowed)
      co_return true;
    whole = co_await writeFileBody(socket, res, sent);
    co_return whole;
  }
  std::optional<std::size_t> length;
  if (bodyAllowed && !res.headers.has("Content-Length"))
    length = res.body.size();
  appendHead(head, res, version, keepAlive, length);
  const bool withBody = bodyAllowed && !headRequest;
  whole = co_await writeAll(
      socket, {asio::buffer(head), withBody ? asio::buffer(res.body) : asio::const_buffer()});
  if (whole && withBody)
    sent = static_cast<std::int64_t>(res.body.size());
  co_return whole;
}

namespace {

// Sends length bytes of the file from offset by sendfile; false when the
// client went away or the file ended sooner. The session put the socket in
// non-blocking mode: sendfile never waits.
Task<bool> sendFileBytes(Socket &socket, int fd, std::int64_t offset, std::int64_t length) {
  boost::system::error_code ec;
  off_t at = offset;
  while (length > 0) {
    // As much as the socket takes: a loopback or LAN socket's buffer grows
    // past a few megabytes.
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(length, 16 << 20));
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, chunk);
    if (n > 0) {
      length -= n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(useTask, ec));
      if (ec)
        co_return false;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    co_return false;
  }
  co_return true;
}

// Waits a moment before a producer is asked again; false when the wait was
// cut short (the server is stopping).
Task<bool> pause(Socket &socket, std::chrono::milliseconds span) {
  boost::system::error_code ec;
  Timer timer(socket.get_executor(), span);
  co_await timer.async_wait(asio::redirect_error(useTask, ec));
  co_return !ec;
}

constexpr std::chrono::milliseconds kProducerPoll{20};

} // namespace

// Copies the stream's bytes to the socket as they come, reading no more
// than the socket has taken. False ends the connection: the client left,
// or the producer failed or fell silent, and a body ended early must not
// look complete.
Task<bool> Server::Impl::writeStreamBody(Socket &socket, Stream &stream, bool chunked,
                                         std::int64_t &sent) {
  const std::optional<std::int64_t> limit = stream.length;
  std::string frame;
  auto left = [&](std::int64_t n) { return limit ? std::min(n, *limit - sent) : n; };
  auto emit = [&](std::string_view data) -> Task<bool> {
    data = data.substr(0, static_cast<std::size_t>(left(static_cast<std::int64_t>(data.size()))));
    if (data.empty())
      co_return true;
    sent += static_cast<std::int64_t>(data.size());
    if (!chunked)
      co_return co_await writeAll(socket, {asio::buffer(data), asio::const_buffer()});
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    frame = size;
    if (!co_await writeAll(socket, {asio::buffer(frame), asio::buffer(data)}))
      co_return false;
    co_return co_await writeAll(socket, {asio::buffer("\r\n", 2), asio::const_buffer()});
  };
  // length bytes of the file from offset, framed as one chunk when chunked.
  auto emitFile = [&](int fd, std::int64_t offset, std::int64_t length) -> Task<bool> {
    sent += length;
    if (!chunked)
      co_return co_await sendFileBytes(socket, fd, offset, length);
    char size[24];
    std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
    frame = size;
    if (!co_await writeAll(socket, {asio::buffer(frame), asio::const_buffer()}) ||
        !co_await sendFileBytes(socket, fd, offset, length))
      co_return false;
    co_return co_await writeAll(socket, {asio::buffer("\r\n", 2), asio::const_buffer()});
  };

  if (!co_await emit(stream.first))
    co_return false;
  // The file's producer is kept while its rest is read: letting it go
  // would stop the rest too.
  std::shared_ptr<Producer> rest;
  bool whole = stream.producer->isFile()
                   ? co_await followFile(socket, stream, emitFile, left, rest)
                   : co_await followPipe(socket, *stream.producer, stream, emit, left);
  if (whole && rest)
    whole = co_await followPipe(socket, *rest, stream, emit, left);
  if (!whole)
    co_return false;
  // The producer ended before the promised length: zeros up to it.
  if (limit && sent < *limit) {
    const std::string zeros(64 * 1024, '\0');
    while (sent < *limit)
      if (!co_await emit(zeros))
        co_return false;
  }
  if (chunked)
    co_return co_await writeAll(socket, {asio::buffer("0\r\n\r\n", 5), asio::const_buffer()});
  co_return true;
}

// Reads the pipe to its end, then asks the producer whether that end is a
// whole output.
template <typename Emit, typename Left>
Task<bool> Server::Impl::followPipe(Socket &socket, Producer &producer, Stream &stream, Emit &emit,
                                    Left &left) {
  boost::system::error_code ec;
  // A descriptor of its own, so closing it leaves the producer's alone.
  using Pipe = asio::posix::basic_stream_descriptor<Executor>;
  const int own = ::dup(producer.fd());
  if (own < 0)
    co_return false;
  Pipe pipe(socket.get_executor(), own);
  std::vector<char> buf(64 * 1024);
  // The idle timer's handler may run after this frame is gone (it was
  // already queued when the wait it guarded ended): it reaches the pipe
  // only through state that outlives the frame and forgets the pipe first.
  // A handler already queued when its wait was cancelled must not cut the
  // next wait: each wait has its number.
  struct Watch {
    bool silent = false;
    Pipe *pipe = nullptr;
    std::uint64_t wait = 0;
  };
  auto watch = std::make_shared<Watch>();
  watch->pipe = &pipe;
  struct Forget {
    std::shared_ptr<Watch> watch;
    ~Forget() { watch->pipe = nullptr; }
  } forget{watch};
  Timer idle(socket.get_executor());
  while (left(1) > 0) {
    ssize_t n = ::read(pipe.native_handle(), buf.data(), buf.size());
    if (n > 0) {
      if (!co_await emit(std::string_view(buf.data(), static_cast<std::size_t>(n))))
        co_return false;
      continue;
    }
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return false;
    idle.expires_after(stream.idle);
    idle.async_wait([watch, wait = ++watch->wait](boost::system::error_code tec) {
      if (tec || !watch->pipe || wait != watch->wait)
        return;
      watch->silent = true;
      boost::system::error_code ignored;
      watch->pipe->cancel(ignored);
    });
    co_await pipe.async_wait(Pipe::wait_read, asio::redirect_error(useTask, ec));
    idle.cancel();
    if (watch->silent || (ec && ec != asio::error::operation_aborted))
      co_return false;
  }
  if (left(1) <= 0)
    co_return true; // cut at the promised length, whatever follows
  // The pipe closes a moment before its writer's end is known.
  for (auto waited = std::chrono::milliseconds(0); waited < stream.idle; waited += kProducerPoll) {
    if (auto whole = producer.ended())
      co_return *whole;
    if (!co_await pause(socket, kProducerPoll))
      co_return false;
  }
  co_return false;
}

// Sends the file as it grows, until its producer has ended and every byte
// it wrote is sent, or until it stops short and the pipe that carries on
// from its last byte is left in rest.
template <typename EmitFile, typename Left>
Task<bool> Server::Impl::followFile(Socket &socket, Stream &stream, EmitFile &emitFile, Left &left,
                                    std::shared_ptr<Producer> &rest) {
  Producer &producer = *stream.producer;
  std::int64_t offset = 0;
  auto quietSince = Clock::now();
  while (left(1) > 0) {
    const std::int64_t available = producer.written();
    if (offset < available) {
      const std::int64_t n = left(available - offset);
      if (!co_await emitFile(producer.fd(), offset, n))
        co_return false;
      offset += n;
      quietSince = Clock::now();
      continue;
    }
    if (auto next = producer.rest()) {
      if (producer.written() > offset)
        continue; // the file's last bytes first
      rest = std::move(next);
      co_return true;
    }
    if (auto whole = producer.ended()) {
      if (producer.written() > offset)
        continue; // its last bytes landed just before it ended
      co_return *whole;
    }
    if (Clock::now() - quietSince >= stream.idle)
      co_return false;
    if (!co_await pause(socket, kProducerPoll))
      co_return false;
  }
  co_return true;
}

Task<bool> Server::Impl::writeFileBody(Socket &socket, Response &res, std::int64_t &sent) {
  for (auto &part : res.parts) {
    if (part.length < 0) {
      if (!co_await writeAll(socket, {asio::buffer(part.text), asio::const_buffer()}))
        co_return false;
      sent += static_cast<std::int64_t>(part.text.size());
      continue;
    }
    // The client went away or the file shrank: end the transfer quietly.
    if (!co_await sendFileBytes(socket, res.file->fd(), part.offset, part.length))
      co_return false;
    sent += part.length;
  }
  co_return true;
}

} // namespace tamberlo::http
