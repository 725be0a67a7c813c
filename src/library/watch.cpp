#include "library/watch.h"

#include "common/oserror.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "library/pictures.h"
#include "library/walk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>

namespace tamberlo::library {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_CREATE | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// What changes a file's track: written, moved in or out, deleted, made
// readable or not.
constexpr std::uint32_t kFileChange =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;

// A file whose change the catalogue sees: audio, or a picture that gives an
// album or an artist its cover.
bool isCatalogueName(std::string_view name) {
  return isAudioExtension(text::asciiLower(pathExtension(name))) || isPictureName(name);
}

} // namespace

// Everything the watcher's thread owns.
class Watcher::Loop {
public:
  Loop(std::shared_ptr<ScanJobs> jobs, std::vector<std::string> roots, logging::LoggerPtr logger,
       WatchOptions options, UniqueFd inotify, UniqueFd wake)
      : jobs_(std::move(jobs)), roots_(std::move(roots)), logger_(std::move(logger)),
        options_(options), inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  void run(std::stop_token stop, std::atomic<bool> &ready) {
    // The stop wakes the poll below through the event descriptor.
    std::stop_callback wakeOnStop(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    });
    for (const auto &root : roots_)
      watchTree(cleanPath(root));
    logger_->info("library watch started", {{"folders", static_cast<std::int64_t>(paths_.size())}});
    ready.store(true);

    while (!stop.stop_requested()) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int timeout = -1;
      if (auto due = dueAt()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        logger_->error("library watch stopped", {{"err", osError("poll", "inotify", errno)}});
        return;
      }
      if (stop.stop_requested())
        return;
      if (fds[0].revents & POLLIN)
        readEvents();
      if (auto due = dueAt(); due && Clock::now() >= *due)
        scan(stop);
    }
  }

private:
  void readEvents() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return; // EAGAIN: all read
      for (const char *p = buf; p < buf + n;) {
        const auto *ev = reinterpret_cast<const inotify_event *>(p);
        handle(*ev, ev->len > 0 ? std::string_view(ev->name) : std::string_view());
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void handle(const inotify_event &ev, std::string_view name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Changes were lost, folders created among them too: watch again what
      // is there and scan everything.
      logger_->warn("library watch lost events; a full scan follows");
      for (const auto &root : roots_)
        watchTree(cleanPath(root));
      full_ = true;
      touched();
      return;
    }
    auto dir = paths_.find(ev.wd);
    if (dir == paths_.end())
      return;
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF)) {
      // Its parent reports the deletion; a deleted root is left to the
      // periodic or the next full scan.
      paths_.erase(dir);
      return;
    }
    if (name.empty())
      return;
    std::string path = dir->second + "/" + std::string(name);
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM)
        forgetTree(path); // its watches would report under the old path
      else if (ev.mask & (IN_CREATE | IN_MOVED_TO))
        watchTree(path); // what was written before the watch is found by the scan
      markDirty(std::move(path));
    } else if ((ev.mask & kFileChange) && isCatalogueName(name)) {
      markDirty(dir->second);
    }
  }

  void watchTree(const std::string &top) {
    walkTree(top, [this](const WalkEntry &entry) {
      if (entry.isDir && entry.err == nullptr)
        watch(entry.path);
      return !full(); // no room for more
    });
  }

  bool full() const { return limitReached_; }

  void watch(const std::string &path) {
    if (limitReached_)
      return;
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask);
    if (wd >= 0) {
      paths_[wd] = path;
      return;
    }
    if (errno == ENOSPC) {
      limitReached_ = true;
      logger_->error("library watch: the system's limit of inotify watches "
                     "(fs.inotify.max_user_watches) is reached; folders past it are not "
                     "watched. Raise it: sysctl fs.inotify.max_user_watches=524288",
                     {{"path", path}, {"watched", static_cast<std::int64_t>(paths_.size())}});
    } else if (errno != ENOENT && errno != ENOTDIR) { // gone again: its parent reports that
      logger_->warn("library watch failed", {{"err", osError("inotify_add_watch", path, errno)}});
    }
  }

  void forgetTree(const std::string &top) {
    const std::string below = top + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->second == top || it->second.starts_with(below)) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void markDirty(std::string folder) {
    dirty_.insert(std::move(folder));
    touched();
  }

  void touched() {
    const auto now = Clock::now();
    if (!firstChange_)
      firstChange_ = now;
    lastChange_ = now;
  }

  std::optional<Clock::time_point> dueAt() const {
    if (!firstChange_)
      return std::nullopt;
    return std::min(lastChange_ + options_.quiet, *firstChange_ + options_.maxDelay);
  }

  void scan(std::stop_token stop) {
    const std::vector<std::string> folders(dirty_.begin(), dirty_.end());
    const bool full = std::exchange(full_, false);
    dirty_.clear();
    firstChange_.reset();
    const ScanOutcome outcome = full ? jobs_->run(stop) : jobs_->run(stop, folders);
    if (!outcome.error || outcome.error->is(ErrorKind::Cancelled))
      return;
    // Tried again after the longest wait, or sooner with the next change, so
    // a database that is down is not asked every few seconds.
    logger_->warn("library watch scan failed", {{"err", *outcome.error}});
    dirty_.insert(folders.begin(), folders.end());
    full_ = full_ || full;
    touched();
    lastChange_ += options_.maxDelay;
  }

  std::shared_ptr<ScanJobs> jobs_;
  std::vector<std::string> roots_;
  logging::LoggerPtr logger_;
  WatchOptions options_;
  UniqueFd inotify_;
  UniqueFd wake_;

  std::unordered_map<int, std::string> paths_; // watch descriptor → folder
  bool limitReached_ = false;
  std::set<std::string> dirty_;
  bool full_ = false;
  std::optional<Clock::time_point> firstChange_;
  Clock::time_point lastChange_;
};

Result<std::unique_ptr<Watcher>> Watcher::Start(std::shared_ptr<ScanJobs> jobs,
                                                std::vector<std::string> roots,
                                                logging::LoggerPtr logger, WatchOptions options) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0)
    return fail(osError("inotify_init1", "library watch", errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0)
    return fail(osError("eventfd", "library watch", errno));
  auto loop = std::make_unique<Loop>(std::move(jobs), std::move(roots),
                                     logger ? std::move(logger) : logging::Discard(), options,
                                     std::move(inotify), std::move(wake));
  return std::unique_ptr<Watcher>(new Watcher(std::move(loop)));
}

Watcher::Watcher(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {
  thread_ = std::jthread([this](std::stop_token stop) { loop_->run(stop, ready_); });
}

Watcher::~Watcher() {
  stop();
}

void Watcher::stop() {
  thread_.request_stop();
  if (thread_.joinable())
    thread_.join();
}

PeriodicScans::PeriodicScans(std::shared_ptr<ScanJobs> jobs, std::chrono::nanoseconds interval,
                             logging::LoggerPtr logger) {
  thread_ = std::jthread(
      [jobs = std::move(jobs), interval,
       logger = logger ? std::move(logger) : logging::Discard()](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // Nothing but the stop ends the wait early.
        while (!cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
          const ScanOutcome outcome = jobs->run(stop);
          if (outcome.error && !outcome.error->is(ErrorKind::Cancelled))
            logger->warn("periodic library scan failed", {{"err", *outcome.error}});
        }
      });
}

} // namespace tamberlo::library
