/*
 * Makes known input for the content tests and turns their results back into plain bytes.
 * patternBytes supplies content, writeFileAt puts it on disk with a chosen modification time,
 * wireBody assembles what a Response would send, and parseByteranges splits a multipart body into
 * headers and data. No state is kept between calls, and the pattern restarts from the same seed,
 * so a test can cut its expected slices from its own copy.
 */
#include "content_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::http::testing {

// A 32-bit xorshift with a fixed nonzero seed, whose state therefore never becomes zero and sticks
// there. A longer result begins with the same bytes as a shorter one.
std::string patternBytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

void writeFileAt(const std::string &path, const std::string &bytes, Timestamp modTime) {
  {
    // The inner block closes the stream before utimensat runs; bytes flushed later would move the
    // modification time to now.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  auto us = modTime.time_since_epoch().count();
  timespec times[2];
  // The count is in microseconds: a remainder of 250,000 becomes 250,000,000 ns. Access and
  // modification time are set alike.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(us / 1'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string wireBody(const Response &res) {
  if (!res.file)
    return res.body;
  std::string out;
  for (const auto &part : res.parts) {
    // A negative length marks a part that carries its own text instead of a file range.
    if (part.length < 0) {
      out += part.text;
      continue;
    }
    std::string chunk(static_cast<std::size_t>(part.length), '\0');
    // pread takes its own offset, so parts may come in any order and the descriptor's position is
    // left alone.
    ssize_t n = ::pread(res.file->fd(), chunk.data(), chunk.size(), part.offset);
    EXPECT_EQ(n, part.length);
    out += chunk;
  }
  return out;
}

std::optional<std::vector<Part>> parseByteranges(const std::string &contentType,
                                                 const std::string &body, std::string &error) {
  const std::string prefix = "multipart/byteranges; boundary=";
  if (!contentType.starts_with(prefix)) {
    error = "content type " + contentType;
    return std::nullopt;
  }
  std::string delimiter = "--" + contentType.substr(prefix.size());
  std::size_t pos = 0;
  if (body.starts_with("\r\n"))
    pos = 2;
  if (body.compare(pos, delimiter.size(), delimiter) != 0) {
    error = "body does not open with the delimiter";
    return std::nullopt;
  }
  pos += delimiter.size();
  std::vector<Part> parts;
  while (true) {
    if (body.compare(pos, 2, "--") == 0) {
      if (body.substr(pos + 2) != "\r\n") {
        error = "bytes after the closing delimiter";
        return std::nullopt;
      }
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      error = "no line end after a delimiter";
      return std::nullopt;
    }
    pos += 2;
    Part part;
    while (true) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) {
        error = "unterminated part header";
        return std::nullopt;
      }
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty())
        break;
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        error = "malformed part header " + line;
        return std::nullopt;
      }
      std::string name = line.substr(0, colon);
      for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      part.headers[name] = value;
    }
    // The CRLF before a delimiter belongs to the delimiter, not to the data, so an empty part
    // still needs one after its blank header line.
    auto next = body.find("\r\n" + delimiter, pos);
    if (next == std::string::npos) {
      error = "part without a following delimiter";
      return std::nullopt;
    }
    part.data = body.substr(pos, next - pos);
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

} // namespace tamberlo::http::testing
