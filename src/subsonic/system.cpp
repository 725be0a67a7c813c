// System: ping, licence, the OpenSubsonic extensions and whose API key a
// request carries.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

namespace tamberlo::subsonic {
http::Response Handlers::ping(http::Request &req) const {
  return okEnvelope(req);
}

std::vector<OpenSubsonicExtension> openSubsonicExtensions() {
  return {
      {"apiKeyAuthentication", {1}}, {"formPost", {1}},        {"indexBasedQueue", {1}},
      {"songLyrics", {1}},           {"transcodeOffset", {1}}, {"transcoding", {1}},
  };
}

http::Response Handlers::getLicense(http::Request &req) const {
  return answer<"license">(req, License{.Valid = true});
}

http::Response Handlers::getOpenSubsonicExtensions(http::Request &req) const {
  OpenSubsonicExtensionsResponse resp{NewEnvelope(kStatusOK)};
  resp.Extensions = openSubsonicExtensions();
  return Write(req, resp);
}

http::Response Handlers::tokenInfo(http::Request &req) const {
  // The middleware has matched the key; without one there is no token to
  // describe.
  if (params(req)->get("apiKey").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingAPIKey);
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  return answer<"tokenInfo">(req, TokenInfo{.Username = user->Username});
}

} // namespace tamberlo::subsonic
