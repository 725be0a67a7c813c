// Playing time of an audio file, from the outside program ffprobe or, when
// the stream headers already tell, without starting any process.
#pragma once

#include "common/error.h"
#include "logging/logging.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::library {

// The longest a single ffprobe run may take before it is killed.
inline constexpr std::chrono::milliseconds probeTimeout{std::chrono::seconds(10)};

// Runs "ffprobe -v error -show_entries format=duration -of
// default=noprint_wrappers=1:nokey=1 <path>", found through PATH, without a
// shell, with empty standard input and standard error discarded, and returns
// the container duration in whole milliseconds (truncated, at most
// 2147483647). The child is killed and reaped when the limit passes or stop
// fires. Errors: "ffprobe: <cause>" (start failure, exit status, signal),
// "parse ffprobe output %q: <cause>", "invalid duration: %v".
Result<std::int32_t> probeDurationMs(std::stop_token stop, const std::string &path);
// The same with another limit (tests).
Result<std::int32_t> probeDurationMs(std::stop_token stop, const std::string &path,
                                     std::chrono::milliseconds limit);

// The same for the file open at fd, which ffprobe gets as its standard
// input and reads through /proc/self/fd/0: the very file opened, whatever
// its path names by then.
Result<std::int32_t> probeDurationMs(std::stop_token stop, int fd);

// The output half of the probe: trims, parses and converts.
Result<std::int32_t> parseProbeOutput(std::string_view output);

// Chooses a track's duration: the length from the stream headers when it is
// positive, otherwise probe's answer; when the probe fails too, logs
// "library scan: ffprobe failed" with "path" and "err" and returns 0.
std::int32_t trackDurationMs(std::int32_t headerLengthMs,
                             const std::function<Result<std::int32_t>()> &probe,
                             const logging::Logger &logger, std::string_view path);

} // namespace tamberlo::library
