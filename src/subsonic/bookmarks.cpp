// Bookmarks and the saved play queue (none are kept yet).
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

namespace tamberlo::subsonic {
http::Response Handlers::getPlayQueue(http::Request &req) const {
  // No saved queue: the envelope without a payload.
  return Write(req, PingResponse{NewEnvelope(kStatusOK)});
}

} // namespace tamberlo::subsonic
