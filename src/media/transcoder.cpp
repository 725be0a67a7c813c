#include "media/transcoder.h"

#include "common/child_process.h"
#include "common/file_io.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

// A client's format word as the log shows it: a short word of letters and
// digits as it is, anything else as what it is not.
std::string plainWord(std::string_view word) {
  const bool plain = !word.empty() && word.size() <= 16 && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? std::string(word) : std::string("(not a format word)");
}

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

// Waits for a free slot: busy at once when too many wait already, or when
// none frees in time.
Result<std::unique_ptr<Slot>> takeSlot(const std::shared_ptr<Transcoder::Slots> &slots,
                                       const TranscoderSettings &settings, std::stop_token stop) {
  std::unique_lock lock(slots->mu);
  if (slots->used >= slots->max && slots->waiting >= settings.maxWaiting)
    return fail(std::string(kServerBusy), ErrorKind::Unavailable);
  ++slots->waiting;
  const bool free = slots->freed.wait_for(lock, stop, settings.waitForSlot,
                                          [&] { return slots->used < slots->max; });
  --slots->waiting;
  if (!free) {
    if (stop.stop_requested())
      return fail("transcode: cancelled", ErrorKind::Cancelled);
    return fail(std::string(kServerBusy), ErrorKind::Unavailable);
  }
  ++slots->used;
  return std::make_unique<Slot>(slots);
}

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

// Error output goes to an anonymous file, read only when ffmpeg fails: a
// pipe nobody drains would stop ffmpeg once full.
UniqueFd errorFile() {
  return UniqueFd(::memfd_create("ffmpeg-errors", MFD_CLOEXEC));
}

bool endedWell(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ffmpeg writing into a pipe for one request: the process, its slot and
// its error output; members go in reverse order, so ffmpeg is killed before
// its slot is given back.
class PipedTranscode final : public Producer {
public:
  std::unique_ptr<Slot> slot;
  UniqueFd errors;
  std::optional<ChildProcess> child;
  std::optional<int> status;

  int fd() const override { return child->stdoutFd(); }
  bool isFile() const override { return false; }
  std::int64_t written() const override { return 0; }
  std::optional<bool> ended() override {
    if (!status)
      status = child->tryReap();
    if (!status)
      return std::nullopt;
    return endedWell(*status);
  }
};

} // namespace

// ---- transcodes shared while they are written to the cache --------------

// One ffmpeg writing a transcode into a temporary file of the cache, and
// who follows it.
struct Transcoder::Flight : std::enable_shared_from_this<Flight> {
  std::string key;
  std::mutex mu;
  std::condition_variable_any changed;
  enum class State { Starting, Running, Done, Failed } state = State::Starting;
  std::optional<Error> failure;
  UniqueFd out; // the temporary file, read by offset
  int followers = 0;
  pid_t pid = -1;
  bool ended = false; // ffmpeg has ended; until then pid is still its own

  std::int64_t size() const {
    struct stat st {};
    return ::fstat(out.get(), &st) == 0 ? st.st_size : 0;
  }
  void finish(State to, std::optional<Error> why) {
    {
      std::lock_guard lock(mu);
      state = to;
      if (why && !failure)
        failure = std::move(why);
    }
    changed.notify_all();
  }
};

struct Transcoder::Flights {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Flight>> byKey;

  void forget(const std::shared_ptr<Flight> &flight) {
    std::lock_guard lock(mu);
    if (auto it = byKey.find(flight->key); it != byKey.end() && it->second == flight)
      byKey.erase(it);
  }
};

namespace {

using Flight = Transcoder::Flight;

// One follower of a flight. The last to leave kills ffmpeg if it still
// runs, and takes the flight out of the map so no one joins a dying one.
class FlightReader final : public Producer {
public:
  FlightReader(std::shared_ptr<Transcoder::Flights> flights, std::shared_ptr<Flight> flight)
      : flights_(std::move(flights)), flight_(std::move(flight)) {}
  FlightReader(const FlightReader &) = delete;
  ~FlightReader() override {
    std::lock_guard registry(flights_->mu);
    std::lock_guard lock(flight_->mu);
    if (--flight_->followers > 0)
      return;
    if (auto it = flights_->byKey.find(flight_->key);
        it != flights_->byKey.end() && it->second == flight_)
      flights_->byKey.erase(it);
    if (!flight_->ended && flight_->pid > 0) {
      ::kill(-flight_->pid, SIGKILL);
      ::kill(flight_->pid, SIGKILL);
    }
  }

