// Per-user state: queue.
#pragma once

#include "store/queue.h"

namespace tamberlo::userstate {} // namespace tamberlo::userstate
