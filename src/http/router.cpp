#include "http/router.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <execinfo.h>
#include <mutex>
#include <random>
#include <unistd.h>

namespace tamberlo::http {
namespace {

// Views into path, which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParamSegment(std::string_view s) {
  return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

// Whether path is prefix or lies below it.
bool underPrefix(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) &&
                            (prefix == "/" || path[prefix.size()] == '/'));
}

Handler wrap(Handler h, const std::vector<Middleware> &chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    h = (*it)(std::move(h));
  return h;
}

} // namespace

struct Router::Impl {
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;                    // wrapped in its groups' middleware by compose()
    std::vector<const Router *> groups; // outermost first
    bool inlineSafe = false;
  };
  std::vector<Middleware> middleware;
  mutable std::vector<Route> routes; // handlers composed once, see compose()
  using Mount = std::pair<std::string, std::unique_ptr<Router>>; // prefix, sub-router
  std::vector<Mount> subrouters;
  std::vector<std::unique_ptr<Router>> groups;
  Handler notFound;
  // The middleware chain around dispatch and each route's group middleware,
  // composed once on first use: the router does not change after start-up.
  mutable std::once_flag composeOnce;
  mutable Handler chain;

  void compose() const;
  Response dispatch(Request &req) const;
  std::string patternOf(std::string_view path, std::string base) const;
  // The sub-router of the longest prefix path lies under, if any.
  const Mount *mountFor(std::string_view path) const;
  bool matches(const Route &route, const std::vector<std::string_view> &segs,
               std::vector<std::pair<std::string, std::string>> *params) const;
  // The route of this router answering the method at the path: its own,
  // or for HEAD without one the GET route, whose answer the server sends
  // without its body.
  const Route *routeFor(std::string_view method, const std::vector<std::string_view> &segs) const;
};

Router &Router::owner() {
  Router *r = this;
  while (r->groupParent_)
    r = r->groupParent_;
  return *r;
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(Router *groupParent) : groupParent_(groupParent) {}
Router::~Router() = default;

void Router::use(Middleware mw) {
  if (groupParent_)
    groupMiddleware_.push_back(std::move(mw));
  else
    impl_->middleware.push_back(std::move(mw));
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h) {
  // Groups register on the router that owns the paths, remembering which
  // groups' middleware wraps the route.
  std::vector<const Router *> chain;
  for (Router *g = this; g->groupParent_; g = g->groupParent_)
    chain.insert(chain.begin(), g);
  std::vector<std::string> segments;
  for (auto seg : splitSegments(pattern))
    segments.emplace_back(seg);
  owner().impl_->routes.push_back(
      {std::string(method), std::move(segments), std::move(h), std::move(chain)});
}

void Router::handleInline(std::string_view method, std::string_view pattern, Handler h) {
  handle(method, pattern, std::move(h));
  owner().impl_->routes.back().inlineSafe = groupParent_ == nullptr;
}

bool Router::runsInline(const Request &req) const {
  if (groupParent_)
    return false;
  for (const auto &entry : impl_->subrouters)
    if (underPrefix(req.path, entry.first))
      return false;
  const Impl::Route *route = impl_->routeFor(req.method, splitSegments(req.path));
  return route && route->inlineSafe;
}

const Router::Impl::Route *Router::Impl::routeFor(std::string_view method,
                                                  const std::vector<std::string_view> &segs) const {
  const Route *get = nullptr;
  for (const auto &route : routes) {
    if (route.method == method && matches(route, segs, nullptr))
      return &route;
    if (!get && method == "HEAD" && route.method == "GET" && matches(route, segs, nullptr))
      get = &route;
  }
  return get;
}

std::string Router::patternOf(const Request &req) const {
  if (groupParent_)
    return groupParent_->patternOf(req);
  return impl_->patternOf(req.path.empty() ? "/" : req.path, "");
}

const Router::Impl::Mount *Router::Impl::mountFor(std::string_view path) const {
  const Mount *best = nullptr;
  for (const auto &entry : subrouters)
    if (underPrefix(path, entry.first) && (!best || entry.first.size() > best->first.size()))
      best = &entry;
  return best;
}

std::string Router::Impl::patternOf(std::string_view path, std::string base) const {
  if (const Mount *best = mountFor(path)) {
    const std::string_view rest = path.substr(best->first == "/" ? 0 : best->first.size());
    if (best->first != "/")
      base += best->first;
    return best->second->impl_->patternOf(rest.empty() ? "/" : rest, std::move(base));
  }
  const auto segs = splitSegments(path);
  for (const auto &route : routes) {
    if (!matches(route, segs, nullptr))
      continue;
    for (const auto &seg : route.segments) {
      base += '/';
      base += seg;
    }
    return base;
  }
  if (notFound)
    return base + "/*";
  return {};
}

Router &Router::route(std::string_view prefix, const std::function<void(Router &)> &build) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  auto &subrouters = owner().impl_->subrouters;
  subrouters.emplace_back(p, std::make_unique<Router>());
  Router &sub = *subrouters.back().second;
  if (build)
    build(sub);
  return sub;
}

