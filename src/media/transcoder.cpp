#include "media/transcoder.h"

#include "common/child_process.h"
#include "common/text.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlo::media {

struct Transcoder::Slots {
  std::mutex mu;
  std::condition_variable_any freed;
  int used = 0;
  int waiting = 0;
  int max = 1;
};

namespace {

// Keeps one slot for as long as it lives.
class Slot {
public:
  explicit Slot(std::shared_ptr<Transcoder::Slots> slots) : slots_(std::move(slots)) {}
  Slot(const Slot &) = delete;
  ~Slot() {
    {
      std::lock_guard lock(slots_->mu);
      --slots_->used;
    }
    slots_->freed.notify_one();
  }

private:
  std::shared_ptr<Transcoder::Slots> slots_;
};

// The process and its slot; members go in reverse order, so ffmpeg is
// killed before its slot is given back.
struct Running {
  std::unique_ptr<Slot> slot;
  UniqueFd errors;
  std::optional<ChildProcess> child;
};

constexpr std::size_t kFirstBytes = 64 * 1024;
constexpr std::size_t kErrorShown = 600;

// What ffmpeg wrote on its standard error, its first lines, on one line.
std::string errorOutput(int fd) {
  std::array<char, kErrorShown> buf{};
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  std::string text(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  for (char &c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  return std::string(text::trimSpace(text));
}

} // namespace

bool isBusy(const Error &error) {
  return error.is(ErrorKind::Unavailable) && error.message() == kServerBusy;
}

Transcoder::Transcoder(TranscoderSettings settings)
    : settings_(settings), slots_(std::make_shared<Slots>()) {
  slots_->max = std::max(1, settings.maxConcurrent);
}

Transcoder::~Transcoder() = default;

int Transcoder::running() const {
  std::lock_guard lock(slots_->mu);
  return slots_->used;
}

Result<RunningTranscode> Transcoder::start(std::stop_token stop, const std::string &path,
                                           const Transcode &transcode) const {
  {
    std::unique_lock lock(slots_->mu);
    if (slots_->used >= slots_->max && slots_->waiting >= settings_.maxWaiting)
      return fail(std::string(kServerBusy), ErrorKind::Unavailable);
    ++slots_->waiting;
    const bool free = slots_->freed.wait_for(lock, stop, settings_.waitForSlot,
                                             [&] { return slots_->used < slots_->max; });
    --slots_->waiting;
    if (!free) {
      if (stop.stop_requested())
        return fail("transcode: cancelled", ErrorKind::Cancelled);
      return fail(std::string(kServerBusy), ErrorKind::Unavailable);
    }
    ++slots_->used;
  }
  auto running = std::make_shared<Running>();
  running->slot = std::make_unique<Slot>(slots_);
  // Its error output goes to an anonymous file, read only when it fails: a
  // pipe nobody drains would stop ffmpeg once full.
  running->errors = UniqueFd(::memfd_create("ffmpeg-errors", MFD_CLOEXEC));
  auto spawned = ChildProcess::spawn(ffmpegArguments(path, transcode),
                                     {.stdoutPipe = true, .stderrTo = running->errors.get()});
  if (!spawned)
    return fail(spawned.error().wrap("ffmpeg"));
  running->child.emplace(std::move(*spawned));

  // Woken when the request is given up.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wakeFd = wake.get();
  std::stop_callback onStop(stop, [wakeFd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });

  const int out = running->child->stdoutFd();
  std::string first, buf(kFirstBytes, '\0');
  const auto deadline = std::chrono::steady_clock::now() + settings_.firstBytesWithin;
  while (first.empty()) {
    if (stop.stop_requested())
      return fail("transcode: cancelled", ErrorKind::Cancelled);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail("ffmpeg: no output within " + std::to_string(settings_.firstBytesWithin.count()) +
                  " ms: " + errorOutput(running->errors.get()));
    std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000))) <
            0 &&
        errno != EINTR)
      return fail(std::string("transcode: poll: ") + std::strerror(errno));
    const ssize_t n = ::read(out, buf.data(), buf.size());
    if (n > 0) {
      first.assign(buf.data(), static_cast<std::size_t>(n));
      break;
    }
    if (n == 0) { // ended without a byte
      const int status = running->child->reap();
      return fail("ffmpeg: " + describeExit(status) + ": " + errorOutput(running->errors.get()));
    }
    if (errno != EAGAIN && errno != EINTR)
      return fail(std::string("transcode: read: ") + std::strerror(errno));
  }
  RunningTranscode handed{nullptr, out, std::move(first)};
  handed.owner = std::move(running);
  return handed;
}

} // namespace tamberlo::media
