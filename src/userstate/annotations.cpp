#include "userstate/annotations.h"

namespace tamberlo::userstate {} // namespace tamberlo::userstate