  int fd() const override { return flight_->out.get(); }
  bool isFile() const override { return true; }
  std::int64_t written() const override { return flight_->size(); }
  std::optional<bool> ended() override {
    std::lock_guard lock(flight_->mu);
    switch (flight_->state) {
    case Flight::State::Done:
      return true;
    case Flight::State::Failed:
      return false;
    default:
      return std::nullopt;
    }
  }

  const std::shared_ptr<Flight> &flight() const { return flight_; }

private:
  std::shared_ptr<Transcoder::Flights> flights_;
  std::shared_ptr<Flight> flight_;
};

// Waits until the flight's ffmpeg has written something, or failed.
Status awaitFirstBytes(Flight &flight, std::stop_token stop, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(flight.mu);
  for (;;) {
    if (flight.state == Flight::State::Failed)
      return fail(*flight.failure);
    if (flight.size() > 0) {
      if (flight.state == Flight::State::Starting)
        flight.state = Flight::State::Running;
      return {};
    }
    if (flight.state == Flight::State::Done)
      return fail(flight.failure ? *flight.failure : Error("ffmpeg: no output"));
    if (stop.stop_requested())
      return fail("transcode: cancelled", ErrorKind::Cancelled);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("ffmpeg: no output within " + std::to_string(within.count()) + " ms");
    // Growth of a file wakes no one: look again in a moment.
    flight.changed.wait_for(lock, stop, std::chrono::milliseconds(5),
                            [&] { return flight.state != Flight::State::Starting; });
  }
}

// Everything the thread that waits for ffmpeg holds, let go when it ends.
struct Finisher {
  std::shared_ptr<Flight> flight;
  std::shared_ptr<Transcoder::Flights> flights;
  std::shared_ptr<FileCache> cache;
  std::unique_ptr<Slot> slot;
  UniqueFd errors;
  std::optional<ChildProcess> child;
  std::string temporaryPath;
  std::string contentType;

  void operator()() {
    child->awaitEnd();
    {
      std::lock_guard lock(flight->mu);
      flight->ended = true;
    }
    const int status = child->reap();
    child.reset();
    slot.reset();
    const bool whole = endedWell(status) && flight->size() > 0;
    if (!whole) {
      ::unlink(temporaryPath.c_str());
      flights->forget(flight);
      flight->finish(Flight::State::Failed,
                     Error("ffmpeg: " + describeExit(status) + ": " + errorOutput(errors.get())));
      return;
    }
    // Followers read by their descriptor: they need not wait for the flush
    // that keeping it takes. Until it is kept, new requests join the
    // finished flight rather than start another.
    flight->finish(Flight::State::Done, std::nullopt);
    // A transcode that cannot be kept is still whole for its followers.
    [[maybe_unused]] auto kept = cache->adopt(flight->key, temporaryPath, contentType);
    flights->forget(flight);
  }
};

} // namespace

std::vector<CachedType> transcodeTypes() {
  return {{".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"}, {".aac", "audio/aac"}};
}

bool isBusy(const Error &error) {
  return error.is(ErrorKind::Unavailable) && error.message() == kServerBusy;
}

Transcoder::Transcoder(TranscoderSettings settings, std::shared_ptr<FileCache> cache,
                       logging::LoggerPtr logger)
    : settings_(settings), cache_(std::move(cache)), logger_(std::move(logger)),
      slots_(std::make_shared<Slots>()), flights_(std::make_shared<Flights>()) {
  slots_->max = std::max(1, settings.maxConcurrent);
}

