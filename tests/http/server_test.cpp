#include "harness/harness.h"
#include "harness/live_server.h"
#include "http/router.h"
#include "http/server.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tamberlo::http {
namespace {

using harness::Client;
using namespace std::chrono_literals;

using harness::LiveServer;

Handler echo() {
  return [](Request &req) {
    return Response::text(200,
                          req.method + " " + req.path + " ? " + req.rawQuery + " | " + req.body);
  };
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  LiveServer s(echo());
  Client c(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /a b ? x=1 | ");
    EXPECT_FALSE(r->header("date").empty());
  }
  // Pipelined requests come back in order.
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                     "GET /q HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read()->body, "POST /p ?  | abc");
  EXPECT_EQ(c.read()->body, "GET /q ?  | ");
}

// A header value carrying a line break (say, a name taken from a file)
// stays one header line: it can neither add headers nor start the body.
TEST(HttpServer, LineBreaksInHeaderValuesCannotSplitTheResponse) {
  LiveServer s([](Request &) {
    Response r = Response::text(200, "body");
    r.headers.add("X-Name", "a\r\nX-Injected: 1\r\n\r\nfake");
    return r;
  });
  Client c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("x-name"), "a  X-Injected: 1    fake");
  EXPECT_EQ(r->headers.count("x-injected"), 0u);
  EXPECT_EQ(r->body, "body");
}

TEST(HttpServer, BadInputGetsStandardAnswerAndOthersAreStillServed) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.bodyLimit = 1024;
  LiveServer s(echo(), options);

  struct Case {
    std::string name;
    std::string bytes;
    int status; // 0: the connection is just closed
  };
  std::vector<Case> cases = {
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"bad percent-encoding in path", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413},
      {"header slower than the time-out", "GET / HTTP/1.1\r\nHost: t\r\n", 0},
  };
  for (const auto &c : cases) {
    Client bad(s.port());
    ASSERT_TRUE(bad.send(c.bytes)) << c.name;
    if (c.status) {
      auto r = bad.read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
    }
    EXPECT_TRUE(bad.closedByPeer()) << c.name;
    auto ok = harness::request(s.port(), "GET", "/fine");
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->status, 200) << c.name;
  }
}

TEST(HttpServer, IdleConnectionIsClosedAfterHeaderTimeout) {
  ServerOptions options;
  options.headerTimeout = 200ms;
  LiveServer s(echo(), options);
  Client idle(s.port());
  EXPECT_TRUE(idle.closedByPeer());
}

TEST(HttpServer, ClientGoingAwayStopsTheHandler) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> started{false};
  LiveServer s([&](Request &req) {
    started = true;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!req.stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    stopped = req.stop.stop_requested();
    return Response::text(200, "late");
  });
  {
    Client c(s.port());
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    while (!started)
      std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 200 && !stopped; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
}

TEST(HttpServer, ShutdownWaitsForRequestsInProgress) {
  std::atomic<bool> started{false};
  LiveServer s([&](Request &) {
    started = true;
    std::this_thread::sleep_for(300ms);
    return Response::text(200, "done");
  });
  Client idle(s.port()); // an idle connection must not hold the shutdown
  Client busy(s.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (!started)
    std::this_thread::sleep_for(5ms);
  auto st = s.shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st.has_value());
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("connection"), "close");
}

