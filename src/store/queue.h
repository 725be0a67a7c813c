// Named SQL of per-user state: queue.
#pragma once

#include "store/store.h"

namespace tamberlo::store {} // namespace tamberlo::store
