#include "support/read_all.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tamberlo::testsupport {

std::string readToEnd(int fd, std::string first) {
  std::string all = std::move(first);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 0)
      return all;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return all;
    if (n > 0)
      all.append(buf, static_cast<std::size_t>(n));
  }
}

} // namespace tamberlo::testsupport