Router &Router::group(const std::function<void(Router &)> &build) {
  auto g = std::unique_ptr<Router>(new Router(this));
  Router &ref = *g;
  owner().impl_->groups.push_back(std::move(g));
  if (build)
    build(ref);
  return ref;
}

void Router::notFound(Handler h) {
  owner().impl_->notFound = std::move(h);
}

Response Router::serve(Request &req) const {
  if (groupParent_)
    return groupParent_->serve(req);
  if (req.routePath.empty())
    req.routePath = req.path.empty() ? "/" : req.path;
  const Impl *impl = impl_.get();
  std::call_once(impl->composeOnce, [impl] { impl->compose(); });
  return impl->chain(req);
}

void Router::Impl::compose() const {
  for (auto &route : routes) {
    for (auto it = route.groups.rbegin(); it != route.groups.rend(); ++it)
      route.handler = wrap(std::move(route.handler), (*it)->groupMiddleware_);
    route.groups.clear();
  }
  chain = wrap([this](Request &r) { return dispatch(r); }, middleware);
}

bool Router::Impl::matches(const Route &route, const std::vector<std::string_view> &segs,
                           std::vector<std::pair<std::string, std::string>> *params) const {
  if (route.segments.size() != segs.size())
    return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto &pat = route.segments[i];
    if (isParamSegment(pat)) {
      if (segs[i].empty())
        return false;
      if (params)
        params->emplace_back(pat.substr(1, pat.size() - 2), segs[i]);
    } else if (pat != segs[i]) {
      return false;
    }
  }
  return true;
}

Response Router::Impl::dispatch(Request &req) const {
  const std::string_view path = req.routePath;

  // The longest mounted prefix takes the request.
  if (const Mount *best = mountFor(path)) {
    std::string rest(path.substr(best->first == "/" ? 0 : best->first.size()));
    req.routePath = rest.empty() ? "/" : rest;
    return best->second->serve(req);
  }

  auto segs = splitSegments(path);
  if (const Route *route = routeFor(req.method, segs)) {
    matches(*route, segs, &req.params);
    return route->handler(req);
  }
  std::vector<std::string> allowed;
  for (const auto &route : routes) {
    if (!matches(route, segs, nullptr) ||
        std::find(allowed.begin(), allowed.end(), route.method) != allowed.end())
      continue;
    allowed.push_back(route.method);
    // A GET route answers HEAD too (see routeFor).
    if (route.method == "GET" && !std::ranges::any_of(routes, [&](const Route &other) {
          return other.method == "HEAD" && matches(other, segs, nullptr);
        }))
      allowed.push_back("HEAD");
  }
  if (!allowed.empty()) {
    Response r = Response::empty(405);
    for (auto &m : allowed)
      r.headers.add("Allow", m);
    return r;
  }
  if (notFound)
    return notFound(req);
  return plainError(404, "404 page not found");
}

namespace {
std::string requestIdPrefix() {
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  std::random_device rd;
  static constexpr char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 10; ++i)
    suffix += alphabet[rd() % (sizeof alphabet - 1)];
  return std::string(host) + "/" + suffix;
}
} // namespace

Middleware requestId() {
  auto prefix = std::make_shared<std::string>(requestIdPrefix());
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [prefix, counter](Handler next) -> Handler {
    return [prefix, counter, next = std::move(next)](Request &req) {
      std::string id;
      if (auto sent = req.headers.get("X-Request-Id"); sent && !sent->empty()) {
        id = *sent;
      } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "-%06llu",
                      static_cast<unsigned long long>(counter->fetch_add(1) + 1));
        id = *prefix + buf;
      }
      req.requestId = std::move(id);
      return next(req);
    };
  };
}

const std::string *requestIdOf(const Request &req) {
  return req.requestId.empty() ? nullptr : &req.requestId;
}

namespace {
void reportPanic(std::string_view what) {
  std::string text = "panic: " + std::string(what) + "\n";
  ::write(STDERR_FILENO, text.data(), text.size());
  void *frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}
} // namespace

Middleware recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request &req) {
      std::string what;
      try {
        return next(req);
      } catch (const std::exception &e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      reportPanic(what);
      if (req.headers.get("Connection") == std::optional<std::string_view>("Upgrade")) {
        Response r;
        r.abort = true;
        return r;
      }
      return Response::empty(500);
    };
  };
}

} // namespace tamberlo::http