TEST(HttpServer, ShutdownDeadlineFailsAndStopsTheRequest) {
  std::atomic<bool> started{false};
  LiveServer s([&](Request &req) {
    started = true;
    while (!req.stop.stop_requested())
      std::this_thread::sleep_for(5ms);
    return Response::text(200, "cancelled");
  });
  Client busy(s.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (!started)
    std::this_thread::sleep_for(5ms);
  auto st = s.shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

TEST(HttpServer, StreamsFileRangesAndTextParts) {
  char path[] = "/tmp/tamberlo-body.XXXXXX";
  int fd = ::mkstemp(path);
  std::string content;
  for (int i = 0; i < 300000; ++i)
    content += static_cast<char>('a' + i % 26);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);

  LiveServer s([&](Request &) {
    Response r;
    r.file = std::make_shared<File>(::open(path, O_RDONLY));
    r.parts = {{"<", 0, -1}, {"", 5, 100000}, {">", 0, -1}, {"", 299990, 10}};
    r.headers.set("Content-Length", std::to_string(1 + 100000 + 1 + 10));
    return r;
  });
  auto r = harness::request(s.port(), "GET", "/");
  ::unlink(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<" + content.substr(5, 100000) + ">" + content.substr(299990, 10));
}

// What the access log and the metrics are told of each request: the
// status, the body bytes that went out, whether all did, and the client
// behind a trusted proxy.
TEST(HttpServer, ReportsEachExchangeOnceWritten) {
  char path[] = "/tmp/tamberlo-exchange.XXXXXX";
  int fd = ::mkstemp(path);
  const std::string content(5000, 'x');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);

  struct Seen {
    std::string path, client;
    Exchange exchange;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  ServerOptions options;
  options.trustedProxies = *TrustedProxies::parse({"127.0.0.1"});
  options.onComplete = [&](const Request &req, const Exchange &e) {
    std::lock_guard lock(mu);
    seen.push_back({req.path, std::string(req.clientHost()), e});
  };
  LiveServer s(
      [&](Request &req) {
        if (req.path == "/file") {
          Response r;
          r.file = std::make_shared<File>(::open(path, O_RDONLY));
          r.parts = {{"", 0, 5000}};
          r.headers.set("Content-Length", "5000");
          return r;
        }
        if (req.path == "/missing")
          return plainError(404, "404 page not found");
        Response r = Response::text(200, "hello");
        r.failureCode = 40;
        return r;
      },
      options);

  ASSERT_TRUE(harness::request(s.port(), "GET", "/text", {{"X-Forwarded-For", "203.0.113.9"}}));
  ASSERT_TRUE(harness::request(s.port(), "GET", "/file"));
  ASSERT_TRUE(harness::request(s.port(), "GET", "/missing"));
  Client head(s.port());
  ASSERT_TRUE(head.send("HEAD /text HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(head.read(true));
  Client bad(s.port());
  ASSERT_TRUE(bad.send("NOT HTTP\r\n\r\n"));
  EXPECT_TRUE(bad.read());
  ::unlink(path);
  // The report follows the last byte on the server's thread.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 5)
        break;
    }
    std::this_thread::sleep_for(10ms);
  }

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 5u);
  // Connections are served on several threads: the reports may come in any order.
  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    return std::tie(a.path, a.exchange.bodyBytes) < std::tie(b.path, b.exchange.bodyBytes);
  });
  struct Want {
    std::string path, client;
    int status;
    std::int64_t bytes;
    std::optional<int> code;
  };
  const std::vector<Want> want = {
      {"", "127.0.0.1", 400, 15, std::nullopt},
      {"/file", "127.0.0.1", 200, 5000, std::nullopt},
      {"/missing", "127.0.0.1", 404, 19, std::nullopt},
      {"/text", "127.0.0.1", 200, 0, 40}, // HEAD: no body goes out
      {"/text", "203.0.113.9", 200, 5, 40},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path + " #" + std::to_string(i));
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].client, want[i].client);
    EXPECT_EQ(seen[i].exchange.status, want[i].status);
    EXPECT_EQ(seen[i].exchange.bodyBytes, want[i].bytes);
    EXPECT_EQ(seen[i].exchange.failureCode, want[i].code);
    EXPECT_TRUE(seen[i].exchange.complete);
    EXPECT_GT(seen[i].exchange.elapsed.count(), 0);
  }
}

// On the dual-stack listener an IPv4 client is named as IPv4, the way
// operators write addresses in trusted_proxies and read them in logs.
TEST(HttpServer, IPv4ClientsOfTheDualStackListenerAreNamedAsIPv4) {
  ServerOptions options;
  options.address = ":0";
  Server server(options,
                [](Request &req) { return Response::text(200, std::string(req.clientHost())); });
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { (void)server.serve(); });
  auto r = harness::request(server.port(), "GET", "/");
  (void)server.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
}

