#include "http/cors.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tamberlo::http {
namespace {

// Allowed when the browser names no request headers, or names them in a
// form not echoed: what the clients of both APIs send.
constexpr std::string_view kDefaultRequestHeaders =
    "Authorization, Content-Type, Range, X-Requested-With, X-API-Token";

// Longest Access-Control-Request-Headers echoed; a browser names a few.
constexpr std::size_t kMaxEchoedHeaders = 1024;

bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z')
    return true;
  if (c >= 'A' && c <= 'Z')
    return true;
  if (c >= '0' && c <= '9')
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The request headers a preflight allows: the ones the browser names,
// when they are a plain list of field names, else the default list.
std::string allowedHeaders(const Request &req) {
  const auto asked = trimOWS(req.headers.get("Access-Control-Request-Headers").value_or(""));
  const bool plainList =
      !asked.empty() && asked.size() <= kMaxEchoedHeaders && std::ranges::all_of(asked, [](char c) {
        return tokenChar(c) || c == ',' || c == ' ' || c == '\t';
      });
  return std::string(plainList ? asked : kDefaultRequestHeaders);
}

Response preflight(const Request &req, const std::string &methods) {
  Response res = Response::empty(204);
  res.headers.set("Access-Control-Allow-Methods", methods);
  res.headers.set("Access-Control-Allow-Headers", allowedHeaders(req));
  res.headers.set("Access-Control-Max-Age", std::to_string(kPreflightMaxAgeSeconds));
  addVary(res.headers, "Access-Control-Request-Headers");
  return res;
}

void allowOrigin(Headers &headers, std::string origin) {
  headers.set("Access-Control-Allow-Origin", std::move(origin));
  headers.set("Access-Control-Expose-Headers", std::string(kExposedHeaders));
}

Error invalidOrigin(std::string_view entry, std::string_view why) {
  return Error("cors origin \"" + std::string(entry) + "\": " + std::string(why),
               ErrorKind::Invalid);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  return out;
}

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool ipv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// The origin as a browser serializes it, or why the entry is none.
Result<std::string> normalOrigin(std::string_view entry) {
  if (entry == "*")
    return fail(invalidOrigin(entry, "not allowed: a browser sends no credentials to \"*\"; "
                                     "list each origin"));
  const auto schemeEnd = entry.find("://");
  if (schemeEnd == std::string_view::npos)
    return fail(invalidOrigin(entry, "not scheme://host[:port]"));
  const std::string scheme = lower(entry.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https")
    return fail(invalidOrigin(entry, "the scheme must be http or https"));
  const std::string authority = lower(entry.substr(schemeEnd + 3));
  if (authority.find_first_of("/?#") != std::string::npos)
    return fail(
        invalidOrigin(entry, "an origin has no path, query or fragment (nor a final \"/\")"));
  if (authority.find('@') != std::string::npos)
    return fail(invalidOrigin(entry, "an origin names no user"));

  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !std::ranges::all_of(host.substr(1, close - 1), ipv6Char))
      return fail(invalidOrigin(entry, "not a host"));
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':')
        return fail(invalidOrigin(entry, "not a host"));
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else {
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty() || !std::ranges::all_of(host, hostNameChar))
      return fail(invalidOrigin(entry, "not a host"));
  }

  std::string out = scheme + "://" + std::string(host);
  if (authority.size() > host.size()) { // a ":" followed, with or without digits
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535)
      return fail(invalidOrigin(entry, "the port must be 1 to 65535"));
    const unsigned standard = scheme == "http" ? 80 : 443;
    if (number != standard)
      out += ":" + std::to_string(number);
  }
  return out;
}

} // namespace

Result<CorsOrigins> CorsOrigins::parse(const std::vector<std::string> &entries) {
  CorsOrigins out;
  for (const auto &entry : entries) {
    auto origin = normalOrigin(trimOWS(entry));
    if (!origin)
      return fail(std::move(origin.error()));
    if (std::ranges::find(out.origins_, *origin) == out.origins_.end())
      out.origins_.push_back(std::move(*origin));
  }
  return out;
}

bool CorsOrigins::allows(std::string_view origin) const {
  return std::ranges::find(origins_, origin) != origins_.end();
}

Middleware openCors(std::string methods) {
  return [methods = std::move(methods)](Handler next) -> Handler {
    return [methods, next = std::move(next)](Request &req) {
      Response res = req.method == "OPTIONS" ? preflight(req, methods) : next(req);
      allowOrigin(res.headers, "*");
      return res;
    };
  };
}

Middleware credentialedCors(CorsOrigins origins, std::string methods) {
  if (origins.empty())
    return [](Handler next) { return next; };
  return [origins = std::move(origins), methods = std::move(methods)](Handler next) -> Handler {
    return [origins, methods, next = std::move(next)](Request &req) {
      std::string origin(req.headers.get("Origin").value_or(""));
      const bool allowed = !origin.empty() && origins.allows(origin);
      Response res = allowed && req.method == "OPTIONS" ? preflight(req, methods) : next(req);
      addVary(res.headers, "Origin");
      if (allowed) {
        allowOrigin(res.headers, std::move(origin));
        res.headers.set("Access-Control-Allow-Credentials", "true");
      }
      return res;
    };
  };
}

} // namespace tamberlo::http
