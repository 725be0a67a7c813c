#include "userstate/playlists.h"

#include "support/testdb.h"

#include <gtest/gtest.h>
