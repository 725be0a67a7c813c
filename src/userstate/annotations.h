// Per-user state: annotations.
#pragma once

#include "store/annotations.h"

namespace tamberlo::userstate {} // namespace tamberlo::userstate
