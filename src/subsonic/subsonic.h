// The Subsonic API under /rest: Mount attaches it, Config chooses the
// credential forms. Everything else of the package is its own business.
#pragma once

#include "subsonic/authentication.h"
#include "subsonic/handlers.h"

#include <string_view>

namespace tamberlo::subsonic {

// The endpoint a route pattern of this API names ("/rest/getAlbum.view" →
// "getAlbum"), "unknown" for its own not-found answer ("/rest/*"), empty
// for a route outside /rest.
std::string_view endpointOfRoute(std::string_view route);

} // namespace tamberlo::subsonic
