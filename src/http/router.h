// A path router in the style the handlers expect: routes with "{name}"
// segments, sub-routers mounted at a prefix (their middleware runs before
// their own routing), inline groups (middleware wraps only the group's
// routes), a per-router not-found handler, and the default 404 and 405.
// A GET route answers HEAD as well, unless a HEAD route of its own is
// there: the handler runs as for GET (it sees the method HEAD) and the
// server sends the answer's header alone, so both carry the same fields.
#pragma once

#include "http/http.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::http {

class Router {
public:
  Router();
  ~Router();
  Router(const Router &) = delete;
  Router &operator=(const Router &) = delete;

  // Middleware for every request that reaches this router, before lookup.
  void use(Middleware mw);

  void handle(std::string_view method, std::string_view pattern, Handler h);
  // A route whose handler never blocks (no database, no files): the server
  // may answer it on the I/O thread without a hop to the workers.
  void handleInline(std::string_view method, std::string_view pattern, Handler h);
  void get(std::string_view pattern, Handler h) { handle("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { handle("POST", pattern, std::move(h)); }

  // A sub-router answering below prefix; the longest matching prefix wins.
  Router &route(std::string_view prefix, const std::function<void(Router &)> &build = {});
  // An inline group: routes registered on it share this router's paths, and
  // the group's middleware wraps only those routes.
  Router &group(const std::function<void(Router &)> &build = {});

  void notFound(Handler h);

  // Answers the request (runs the middleware chain and the route).
  Response serve(Request &req) const;
  // True when the request goes to an inline route of this router itself
  // (not a sub-router, not a group), so serving it cannot block.
  bool runsInline(const Request &req) const;

  // The pattern of the route the request's path goes to, with the prefixes
  // of the routers above it ("/api/albums/{id}"), whatever its method; a
  // router's own not-found answer is "<prefix>/*"; empty when nothing
  // takes the path. A bounded name for the logs and the metrics.
  std::string patternOf(const Request &req) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Router &owner(); // the router holding the paths: this one, or a group's
  Router *groupParent_ = nullptr;
  std::vector<Middleware> groupMiddleware_;
  explicit Router(Router *groupParent);
};

// Middleware that gives every request an identifier: the client's
// "X-Request-Id" or one unique within the process.
Middleware requestId();
const std::string *requestIdOf(const Request &req);

// Middleware that turns an escaped exception into a 500 with an empty body,
// logging the exception to standard error.
Middleware recoverer();

} // namespace tamberlo::http
