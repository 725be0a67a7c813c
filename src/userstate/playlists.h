// Per-user state: playlists.
#pragma once

#include "store/playlists.h"

namespace tamberlo::userstate {} // namespace tamberlo::userstate
