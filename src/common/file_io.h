// Small helpers over descriptors and file status that several components
// need alike.
#pragma once

#include "common/error.h"
#include "common/oserror.h"

#include <cerrno>
#include <chrono>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo {

// Writes all of bytes to fd, through short writes and interruptions. The
// error is the system's message.
inline Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errnoMessage(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A file's modification time, to the nanosecond.
inline std::chrono::system_clock::time_point modifiedTime(const struct stat &st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

} // namespace tamberlo
