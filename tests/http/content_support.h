// Shared pieces of the content-serving tests: a scratch directory, files
// with known bytes and times, the body a Response would put on the wire,
// and a strict reader of multipart/byteranges bodies.
#pragma once

#include "common/time.h"
#include "http/http.h"
#include "support/tempdir.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlo::http::testing {

using testsupport::TempDir;

// n bytes that differ from position to position, so an offset slip shows.
std::string patternBytes(std::size_t n);

// Writes bytes to path and sets its modification time.
void writeFileAt(const std::string &path, const std::string &bytes, Timestamp modTime);

// The bytes a Response sends: its string body, or its parts with the file
// ranges read from the file.
std::string wireBody(const Response &res);

struct Part {
  std::map<std::string, std::string> headers; // lower-case names
  std::string data;
};
// Parses a multipart/byteranges body given the response's Content-Type.
// Either a preamble CRLF before the first delimiter or none is accepted;
// anything else out of place is an error (returned as text in error).
std::optional<std::vector<Part>> parseByteranges(const std::string &contentType,
                                                 const std::string &body, std::string &error);

} // namespace tamberlo::http::testing
