// Slow and abusive clients against a live server on loopback, with the
// options the process uses: idle keep-alive connections and clients that
// trickle their headers must not keep a normal client waiting, oversized
// headers and bodies are refused, descriptors and threads stay bounded and
// come back once the clients are gone, running out of descriptors is
// survived, and clients part-way into a header do not hold up a shutdown.
#include "harness/harness.h"
#include "harness/live_server.h"
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamberlo::http {
namespace {

using harness::Client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t countEntries(const char *dir) {
  std::size_t n = 0;
  if (DIR *d = ::opendir(dir)) {
    while (const dirent *e = ::readdir(d))
      if (e->d_name[0] != '.')
        ++n;
    ::closedir(d);
  }
  return n;
}
std::size_t openDescriptors() {
  return countEntries("/proc/self/fd");
}
std::size_t threads() {
  return countEntries("/proc/self/task");
}

// Room for both ends of every connection, since client and server share
// this process.
void ensureDescriptors(rlim_t wanted) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur >= wanted)
    return;
  lim.rlim_cur = std::min(wanted, lim.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, wanted) << "the hard limit on descriptors is too low for this test";
}

// A connected loopback socket, or -1.
int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using harness::LiveServer;

Handler fine() {
  return [](Request &req) { return Response::text(200, "fine " + req.path); };
}

// Latency of one request on a fresh connection; the best of a few tries, so
// one unlucky scheduling on a busy machine does not decide.
Clock::duration bestLatency(unsigned short port, int tries) {
  auto best = Clock::duration::max();
  for (int i = 0; i < tries; ++i) {
    auto began = Clock::now();
    auto r = harness::request(port, "GET", "/normal");
    auto took = Clock::now() - began;
    if (r && r->status == 200 && r->body == "fine /normal")
      best = std::min(best, took);
  }
  return best;
}

// Clients that send a request header one byte at a time and never finish it.
class Tricklers {
public:
  Tricklers(unsigned short port, int count, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds_.push_back(fd);
      }
    }
    thread_ = std::thread([this, interval] { run(interval); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      ::close(fd);
  }
  std::size_t connected() const { return fds_.size(); }
  std::size_t bytesSent() const { return sent_; }
  // Connections the server has closed so far.
  std::size_t closedByServer() const { return closed_; }

private:
  void run(std::chrono::milliseconds interval) {
    const std::string head = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    std::vector<bool> open(fds_.size(), true);
    for (std::size_t step = 0; !stop_; ++step) {
      const char byte = step < head.size() ? head[step] : 'a';
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!open[i])
          continue;
        if (::send(fds_[i], &byte, 1, MSG_NOSIGNAL) == 1) {
          ++sent_;
        } else if (errno != EAGAIN) {
          open[i] = false;
          ++closed_;
        }
      }
      std::this_thread::sleep_for(interval);
    }
  }

  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> closed_{0};
};

TEST(HttpAbuse, IdleAndTricklingClientsDoNotDelayOthersAndResourcesStayBounded) {
  constexpr int kIdle = 500;
  constexpr int kTricklers = 50;
  ensureDescriptors(4096);
  LiveServer server(fine());
  ASSERT_TRUE(harness::request(server.port(), "GET", "/warm-up"));
  // Give the server's threads time to appear before counting.
  std::this_thread::sleep_for(100ms);
  const std::size_t fdBase = openDescriptors();
  const std::size_t threadBase = threads();

  std::size_t fdPeak = 0, threadPeak = 0;
  auto sample = [&] {
    fdPeak = std::max(fdPeak, openDescriptors());
    threadPeak = std::max(threadPeak, threads());
  };

  {
    // Keep-alive connections that made one request and then say nothing.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kIdle; ++i) {
      auto c = std::make_unique<Client>(server.port());
      ASSERT_TRUE(c->connected()) << "connection " << i;
      ASSERT_TRUE(c->send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = c->read();
      ASSERT_TRUE(r) << "connection " << i;
      ASSERT_EQ(r->status, 200);
      idle.push_back(std::move(c));
      if (i % 100 == 0)
        sample();
    }
    Tricklers tricklers(server.port(), kTricklers, 20ms);
    ASSERT_EQ(tricklers.connected(), static_cast<std::size_t>(kTricklers));
    std::this_thread::sleep_for(500ms); // every trickler is part-way into its header
    sample();

    const auto latency = bestLatency(server.port(), 3);
    sample();
    EXPECT_LT(latency, 1s) << "a normal request waited behind the slow clients";
    // A keep-alive client is served too, twice on one connection.
    Client normal(server.port(), 2s);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(normal.send("GET /normal HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = normal.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "fine /normal");
    }
    sample();
    EXPECT_GT(tricklers.bytesSent(), static_cast<std::size_t>(kTricklers) * 5);
    EXPECT_EQ(tricklers.closedByServer(), 0u) << "closed before the header time-out";
    std::printf("[ metrics  ] normal request latency %.1f ms with %d idle and %d trickling "
                "connections\n",
                std::chrono::duration<double, std::milli>(latency).count(), kIdle, kTricklers);
  }

  // Both ends of every connection are in this process: two descriptors per
  // client, and nothing that grows per connection on the server's side.
  const std::size_t clients = kIdle + kTricklers + 2;
  EXPECT_LE(fdPeak, fdBase + 2 * clients + 16);
  // Threads do not grow with connections: only the tricklers' driver.
  EXPECT_LE(threadPeak, threadBase + 2);

  // Once the clients are gone the server lets go of their connections.
  std::size_t fdAfter = openDescriptors();
  for (auto until = Clock::now() + 5s; fdAfter > fdBase + 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    fdAfter = openDescriptors();
  }
  const std::size_t threadAfter = threads();
  EXPECT_LE(fdAfter, fdBase + 2);
  EXPECT_LE(threadAfter, threadBase);
  std::printf("[ metrics  ] descriptors: %zu at rest, %zu at peak, %zu after; threads: %zu at "
              "rest, %zu at peak, %zu after\n",
              fdBase, fdPeak, fdAfter, threadBase, threadPeak, threadAfter);
}

TEST(HttpAbuse, ClientsStillSendingTheirHeaderDoNotHoldTheShutdown) {
  // The process's own time-outs: a header may take 10 s, as may the shutdown.
  auto server = std::make_unique<Server>(ServerOptions{.address = "127.0.0.1:0"}, fine());
  ASSERT_TRUE(server->listen().has_value());
  std::thread serving([&] { (void)server->serve(); });
  {
    Tricklers tricklers(server->port(), 5, 20ms);
    std::this_thread::sleep_for(300ms); // part-way into their headers
    const auto began = Clock::now();
    auto st = server->shutdown(Clock::now() + 5s);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_LT(Clock::now() - began, 2s);
  }
  serving.join();
}

TEST(HttpAbuse, TricklingHeaderIsCutOffAtTheTimeoutNotPerByte) {
  ServerOptions options;
  options.headerTimeout = 500ms;
  LiveServer server(fine(), options);
  auto began = Clock::now();
  Tricklers one(server.port(), 1, 20ms);
  while (one.closedByServer() == 0 && Clock::now() - began < 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(one.closedByServer(), 1u);
  // The time-out counts from the start of the request, not from each byte.
  EXPECT_LT(Clock::now() - began, 3s);
}

// Sends without blocking for long; true when everything went out before the
// server stopped reading.
bool sendAll(int fd, const std::string &bytes, std::chrono::milliseconds limit) {
  std::size_t off = 0;
  auto until = Clock::now() + limit;
  while (off < bytes.size() && Clock::now() < until) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN)
      return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return off == bytes.size();
}

// The status line of whatever the server answered before closing, or 0.
int answeredStatus(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("\r\n") != std::string::npos)
      break;
  }
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

