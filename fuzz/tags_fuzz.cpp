// The tag reader on arbitrary bytes, through an in-memory file, exactly as
// the scanner calls it: readTags on an open descriptor that stays the
// caller's. Checks that the descriptor stays open and no other leaks, and
// that the values read are in their documented ranges.
//
// TagLib comes from the distribution and is not instrumented: its own code
// gives no coverage feedback, and only the memory errors that pass through
// intercepted calls (memcpy and the like) or crash outright are seen inside
// it.
#include "library/tags.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

int lowestFreeDescriptor() {
  int fd = ::dup(0);
  check(fd >= 0);
  ::close(fd);
  return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int memfd = ::memfd_create("tags-fuzz", MFD_CLOEXEC);
  check(memfd >= 0);
  check(::ftruncate(memfd, 0) == 0);
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::pwrite(memfd, data + written, size - written, static_cast<off_t>(written));
    check(n > 0);
    written += static_cast<std::size_t>(n);
  }
  check(::lseek(memfd, 0, SEEK_SET) == 0);

  const int freeBefore = lowestFreeDescriptor();
  auto tags = tamberlo::library::readTags(memfd);
  check(::fcntl(memfd, F_GETFD) >= 0);
  check(lowestFreeDescriptor() == freeBefore);
  if (tags) {
    check(tags->lengthMs >= 0);
    check(tags->track >= 0 && tags->disc >= 0);
  } else {
    check(!tags.error().message().empty());
  }

  // The position reader sees tag text of any shape.
  const std::string_view text(reinterpret_cast<const char *>(data),
                              std::min<std::size_t>(size, 64));
  const int position = tamberlo::library::positionNumber(text);
  check(position >= 0);
  return 0;
}
