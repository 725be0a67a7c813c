// Named SQL of per-user state: annotations.
#pragma once

#include "store/store.h"

namespace tamberlo::store {} // namespace tamberlo::store