TEST(HttpAbuse, ConnectionsArrivingWithoutDescriptorsAreServedOnceThereAreSome) {
  constexpr int kClients = 32;
  LiveServer server(fine());
  ASSERT_TRUE(harness::request(server.port(), "GET", "/warm-up"));
  std::this_thread::sleep_for(100ms); // the server has closed its end of it
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  {
    // Every descriptor number below the limit in use: the server's accept
    // fails with EMFILE while the kernel completes the handshakes.
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(*std::max_element(clients.begin(), clients.end()) + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::dup(0)) >= 0;)
      fillers.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /starved HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  std::this_thread::sleep_for(300ms);
  std::size_t answeredWhileStarved = 0;
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    answeredWhileStarved += ::poll(&p, 1, 0) > 0;
  }

  for (int fd : fillers)
    ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto freed = Clock::now();
  int served = 0;
  for (int fd : clients) {
    served += answeredStatus(fd, 5s) == 200;
    ::close(fd);
  }
  const auto recovered = Clock::now() - freed;
  EXPECT_EQ(answeredWhileStarved, 0u) << "the test did not take the server's descriptors away";
  EXPECT_EQ(served, kClients);
  EXPECT_LT(recovered, 2s);
  std::printf("[ metrics  ] %d connections queued without descriptors served %.0f ms after "
              "descriptors came back\n",
              served, std::chrono::duration<double, std::milli>(recovered).count());
}

TEST(HttpAbuse, OversizedHeadersAndBodiesAreRefused) {
  const ServerOptions defaults;
  std::atomic<int> handled{0};
  LiveServer server([&](Request &req) {
    ++handled;
    return Response::text(200, std::to_string(req.body.size()));
  });
  const std::string big(defaults.headerLimit, 'h');
  const std::string body(defaults.bodyLimit + 1, 'b');
  // Beast checks the limit on what it has buffered, so a header arriving in
  // pieces may pass it by up to one read (as Go allows 4 KiB of slack):
  // twice the limit is refused however it arrives.
  std::string manyFields;
  for (std::size_t i = 0; manyFields.size() <= 2 * defaults.headerLimit; ++i)
    manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string chunked;
  for (std::size_t sent = 0; sent <= defaults.bodyLimit; sent += 65536)
    chunked += "10000\r\n" + std::string(65536, 'c') + "\r\n";
  chunked += "0\r\n\r\n";

  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"one huge header field", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
      // Under the header limit, but more than the parser keeps in one field.
      {"one field over 64 KiB",
       "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n", 431},
      {"field name over 64 KiB",
       "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", 431},
      {"many header fields", "GET / HTTP/1.1\r\nHost: t\r\n" + manyFields + "\r\n", 431},
      {"huge request target", "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body,
       413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 413},
  };
  for (const auto &c : cases) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0) << c.name;
    // The server may stop reading as soon as it has seen enough.
    (void)sendAll(fd, c.bytes, 5s);
    EXPECT_EQ(answeredStatus(fd, 5s), c.status) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(handled.load(), 0) << "a handler saw an oversized request";

  // At the limits exactly, requests are served.
  auto r = harness::request(server.port(), "POST", "/", {}, std::string(defaults.bodyLimit, 'b'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(defaults.bodyLimit));
}

} // namespace
} // namespace tamberlo::http
