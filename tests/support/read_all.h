// Reading what a producer writes, for tests of streamed bodies.
#pragma once

#include "common/producer.h"

#include <string>

namespace tamberlo::testsupport {

// first, then everything read from the non-blocking fd until its end (or
// until it stays silent for 5 s).
std::string readToEnd(int fd, std::string first = {});

// first, then everything the producer writes until it has ended (or falls
// silent for 5 s): a pipe to its end, a growing file up to its last byte
// (and the pipe it hands over to, if it stops short).
std::string readToEnd(Producer &producer, std::string first = {});

} // namespace tamberlo::testsupport
