#include "store/queue.h"
#include "store/decode.h"

namespace tamberlo::store {} // namespace tamberlo::store
