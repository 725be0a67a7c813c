#include "userstate/queue.h"

#include "support/testdb.h"

#include <gtest/gtest.h>
