#include "userstate/playlists.h"

namespace tamberlo::userstate {} // namespace tamberlo::userstate