// A pipe whose read end a stream answer owns; the test writes the other
// end. released turns true when the server lets the answer go.
struct Pipe {
  int readEnd = -1, writeEnd = -1;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd = fds[0];
    writeEnd = fds[1];
    ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
  }
  void write(std::string_view bytes) const {
    EXPECT_EQ(::write(writeEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeWriter() {
    ::close(writeEnd);
    writeEnd = -1;
  }
  Response answer(std::optional<std::int64_t> length = {},
                  std::chrono::milliseconds idle = std::chrono::seconds(30),
                  bool endsWell = true) const {
    struct Owner final : Producer {
      int readEnd;
      bool endsWell;
      std::shared_ptr<std::atomic<bool>> released;
      Owner(int fd, bool well, std::shared_ptr<std::atomic<bool>> r)
          : readEnd(fd), endsWell(well), released(std::move(r)) {}
      ~Owner() override {
        ::close(readEnd);
        *released = true;
      }
      int fd() const override { return readEnd; }
      bool isFile() const override { return false; }
      std::int64_t written() const override { return 0; }
      std::optional<bool> ended() override { return endsWell; }
    };
    Response r;
    r.stream = std::make_shared<Stream>();
    r.stream->producer = std::make_shared<Owner>(readEnd, endsWell, released);
    r.stream->length = length;
    r.stream->idle = idle;
    return r;
  }
};

// A file another thread appends to, then ends well or badly.
struct GrowingFile final : Producer {
  int file = -1;
  std::atomic<int> state{0}; // 0 writing, 1 whole, 2 failed
  explicit GrowingFile(const char *path) : file(::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600)) {}
  ~GrowingFile() override { ::close(file); }
  void append(std::string_view bytes) const {
    EXPECT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fd() const override { return file; }
  bool isFile() const override { return true; }
  std::int64_t written() const override {
    struct stat st {};
    ::fstat(file, &st);
    return st.st_size;
  }
  std::optional<bool> ended() override {
    if (state == 0)
      return std::nullopt;
    return state == 1;
  }
};

bool becomes(const std::atomic<bool> &flag) {
  for (int i = 0; i < 200 && !flag; ++i)
    std::this_thread::sleep_for(10ms);
  return flag;
}

TEST(HttpServer, StreamsAPipeChunkedOrToAnExactLength) {
  struct Case {
    std::string path;
    std::optional<std::int64_t> length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/chunked", {}, "hello world"},
      {"/padded", 16, std::string("hello world") + std::string(5, '\0')},
      {"/cut", 5, "hello"},
  };
  std::map<std::string, std::optional<std::int64_t>> lengths;
  for (const auto &c : cases)
    lengths[c.path] = c.length;
  LiveServer s([&](Request &req) {
    Pipe p;
    p.write("hello ");
    p.write("world");
    p.closeWriter();
    return p.answer(lengths[req.path]);
  });
  Client client(s.port());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client.send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.read(); // on one connection: each body ends where it says
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->header("content-length"), c.length ? std::to_string(*c.length) : "");
    EXPECT_EQ(r->header("transfer-encoding"), c.length ? "" : "chunked");
  }
}

