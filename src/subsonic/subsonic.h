// The Subsonic API: the envelope and its encodings, the payload records, the
// helpers its handlers share, authentication, routing and the system
// endpoints.
#pragma once

#include "subsonic/helpers.h"
#include "subsonic/middleware.h"
#include "subsonic/node.h"
#include "subsonic/records.h"
#include "subsonic/response.h"
#include "subsonic/system.h"
