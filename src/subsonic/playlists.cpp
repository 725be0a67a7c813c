// Playlists (none are kept yet).
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

namespace tamberlo::subsonic {
http::Response Handlers::getPlaylists(http::Request &req) const {
  return answer<"playlists">(req, PlaylistsContainer{});
}

} // namespace tamberlo::subsonic