// A file still being written is followed as it grows, chunked or to an
// exact length; one whose producer fails never looks whole, and neither
// does a pipe whose producer ends failing.
TEST(HttpServer, StreamsAGrowingFileAndCutsOneThatFails) {
  testsupport::TempDir dir;
  std::vector<std::thread> writers;
  LiveServer s([&](Request &req) {
    if (req.path == "/pipe-fails") {
      Pipe p;
      p.write("partial");
      p.closeWriter();
      return p.answer({}, std::chrono::seconds(30), false);
    }
    auto file = std::make_shared<GrowingFile>((dir.path() / req.path.substr(1)).c_str());
    file->append("first ");
    const bool fails = req.path == "/fails";
    writers.emplace_back([file, fails] {
      std::this_thread::sleep_for(100ms);
      file->append("second ");
      std::this_thread::sleep_for(100ms);
      file->append("third");
      file->state = fails ? 2 : 1;
    });
    Response r;
    r.stream = std::make_shared<Stream>();
    r.stream->producer = file;
    if (req.path == "/exact")
      r.stream->length = 20;
    return r;
  });
  auto chunked = harness::request(s.port(), "GET", "/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "first second third");
  EXPECT_EQ(chunked->header("transfer-encoding"), "chunked");
  auto exact = harness::request(s.port(), "GET", "/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, std::string("first second third") + std::string(2, '\0'));
  EXPECT_FALSE(harness::request(s.port(), "GET", "/fails"));
  EXPECT_FALSE(harness::request(s.port(), "GET", "/pipe-fails"));
  for (auto &w : writers)
    w.join();
}

// A file whose writing stops short hands the rest over to a pipe: the body
// goes on from the file's last byte, chunked or to an exact length, and is
// whole only when the pipe's producer ends well.
TEST(HttpServer, AFileThatStopsShortGoesOnThroughAPipe) {
  struct StopsShort final : Producer {
    GrowingFile file;
    std::shared_ptr<Producer> pipe;
    std::atomic<bool> handed{false};
    explicit StopsShort(const char *path) : file(path) {}
    int fd() const override { return file.fd(); }
    bool isFile() const override { return true; }
    std::int64_t written() const override { return file.written(); }
    std::optional<bool> ended() override { return std::nullopt; }
    std::shared_ptr<Producer> rest() override { return handed ? pipe : nullptr; }
  };
  testsupport::TempDir dir;
  std::vector<std::jthread> writers; // joined however the test ends
  LiveServer s([&](Request &req) {
    auto stops = std::make_shared<StopsShort>((dir.path() / req.path.substr(1)).c_str());
    stops->file.append("from the file, ");
    Pipe p;
    stops->pipe = p.answer({}, std::chrono::seconds(30), req.path != "/fails").stream->producer;
    writers.emplace_back([stops, p]() mutable {
      std::this_thread::sleep_for(50ms);
      stops->file.append("still the file, ");
      stops->handed = true;
      std::this_thread::sleep_for(50ms);
      p.write("then the pipe");
      p.closeWriter();
    });
    Response r;
    r.stream = std::make_shared<Stream>();
    r.stream->producer = stops;
    if (req.path == "/exact")
      r.stream->length = 50;
    return r;
  });
  const std::string whole = "from the file, still the file, then the pipe";
  auto chunked = harness::request(s.port(), "GET", "/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, whole);
  auto exact = harness::request(s.port(), "GET", "/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, whole + std::string(50 - whole.size(), '\0'));
  EXPECT_FALSE(harness::request(s.port(), "GET", "/fails"));
}

// A producer that falls silent, or a client that stops reading or leaves:
// the answer is let go (its producer stopped), the body never looks whole,
// and a client that does not read holds the producer back.
TEST(HttpServer, StreamEndsWithItsProducerOrItsClient) {
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<std::int64_t> written{0};
  std::vector<std::thread> writers;
  std::shared_ptr<std::atomic<bool>> silentReleased, endlessReleased;
  LiveServer s([&](Request &req) {
    Pipe p;
    if (req.path == "/silent") {
      p.write("abc"); // and then nothing, the write end still open
      silentReleased = p.released;
      writers.emplace_back([fd = p.writeEnd] {
        std::this_thread::sleep_for(2s);
        ::close(fd);
      });
      return p.answer({}, 200ms);
    }
    endlessReleased = p.released;
    writers.emplace_back([fd = p.writeEnd, &written] {
      const std::string block(64 * 1024, 'x');
      while (::write(fd, block.data(), block.size()) > 0)
        written += static_cast<std::int64_t>(block.size());
      ::close(fd);
    });
    return p.answer();
  });

  Client silent(s.port());
  ASSERT_TRUE(silent.send("GET /silent HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(silent.read()); // no last chunk: the body is cut, not complete
  EXPECT_TRUE(becomes(*silentReleased));

  {
    Client reader(s.port());
    ASSERT_TRUE(reader.send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(500ms);
    // The pipe and the sockets' buffers, not the whole output.
    EXPECT_LT(written.load(), 16 << 20);
    EXPECT_FALSE(*endlessReleased);
  }
  EXPECT_TRUE(becomes(*endlessReleased));
  for (auto &w : writers)
    w.join();
}

// HEAD gets the header the handler's answer has, whatever its body is made
// of, and none of the body: a file is not read, a stream's producer is let
// go unread (a transcode is stopped), and the connection serves the next
// request.
TEST(HttpServer, HeadSendsTheHeaderAloneAndKeepsTheConnection) {
  testsupport::TempDir dir;
  const std::string path = dir / "five-thousand";
  {
    const std::string content(5000, 'x');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, content.data(), content.size()), 5000);
    ::close(fd);
  }
  std::mutex mu;
  std::vector<int> writers;
  std::shared_ptr<std::atomic<bool>> released;
  LiveServer s([&](Request &req) {
    if (req.path == "/file") {
      Response r;
      r.file = std::make_shared<File>(::open(path.c_str(), O_RDONLY));
      r.parts = {{"", 0, 5000}};
      r.headers.set("Content-Type", "audio/mpeg");
      r.headers.set("Accept-Ranges", "bytes");
      r.headers.set("Content-Length", "5000");
      return r;
    }
    if (req.path == "/chunked" || req.path == "/exact") {
      Pipe p; // its writer never ends: a HEAD must not wait for it
      p.write("hello");
      std::lock_guard lock(mu);
      writers.push_back(p.writeEnd);
      released = p.released;
      auto r = p.answer(req.path == "/exact" ? std::optional<std::int64_t>(123) : std::nullopt);
      r.headers.set("Content-Type", "audio/ogg");
      return r;
    }
    return Response::text(200, "hello");
  });
  struct Case {
    std::string path, length, encoding, type;
    bool stream;
  };
  const std::vector<Case> cases = {
      {"/file", "5000", "", "audio/mpeg", false},
      {"/chunked", "", "chunked", "audio/ogg", true},
      {"/exact", "123", "", "audio/ogg", true},
      {"/text", "5", "", "text/plain; charset=utf-8", false},
  };
  Client c(s.port());
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.path);
    ASSERT_TRUE(c.send("HEAD " + tc.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), tc.length);
    EXPECT_EQ(head->header("transfer-encoding"), tc.encoding);
    EXPECT_EQ(head->header("content-type"), tc.type);
    if (tc.stream) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(becomes(*released));
    }
    // Any body byte sent would stand where this answer's status line must.
    ASSERT_TRUE(c.send("GET /text HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "hello");
  }
  std::lock_guard lock(mu);
  for (int fd : writers)
    ::close(fd);
}

TEST(HttpServer, AddressInUseFailsWithSystemMessage) {
  LiveServer first(echo());
  ServerOptions options;
  options.address = "127.0.0.1:" + std::to_string(first.port());
  Server second(options, echo());
  auto st = second.listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "listen tcp " + options.address + ": bind: address already in use");
}

} // namespace
} // namespace tamberlo::http
