// Cross-origin access as browsers ask for it (the Fetch standard's CORS
// protocol), as middleware: open to every page for an API whose
// credentials travel in its parameters, or open with credentials to a
// configured list of origins.
//
// A preflight is an OPTIONS request; it is answered 204 by the middleware
// itself, so nothing after it (authentication, routing) sees one.
#pragma once

#include "common/error.h"
#include "http/http.h"

#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::http {

// The answer headers a page's script may read beyond the always readable
// ones: what a player needs to follow a ranged media answer.
inline constexpr std::string_view kExposedHeaders =
    "Content-Length, Content-Range, Accept-Ranges, Content-Type";

// How long a browser may keep a preflight's answer (browsers cap it lower).
inline constexpr int kPreflightMaxAgeSeconds = 86400;

// Every answer carries "Access-Control-Allow-Origin: *" and the exposed
// headers, and every OPTIONS request is a preflight answered 204 allowing
// `methods` and the request headers the browser names. Never with
// credentials: a browser sends no cookie to such an API, so a page can use
// only credentials it already holds. For an API that reads no cookie.
Middleware openCors(std::string methods);

// The origins allowed to call an API with credentials (its cookies), each
// exactly as a browser writes it in Origin: "scheme://host[:port]".
class CorsOrigins {
public:
  CorsOrigins() = default;
  // Each entry "http://host[:port]" or "https://host[:port]": the scheme
  // and host in any letter case (kept in lower case), a default port (80,
  // 443) dropped, as browsers leave it out. Error kind Invalid naming the
  // entry for anything else: a path (a trailing "/" included), a query, a
  // user, another scheme, "null", and "*", which a browser never accepts
  // for a call with credentials.
  static Result<CorsOrigins> parse(const std::vector<std::string> &entries);

  bool empty() const { return origins_.empty(); }
  // Whether an Origin header value is one of the list, compared exactly.
  bool allows(std::string_view origin) const;

private:
  std::vector<std::string> origins_;
};

// For a request whose Origin is in the list: its answer carries that
// origin in "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials:
// true" and the exposed headers, and an OPTIONS request is a preflight
// answered 204 allowing `methods` and the named request headers. Other
// requests pass unchanged (an OPTIONS to the routes, where none answers it).
// With a list, every answer says "Vary: Origin", since it depends on it;
// without one the middleware does nothing.
Middleware credentialedCors(CorsOrigins origins, std::string methods);

} // namespace tamberlo::http