Transcoder::~Transcoder() {
  std::lock_guard registry(flights_->mu);
  for (auto &[key, flight] : flights_->byKey) {
    std::lock_guard lock(flight->mu);
    if (!flight->ended && flight->pid > 0) {
      ::kill(-flight->pid, SIGKILL);
      ::kill(flight->pid, SIGKILL);
    }
  }
}

Transcoder::CacheCounts Transcoder::cacheCounts() const {
  return {cacheHits_.load(std::memory_order_relaxed), cacheMisses_.load(std::memory_order_relaxed)};
}

int Transcoder::running() const {
  std::lock_guard lock(slots_->mu);
  return slots_->used;
}

Result<StreamAnswer> Transcoder::answer(std::stop_token stop, const store::Track &track, int source,
                                        const StreamRequest &request) const {
  auto plan = planStream(request, track, settings_.defaultCodec);
  if (!plan)
    return fail(std::move(plan.error()));
  if (logger_ && logger_->enabled(logging::Level::Debug) && formatSetAside(request))
    logger_->debug("stream: format not made here, taken as none",
                   {{"format", plainWord(*request.format)},
                    {"file_format", track.FileFormat},
                    {"transcode", plan->has_value()}});
  StreamAnswer out;
  out.transcode = *plan;
  if (!*plan)
    return out;
  const Transcode &transcode = **plan;

  struct stat st {};
  // Only whole transcodes are kept; a seek's is made for its one request.
  const bool cacheable = cache_ && transcode.offsetSeconds == 0 && ::fstat(source, &st) == 0;
  if (!cacheable) {
    auto live = start(stop, source, transcode);
    if (!live)
      return fail(std::move(live.error()));
    out.live = std::move(*live);
    return out;
  }
  const std::string key =
      fileCacheKey(track.FilePath, st,
                   "transcode-" + std::to_string(static_cast<int>(transcode.codec)) + "-" +
                       std::to_string(transcode.bitRateKbps));
  if (auto hit = cache_->find(key)) {
    UniqueFd fd(::open(hit->path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat cached {};
    // Evicted since it was found: made again below.
    if (fd.get() >= 0 && ::fstat(fd.get(), &cached) == 0) {
      out.cached = CachedTranscode{
          std::move(fd), cached.st_size,
          std::chrono::time_point_cast<std::chrono::microseconds>(modifiedTime(cached)), hit->etag};
      cacheHits_.fetch_add(1, std::memory_order_relaxed);
      return out;
    }
  }
  cacheMisses_.fetch_add(1, std::memory_order_relaxed);
  auto live = follow(stop, source, key, transcode);
  if (!live)
    return fail(std::move(live.error()));
  out.live = std::move(*live);
  return out;
}

// Joins the flight writing key, or starts it. A flight whose leader gave up
// before ffmpeg started is joined or led afresh by those still asking.
Result<RunningTranscode> Transcoder::follow(std::stop_token stop, int source,
                                            const std::string &key,
                                            const Transcode &transcode) const {
  for (int attempt = 0;; ++attempt) {
    auto joined = joinOrLead(stop, source, key, transcode);
    if (joined || !joined.error().is(ErrorKind::Cancelled) || stop.stop_requested() || attempt == 2)
      return joined;
  }
}

Result<RunningTranscode> Transcoder::joinOrLead(std::stop_token stop, int source,
                                                const std::string &key,
                                                const Transcode &transcode) const {
  std::shared_ptr<FlightReader> reader;
  bool leads = false;
  {
    std::lock_guard registry(flights_->mu);
    auto &flight = flights_->byKey[key];
    if (!flight) {
      flight = std::make_shared<Flight>();
      flight->key = key;
      leads = true;
    }
    std::lock_guard lock(flight->mu);
    ++flight->followers;
    reader = std::make_shared<FlightReader>(flights_, flight);
  }
  const auto &flight = reader->flight();
  if (leads) {
    if (auto launched = launch(*flight, stop, source, transcode); !launched) {
      flights_->forget(flight);
      flight->finish(Flight::State::Failed, launched.error());
      return fail(std::move(launched.error()));
    }
  } else {
    // Waiting for another's ffmpeg to start counts as waiting for a slot.
    auto waiting = waitingFor(*flight);
    if (!waiting)
      return fail(std::move(waiting.error()));
    if (auto first =
            awaitFirstBytes(*flight, stop, settings_.waitForSlot + settings_.firstBytesWithin);
        !first)
      return fail(std::move(first.error()));
    return RunningTranscode{std::move(reader), {}};
  }
  if (auto first = awaitFirstBytes(*flight, stop, settings_.firstBytesWithin); !first)
    return fail(std::move(first.error()));
  return RunningTranscode{std::move(reader), {}};
}

// Counts a follower of a flight not yet started among those waiting for a
// slot, or refuses it as busy when enough wait already.
Result<std::shared_ptr<void>> Transcoder::waitingFor(Flight &flight) const {
  {
    std::lock_guard lock(flight.mu);
    if (flight.state != Flight::State::Starting)
      return std::shared_ptr<void>();
  }
  std::lock_guard lock(slots_->mu);
  if (slots_->waiting >= settings_.maxWaiting)
    return fail(std::string(kServerBusy), ErrorKind::Unavailable);
  ++slots_->waiting;
  return std::shared_ptr<void>(nullptr, [slots = slots_](void *) {
    std::lock_guard lock(slots->mu);
    --slots->waiting;
  });
}

// Takes a slot and starts ffmpeg writing into a temporary file of the cache,
// with a thread that waits for it to end.
Status Transcoder::launch(Flight &flight, std::stop_token stop, int source,
                          const Transcode &transcode) const {
  auto slot = takeSlot(slots_, settings_, stop);
  if (!slot)
    return fail(std::move(slot.error()));
  auto temp = cache_->temporary();
  if (!temp)
    return fail(std::move(temp.error()));
  // Followers read their own descriptor of the file, by offset.
  UniqueFd out(::open(temp->path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd errors = errorFile();
  auto spawned = ChildProcess::spawn(ffmpegArguments(std::string(kInheritedInput), transcode),
                                     {.stdinFrom = source,
                                      .stdoutPipe = false,
                                      .stdoutTo = temp->fd.get(),
                                      .stderrTo = errors.get()});
  if (spawned)
    started_.fetch_add(1, std::memory_order_relaxed);
  if (!spawned || out.get() < 0) {
    ::unlink(temp->path.c_str());
    return spawned ? fail("transcode: open " + temp->path) : fail(spawned.error().wrap("ffmpeg"));
  }
  {
    std::lock_guard lock(flight.mu);
    flight.out = std::move(out);
    flight.pid = spawned->pid();
  }
  try {
    std::thread(Finisher{flight.shared_from_this(), flights_, cache_, std::move(*slot),
                         std::move(errors), std::move(*spawned), temp->path,
                         std::string(contentTypeOf(transcode.codec))})
        .detach();
  } catch (const std::system_error &e) {
    // The unstarted thread's copy killed and reaped ffmpeg as it went: its
    // pid is no longer one to signal.
    {
      std::lock_guard lock(flight.mu);
      flight.ended = true;
    }
    ::unlink(temp->path.c_str());
    return fail(std::string("transcode: start a thread: ") + e.what());
  }
  return {};
}

Result<RunningTranscode> Transcoder::start(std::stop_token stop, int source,
                                           const Transcode &transcode) const {
  auto slot = takeSlot(slots_, settings_, stop);
  if (!slot)
    return fail(std::move(slot.error()));
  auto running = std::make_shared<PipedTranscode>();
  running->slot = std::move(*slot);
  running->errors = errorFile();
  auto spawned = ChildProcess::spawn(
      ffmpegArguments(std::string(kInheritedInput), transcode),
      {.stdinFrom = source, .stdoutPipe = true, .stderrTo = running->errors.get()});
  if (!spawned)
    return fail(spawned.error().wrap("ffmpeg"));
  started_.fetch_add(1, std::memory_order_relaxed);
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
  return RunningTranscode{std::move(running), std::move(first)};
}

} // namespace tamberlo::media
