// The HTTP vocabulary every handler speaks: requests, responses, handlers and
// middleware. Handlers are plain functions of a request that return a
// response; they run on worker threads and never touch a socket, so they are
// testable without a network. Nothing here includes Beast.
#pragma once

#include "common/error.h"
#include "common/producer.h"

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlo::http {

// Case-insensitive header list that keeps order and repeated names.
class Headers {
public:
  std::optional<std::string_view> get(std::string_view name) const; // first value
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  void set(std::string name, std::string value); // replaces every value of the name
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>> &all() const { return fields_; }

private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Spaces and tabs at both ends removed (HTTP's optional white space).
std::string_view trimOWS(std::string_view s);

// The field joins the headers' Vary, unless it is there already (any letter
// case) or "*" says that every field counts; several Vary lines become one.
void addVary(Headers &headers, std::string_view field);

// Ordered key/value pairs from a query string or form body.
class Params {
public:
  std::optional<std::string_view> first(std::string_view key) const;
  // The first value, or empty text when absent.
  std::string_view get(std::string_view key) const { return first(key).value_or(""); }
  std::vector<std::string_view> values(std::string_view key) const;
  bool has(std::string_view key) const { return first(key).has_value(); }
  void add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>> &all() const { return pairs_; }

private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=2" as Go's url.ParseQuery does: "+" is a space, pairs with
// bad percent-encoding or a ";" are dropped, the rest kept in order.
Params parseQuery(std::string_view raw);
// Percent-decoding; nullopt on a malformed escape. plusIsSpace for queries.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

struct Cookie {
  std::string name;
  std::string value;
};
// Cookies of a request's "Cookie" headers, as Go's net/http reads them.
std::vector<Cookie> parseCookies(const Headers &headers);

struct Request {
  std::string method;
  std::string target;   // as sent on the request line
  std::string path;     // percent-decoded path
  std::string rawQuery; // the part after "?", undecoded
  Headers headers;
  std::string body;
  std::string remoteAddress; // "host:port" of the peer
  bool tls = false;
  // The client's address when a trusted proxy forwarded the request for it
  // (X-Forwarded-For); empty otherwise.
  std::string forwardedFor;

  // The client's address without a port: what counts as one client. Behind
  // a trusted proxy, the address it forwarded for.
  std::string_view clientHost() const {
    if (!forwardedFor.empty())
      return forwardedFor;
    const auto colon = remoteAddress.rfind(':');
    return colon == std::string::npos ? std::string_view(remoteAddress)
                                      : std::string_view(remoteAddress).substr(0, colon);
  }

  // Fires when the client goes away or the server gives up on the request.
  std::stop_token stop;

  // Set by the request-identifier middleware: the client's X-Request-Id or
  // one unique within the process.
  std::string requestId;

  // The name of the user the request was authenticated as, set by the
  // guard that did it, for the access log.
  std::string user;

  Params query() const { return parseQuery(rawQuery); }
  std::optional<std::string> cookie(std::string_view name) const;

  // URL parameters ("{id}") filled in by the router.
  std::string_view param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> params;

  // Request-scoped values, keyed by the address of a private tag so that no
  // package can read another's entry.
  template <typename T> void setValue(const void *key, T value) {
    values_[key] = std::make_shared<std::any>(std::move(value));
  }
  template <typename T> const T *value(const void *key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(it->second.get());
  }

  // Routing state: the part of the path still to be matched by sub-routers.
  std::string routePath;

private:
  std::map<const void *, std::shared_ptr<std::any>> values_;
};

// An open file to send from, closed when the last response using it goes.
class File {
public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// One piece of a streamed body: literal text, or a range of the file.
struct BodyPart {
  std::string text;
  std::int64_t offset = 0;
  std::int64_t length = -1; // -1: this part is text; otherwise a file range
};

// A body made while it is sent: what a producer (a child process) writes,
// read only as fast as the client takes it. From a pipe, a slow client
// pauses the producer instead of filling memory; from a file still being
// written, the client follows it.
struct Stream {
  // Kept until the body is sent or the client is gone; letting it go stops
  // the producer. A producer that ends failing cuts the body short.
  std::shared_ptr<Producer> producer;
  std::string first; // bytes read from a pipe before the answer was started
  // An exact Content-Length: the body is cut there, or padded with zero
  // bytes when the producer ends sooner, so a client that trusts it never
  // waits for bytes that will not come. Without it the body is chunked (on
  // HTTP/1.0, ended by closing the connection).
  std::optional<std::int64_t> length;
  // The producer is given up when it writes nothing for this long.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // When set, the body is streamed from this file as the parts say (the
  // string body above is ignored). Content-Length must be set by the caller.
  std::shared_ptr<File> file;
  std::vector<BodyPart> parts;

  // When set, the body is streamed from it (body and file are ignored).
  std::shared_ptr<Stream> stream;

  // An API's own failure code inside an answer that is a success for HTTP
  // (a Subsonic failure envelope), for the logs and the metrics; never sent.
  std::optional<int> failureCode;

  // Close the connection after this response (or without one, see abort).
  bool close = false;
  // Drop the connection without sending anything.
  bool abort = false;

  static Response text(int status, std::string body,
                       std::string contentType = "text/plain; charset=utf-8");
  static Response json(int status, std::string body);
  static Response empty(int status);
  // 200 with the body streamed from the producer (see Stream), after first.
  static Response streamed(std::string contentType, std::shared_ptr<Producer> producer,
                           std::string first, std::optional<std::int64_t> length = {});
};

// The plain-text error reply: status, "text/plain; charset=utf-8", nosniff,
// and the message followed by a line feed.
Response plainError(int status, std::string_view message);

// What became of one request: for the access log and the metrics.
struct Exchange {
  int status = 0;                 // 0: no answer was sent (dropped, or the client left first)
  std::optional<int> failureCode; // Response::failureCode
  std::int64_t bodyBytes = 0;     // body bytes written
  std::chrono::steady_clock::duration elapsed{}; // from the whole header to the last byte
  bool complete = true;                          // false: the body was cut short
};

using Handler = std::function<Response(Request &)>;
using Middleware = std::function<Handler(Handler)>;

} // namespace tamberlo::http
