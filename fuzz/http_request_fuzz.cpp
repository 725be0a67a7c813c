// Raw bytes as a client would send them on one connection: the server's
// request parser with its limits (and once more with tight ones, so the
// limit paths run too), the request construction the session loop does, and
// a router shaped like the process's own (middleware, sub-routers, groups,
// URL parameters, a per-router not-found handler), whose handlers read the
// query string and the cookies.
//
// Beyond memory errors it checks what the handlers rely on: router
// parameters are non-empty single segments, a sub-router only sees paths
// under its prefix, parsed cookies are well-formed, and the query parser
// reads back what an encoder wrote.
#include "http/router.h"
#include "http/server.h"
#include "http/wire.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace tamberlo::http;

void check(bool ok) {
  if (!ok)
    std::abort();
}

// Hands out the input in pieces of varying size, as a socket would, then
// reports the end of the stream.
class FuzzStream {
public:
  FuzzStream(const std::uint8_t *data, std::size_t size)
      : data_(data), size_(size), state_(static_cast<std::uint32_t>(size) * 2654435761u) {}

  using executor_type = boost::asio::any_io_executor;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence &buffers, boost::system::error_code &ec) {
    if (pos_ == size_) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    state_ = state_ * 1103515245u + 12345u;
    std::size_t piece = 1 + (state_ >> 16) % 64;
    if ((state_ & 3) == 0)
      piece = size_; // sometimes everything that is left
    piece = std::min(piece, size_ - pos_);
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_ + pos_, piece));
    pos_ += n;
    return n;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence &buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec)
      throw boost::system::system_error(ec);
    return n;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
};

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads everything a handler may read, and checks the parsers against each
// other.
Response inspect(Request &req, std::string_view route) {
  Params query = req.query();
  std::string encoded;
  for (const auto &[k, v] : query.all()) {
    if (!encoded.empty())
      encoded += '&';
    encoded += queryEscape(k) + "=" + queryEscape(v);
  }
  Params again = parseQuery(encoded);
  check(again.all() == query.all());

  for (const auto &c : parseCookies(req.headers)) {
    check(!c.name.empty());
    check(c.name.find_first_of(";= \t") == std::string::npos);
    check(c.value.find(';') == std::string::npos);
  }
  (void)req.cookie("tamberlo_session");

  for (const auto &[name, value] : req.params) {
    check(!value.empty());
    check(value.find('/') == std::string::npos);
  }
  return Response::text(200, std::string(route) + " " + std::string(query.get("id")));
}

Handler at(std::string_view route) {
  return [route](Request &req) { return inspect(req, route); };
}

// A guard in the style of the real ones: refuses without a credential.
Middleware guard() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request &req) {
      if (!req.cookie("tamberlo_session") && !req.headers.has("Authorization") &&
          !req.headers.has("X-API-Token"))
        return plainError(401, "unauthenticated");
      return next(req);
    };
  };
}

// Checks that a sub-router only sees requests below its prefix.
Middleware under(std::string prefix) {
  return [prefix](Handler next) -> Handler {
    return [prefix, next = std::move(next)](Request &req) {
      check(req.path == prefix || req.path.starts_with(prefix + "/"));
      check(!req.routePath.empty() && req.routePath.front() == '/');
      return next(req);
    };
  };
}

const Router &root() {
  static Router *r = [] {
    auto *r = new Router();
    r->use(requestId());
    r->use(recoverer());
    r->handleInline("GET", "/healthz", at("healthz"));
    r->route("/api", [](Router &api) {
      api.use(under("/api"));
      api.post("/auth/login", at("login"));
      api.group([](Router &g) {
        g.use(guard());
        g.post("/auth/logout", at("logout"));
        g.get("/me", at("me"));
        g.get("/artists", at("artists"));
        g.get("/artists/{id}", at("artist"));
        g.get("/albums/{id}", at("album"));
        g.get("/tracks/{id}", at("track"));
        g.get("/search", at("search"));
      });
    });
    r->route("/api/admin", [](Router &admin) {
      admin.use(under("/api/admin"));
      admin.use(guard()); // before routing: unknown paths stay hidden too
      admin.post("/scan", at("scan"));
    });
    r->route("/rest", [](Router &rest) {
      rest.use(under("/rest"));
      rest.use(guard());
      for (const char *name : {"/ping", "/getAlbum", "/getArtist", "/stream", "/getCoverArt"}) {
        rest.handle("GET", name, at(name));
        rest.handle("GET", std::string(name) + ".view", at(name));
        rest.handle("POST", std::string(name) + ".view", at(name));
      }
      rest.get("/x/{a}/{b}", at("two"));
      rest.notFound([](Request &) { return Response::text(200, "subsonic not found"); });
    });
    return r;
  }();
  return *r;
}

void serveConnection(const std::uint8_t *data, std::size_t size, std::size_t headerLimit,
                     std::size_t bodyLimit) {
  FuzzStream stream(data, size);
  beast::flat_buffer buffer;
  // The session loop: one parser per request, pipelined requests in turn.
  for (int i = 0; i < 16; ++i) {
    boost::system::error_code ec;
    wire::RequestParser parser; // the server's parser

    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    parser.body_limit(bodyLimit);
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec)
      return;
    if (!parser.is_done()) {
      bhttp::read(stream, buffer, parser, ec);
      if (ec)
        return;
    }
    auto msg = parser.release();
    check(msg.body().size() <= bodyLimit);
    for (const auto &field : msg)
      check(field.value().size() <= wire::RequestParser::kMaxFieldSize);
    const bool keepAlive = msg.keep_alive();
    Request req = wire::toRequest(std::move(msg));
    if (!wire::splitTarget(req.target, req.path, req.rawQuery))
      return; // answered 400 and closed
    check(req.path == "*" || req.path.front() == '/');
    if (root().runsInline(req))
      check(req.path == "/healthz");
    Response res = root().serve(req);
    check(res.status >= 200 && res.status <= 599);
    check(requestIdOf(req) != nullptr);
    if (!keepAlive)
      return;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const ServerOptions defaults;
  serveConnection(data, size, defaults.headerLimit, defaults.bodyLimit);
  serveConnection(data, size, 200, 64);
  return 0;
}
