// The Subsonic API under /rest: Mount attaches it, Config chooses the
// credential forms. Everything else of the package is its own business.
#pragma once

#include "subsonic/authentication.h"
#include "subsonic/handlers.h"
