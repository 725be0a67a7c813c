// Reading what a producer writes into a pipe, for tests of streamed bodies.
#pragma once

#include <string>

namespace tamberlo::testsupport {

// first, then everything read from the non-blocking fd until its end (or
// until it stays silent for 5 s).
std::string readToEnd(int fd, std::string first = {});

} // namespace tamberlo::testsupport
