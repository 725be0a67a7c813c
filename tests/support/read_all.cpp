#include "support/read_all.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <thread>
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

std::string readToEnd(Producer &producer, std::string first) {
  if (!producer.isFile())
    return readToEnd(producer.fd(), std::move(first));
  std::string all = std::move(first);
  const auto start = all.size();
  char buf[65536];
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    const auto offset = static_cast<off_t>(all.size() - start);
    if (offset < producer.written()) {
      const ssize_t n = ::pread(producer.fd(), buf, sizeof buf, offset);
      if (n > 0) {
        all.append(buf, static_cast<std::size_t>(n));
        quietSince = std::chrono::steady_clock::now();
        continue;
      }
    }
    if (auto rest = producer.rest(); rest && producer.written() == offset)
      return readToEnd(*rest, std::move(all));
    if (producer.ended() && producer.written() == offset)
      return all;
    if (std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(5))
      return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace tamberlo::testsupport
