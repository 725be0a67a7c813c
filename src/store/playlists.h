// Named SQL of per-user state: playlists.
#pragma once

#include "store/store.h"

namespace tamberlo::store {} // namespace tamberlo::store
