#include "userstate/annotations.h"

#include "support/testdb.h"

#include <gtest/gtest.h>
