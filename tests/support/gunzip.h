// Reading back what the server compressed.
#pragma once

#include <optional>
#include <string>

namespace tamberlo::testsupport {

// The gzip file's content, or nothing when it is not one whole gzip file.
std::optional<std::string> gunzip(const std::string &packed);

} // namespace tamberlo::testsupport
