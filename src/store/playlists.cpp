#include "store/playlists.h"
#include "store/decode.h"

namespace tamberlo::store {} // namespace tamberlo::store
