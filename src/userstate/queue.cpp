#include "userstate/queue.h"

namespace tamberlo::userstate {} // namespace tamberlo::userstate
