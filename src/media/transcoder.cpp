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

// One who follows a flight. Once the file stops short, the rest comes
// through a pipe of its own: the read end is the follower's, but stays open
// as long as the pump may write, so a write never meets a closed pipe.
struct Transcoder::Follower {
  enum Outcome { Running, Whole, Failed };
  UniqueFd readEnd;
  UniqueFd writeEnd; // the pump's
  std::atomic<int> outcome{Running};
  std::atomic<bool> gone{false};
};

// One ffmpeg writing a transcode, through the pump, into a temporary file
// of the cache, and who follows it.
struct Transcoder::Flight : std::enable_shared_from_this<Flight> {
  std::string key;
  std::mutex mu;
  std::condition_variable_any changed;
  enum class State { Starting, Running, Done, Failed } state = State::Starting;
  std::optional<Error> failure;
  UniqueFd out;                         // the temporary file, read by offset; none if not made
  std::atomic<std::int64_t> written{0}; // bytes of it that followers may read
  bool output = false;                  // ffmpeg has written something
  bool handedOver = false;              // the file stopped short: the rest goes through pipes
  std::vector<std::shared_ptr<Follower>> following;
  UniqueFd left{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // tells the pump one has left
  pid_t pid = -1;
  bool ended = false; // ffmpeg has ended; until then pid is still its own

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
using Follower = Transcoder::Follower;

// The rest of a flight for one follower, once its file stopped short.
class FlightPipe final : public Producer {
public:
  explicit FlightPipe(std::shared_ptr<Follower> follower) : follower_(std::move(follower)) {}
  int fd() const override { return follower_->readEnd.get(); }
  bool isFile() const override { return false; }
  std::int64_t written() const override { return 0; }
  std::optional<bool> ended() override {
    switch (follower_->outcome.load()) {
    case Follower::Whole:
      return true;
    case Follower::Failed:
      return false;
    default:
      return std::nullopt;
    }
  }

private:
  std::shared_ptr<Follower> follower_;
};

// One follower of a flight. The last to leave kills ffmpeg if it still
// runs, and takes the flight out of the map so no one joins a dying one.
class FlightReader final : public Producer {
public:
  // Called with the map's lock and the flight's held.
  FlightReader(std::shared_ptr<Transcoder::Flights> flights, std::shared_ptr<Flight> flight)
      : flights_(std::move(flights)), flight_(std::move(flight)),
        follower_(std::make_shared<Follower>()) {
    flight_->following.push_back(follower_);
  }
  FlightReader(const FlightReader &) = delete;
  ~FlightReader() override {
    follower_->gone = true;
    std::lock_guard registry(flights_->mu);
    std::lock_guard lock(flight_->mu);
    std::erase(flight_->following, follower_);
    // A pump waiting for this follower's pipe to drain waits no more.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(flight_->left.get(), &one, sizeof one);
    if (!flight_->following.empty())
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
  std::int64_t written() const override { return flight_->written.load(std::memory_order_acquire); }
  std::optional<bool> ended() override {
    std::lock_guard lock(flight_->mu);
    if (flight_->handedOver)
      return std::nullopt; // the rest tells
    switch (flight_->state) {
    case Flight::State::Done:
      return true;
    case Flight::State::Failed:
      return false;
    default:
      return std::nullopt;
    }
  }
  std::shared_ptr<Producer> rest() override {
    std::lock_guard lock(flight_->mu);
    if (!flight_->handedOver)
      return nullptr;
    return std::make_shared<FlightPipe>(follower_);
  }

  const std::shared_ptr<Flight> &flight() const { return flight_; }

private:
  std::shared_ptr<Transcoder::Flights> flights_;
  std::shared_ptr<Flight> flight_;
  std::shared_ptr<Follower> follower_;
};

// Waits until the flight's ffmpeg has written something, or failed.
Status awaitFirstBytes(Flight &flight, std::stop_token stop, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(flight.mu);
  flight.changed.wait_until(lock, stop, deadline, [&] {
    return flight.output || flight.state == Flight::State::Done ||
           flight.state == Flight::State::Failed;
  });
  if (flight.state == Flight::State::Failed)
    return fail(*flight.failure);
  if (flight.output)
    return {};
  if (flight.state == Flight::State::Done)
    return fail(flight.failure ? *flight.failure : Error("ffmpeg: no output"));
  if (stop.stop_requested())
    return fail("transcode: cancelled", ErrorKind::Cancelled);
  return fail("ffmpeg: no output within " + std::to_string(within.count()) + " ms");
}

constexpr std::size_t kPumpChunk = 64 * 1024;
// Each follower's pipe, when the system allows it: one follower that
// pauses holds the others back only once this much waits for it (about a
// minute of audio at 128 kbit/s).
constexpr int kFollowerPipeBytes = 1 << 20;

// The thread of one flight, holding all it needs until ffmpeg ends. It
// copies what ffmpeg writes into the cache's temporary file, which the
// followers read by offset; once the file takes no more (or was never
// made), into each follower's pipe instead, at the pace of the slowest.
// Then it waits for ffmpeg and keeps a whole transcode.
struct Pump {
  std::shared_ptr<Flight> flight;
  std::shared_ptr<Transcoder::Flights> flights;
  std::shared_ptr<FileCache> cache;
  std::unique_ptr<Slot> slot;
  UniqueFd errors;
  std::optional<ChildProcess> child;
  std::optional<TemporaryFile> file;
  std::string contentType;

  struct Piped {
    std::shared_ptr<Follower> follower;
    std::size_t at = 0; // of the chunk being written
  };
  std::vector<Piped> pipes;
  bool handedOver = false;

  void operator()() {
    std::vector<char> buf(kPumpChunk);
    const int in = child->stdoutFd();
    bool atEnd = false;
    for (;;) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        break;
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n == 0) {
        atEnd = true;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
          continue;
        break;
      }
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      if (!handedOver) {
        chunk = file ? intoFile(chunk) : chunk;
        if (!chunk.empty())
          handOver();
      }
      announce();
      if (handedOver)
        intoPipes(chunk);
    }
    // Unread, ffmpeg would wait for ever on a full pipe.
    if (!atEnd)
      child->kill();
    finish();
  }

  // What of the chunk the file did not take.
  std::string_view intoFile(std::string_view chunk) {
    auto appended = cache->append(*file, chunk);
    flight->written.fetch_add(static_cast<std::int64_t>(appended.taken), std::memory_order_release);
    return chunk.substr(appended.taken);
  }

  // The file holds only the start: it is dropped (its followers still
  // read it by their descriptor), newcomers start a transcode of their
  // own, and those following now get the rest through pipes.
  void handOver() {
    handedOver = true;
    if (file) {
      ::unlink(file->path.c_str());
      file.reset();
    }
    flights->forget(flight);
    std::lock_guard lock(flight->mu);
    flight->handedOver = true;
    for (const auto &follower : flight->following) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        follower->outcome = Follower::Failed;
        continue;
      }
      follower->readEnd = UniqueFd(fds[0]);
      follower->writeEnd = UniqueFd(fds[1]);
      [[maybe_unused]] auto sized = ::fcntl(fds[1], F_SETPIPE_SZ, kFollowerPipeBytes);
      pipes.push_back({follower, 0});
    }
  }

  void announce() {
    {
      std::lock_guard lock(flight->mu);
      if (flight->output)
        return;
      flight->output = true;
      flight->state = Flight::State::Running;
    }
    flight->changed.notify_all();
  }

  // Writes the chunk into every follower's pipe, waiting for those that
  // are full; a follower that leaves is waited for no more.
  void intoPipes(std::string_view chunk) {
    for (auto &p : pipes)
      p.at = 0;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, {flight->left.get(), POLLIN, 0});
      for (auto &p : pipes) {
        if (p.follower->gone) {
          p.follower.reset();
          continue;
        }
        while (p.at < chunk.size()) {
          const ssize_t n =
              ::write(p.follower->writeEnd.get(), chunk.data() + p.at, chunk.size() - p.at);
          if (n > 0) {
            p.at += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0 && errno != EAGAIN) {
            p.follower->outcome = Follower::Failed;
            p.follower->writeEnd.reset();
            p.follower.reset();
          }
          break;
        }
        if (p.follower && p.at < chunk.size())
          fds.push_back({p.follower->writeEnd.get(), POLLOUT, 0});
      }
      std::erase_if(pipes, [](const Piped &p) { return !p.follower; });
      if (fds.size() == 1)
        return;
      // Also woken now and then, should a follower's leaving go unheard.
      if (::poll(fds.data(), fds.size(), 1000) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(flight->left.get(), &count, sizeof count);
      }
    }
  }

  void finish() {
    child->awaitEnd();
    {
      std::lock_guard lock(flight->mu);
      flight->ended = true;
    }
    const int status = child->reap();
    child.reset();
    slot.reset();
    bool output = false;
    {
      std::lock_guard lock(flight->mu);
      output = flight->output;
    }
    const bool whole = endedWell(status) && output;
    if (!whole) {
      if (file)
        ::unlink(file->path.c_str());
      flights->forget(flight);
      flight->finish(Flight::State::Failed,
                     Error("ffmpeg: " + describeExit(status) + ": " + errorOutput(errors.get())));
      endPipes(false);
      return;
    }
    // Followers read by their descriptor: they need not wait for the flush
    // that keeping it takes. Until it is kept, new requests join the
    // finished flight rather than start another.
    flight->finish(Flight::State::Done, std::nullopt);
    endPipes(true);
    if (file) {
      file->fd.reset();
      // A transcode that cannot be kept is still whole for its followers.
      [[maybe_unused]] auto kept = cache->adopt(flight->key, file->path, contentType);
    }
    flights->forget(flight);
  }

  // The outcome first: a follower at its pipe's end asks for it.
  void endPipes(bool whole) {
    for (auto &p : pipes) {
      p.follower->outcome = whole ? Follower::Whole : Follower::Failed;
      p.follower->writeEnd.reset();
    }
    pipes.clear();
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

// Takes a slot and starts ffmpeg, with the pump that copies its output into
// a temporary file of the cache. A cache that cannot make the file costs
// only the keeping: the pump hands everything over to pipes.
Status Transcoder::launch(Flight &flight, std::stop_token stop, int source,
                          const Transcode &transcode) const {
  auto slot = takeSlot(slots_, settings_, stop);
  if (!slot)
    return fail(std::move(slot.error()));
  std::optional<TemporaryFile> file;
  UniqueFd out;
  if (auto temp = cache_->temporary()) {
    // Followers read their own descriptor of the file, by offset.
    out = UniqueFd(::open(temp->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (out.get() >= 0)
      file = std::move(*temp);
    else
      ::unlink(temp->path.c_str());
  }
  const std::string temporaryPath = file ? file->path : std::string();
  UniqueFd errors = errorFile();
  auto spawned =
      ChildProcess::spawn(ffmpegArguments(std::string(kInheritedInput), transcode),
                          {.stdinFrom = source, .stdoutPipe = true, .stderrTo = errors.get()});
  if (!spawned) {
    if (file)
      ::unlink(temporaryPath.c_str());
    return fail(spawned.error().wrap("ffmpeg"));
  }
  started_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(flight.mu);
    flight.out = std::move(out);
    flight.pid = spawned->pid();
  }
  try {
    std::thread(Pump{flight.shared_from_this(), flights_, cache_, std::move(*slot),
                     std::move(errors), std::move(*spawned), std::move(file),
                     std::string(contentTypeOf(transcode.codec))})
        .detach();
  } catch (const std::system_error &e) {
    // The unstarted thread's copy killed and reaped ffmpeg as it went: its
    // pid is no longer one to signal.
    {
      std::lock_guard lock(flight.mu);
      flight.ended = true;
    }
    if (!temporaryPath.empty())
      ::unlink(temporaryPath.c_str());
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
