#include "common/json.h"
#include "common/text.h"
#include "library/library.h"
#include "library/scan_run.h"
#include "library/walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace tamberlo::library {
namespace {

using Clock = std::chrono::steady_clock;

// One scan at a time within the process; waiting honours cancellation.
class ScanGate {
public:
  bool enter(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return !busy_; }))
      return false;
    busy_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
};

// Never destroyed: a scan thread abandoned at process exit may still use it.
ScanGate &processGate() {
  static ScanGate *gate = new ScanGate;
  return *gate;
}

// One root or folder of a scan, as the walk found it.
struct RootWalk {
  std::string root;   // as configured, or the cleaned folder
  std::string prefix; // what the paths below it start with
  bool complete = true;
  std::int64_t audioFiles = 0;
  // A folder below a root that is there and not empty may lose all of its
  // tracks: its files were deleted, not unmounted.
  bool mayEmpty = false;
};

// The start shared by every path below root: its cleaned form and a slash.
std::string underPrefix(std::string_view root) {
  std::string prefix = cleanPath(root);
  if (!prefix.ends_with('/'))
    prefix += '/';
  return prefix;
}

// Whether path is a directory holding at least one entry.
bool holdsEntries(const std::string &path) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir)
    return false;
  while (const dirent *e = ::readdir(dir.get()))
    if (std::string_view name = e->d_name; name != "." && name != "..")
      return true;
  return false;
}

// Whether nothing is at path any more.
bool vanished(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

} // namespace

struct Scanner::Target {
  std::string path;
  const std::string *root = nullptr; // the configured root it lies in; null for a root
};

bool isAudioExtension(std::string_view lowerCaseExtension) {
  return std::ranges::find(audioExtensions, lowerCaseExtension) != audioExtensions.end();
}

std::string Stats::toJSON() const {
  json::Writer w;
  w.beginObject()
      .field("scanned", Scanned)
      .field("added", Added)
      .field("updated", Updated)
      .field("skipped", Skipped)
      .field("errored", Errored)
      .field("removed", Removed)
      .endObject();
  return w.str();
}

Stats &Stats::operator+=(const Stats &other) {
  Scanned += other.Scanned;
  Added += other.Added;
  Updated += other.Updated;
  Skipped += other.Skipped;
  Errored += other.Errored;
  Removed += other.Removed;
  return *this;
}

Scanner::Scanner(db::PoolPtr pool, logging::LoggerPtr logger, std::vector<std::string> paths,
                 std::chrono::milliseconds progressInterval,
                 std::vector<std::string> genreSeparators)
    : pool_(std::move(pool)), logger_(logger ? std::move(logger) : logging::Discard()),
      paths_(std::move(paths)), roots_(paths_), progressInterval_(progressInterval),
      genreSeparators_(std::move(genreSeparators)) {}

std::shared_ptr<Scanner> New(db::PoolPtr pool, logging::LoggerPtr logger,
                             std::vector<std::string> paths,
                             std::chrono::milliseconds progressInterval) {
  return std::make_shared<Scanner>(std::move(pool), std::move(logger), std::move(paths),
                                   progressInterval);
}

ScanOutcome Scanner::Scan(std::stop_token stop) {
  std::vector<Target> targets;
  for (const auto &root : paths_)
    targets.push_back({root});
  return scanTargets(std::move(stop), targets);
}

ScanOutcome Scanner::Scan(std::stop_token stop, const std::vector<std::string> &folders) {
  // Each folder once, and none below another: a walk covers what is below.
  std::vector<std::string> cleaned;
  for (const auto &f : folders)
    cleaned.push_back(cleanPath(f));
  std::ranges::sort(cleaned);
  std::vector<Target> targets;
  for (const auto &folder : cleaned) {
    if (!targets.empty() &&
        (folder == targets.back().path || folder.starts_with(underPrefix(targets.back().path))))
      continue;
    Target t{folder};
    auto root = std::ranges::find_if(paths_, [&](const std::string &r) {
      return folder == cleanPath(r) || folder.starts_with(underPrefix(r));
    });
    if (root == paths_.end())
      return {Stats{}, Error("library: " + logging::quote(folder) + " is not in a music folder",
                             ErrorKind::Invalid)};
    if (folder == cleanPath(*root))
      t.path = *root; // as configured, so its paths are those of a full scan
    else
      t.root = &*root;
    targets.push_back(std::move(t));
  }
  if (targets.empty())
    return {Stats{}, Error("library: no folder to scan", ErrorKind::Invalid)};
  return scanTargets(std::move(stop), targets);
}

ScanOutcome Scanner::scanTargets(std::stop_token stop, const std::vector<Target> &targets) {
  ++active_;
  struct Active {
    std::atomic<int> &n;
    ~Active() { --n; }
  } active{active_};

  if (!pool_)
    return {Stats{}, Error("library: no database pool")};
  if (!processGate().enter(stop))
    return {Stats{}, cancelledError()};
  struct Leave {
    ~Leave() { processGate().leave(); }
  } leave;

  // Held on one connection for the whole run; a session-level lock goes away
  // with its connection, so a crashed scan never leaves it behind.
  auto conn = pool_->Acquire(stop);
  if (!conn)
    return {Stats{}, conn.error().wrap("library: lock")};
  const store::Locks locks(*conn);
  if (auto locked = locks.acquire(stop, scanLockKey); !locked)
    return {Stats{}, locked.error().wrap("library: lock")};

  ScanOutcome outcome = runLocked(stop, *conn, targets);

  if (auto unlocked = locks.release(std::stop_token{}, scanLockKey); !unlocked)
    logger_->warn("library scan: unlock failed", {{"err", unlocked.error()}});
  return outcome;
}

ScanOutcome Scanner::runLocked(std::stop_token stop, db::DBTX &db,
                               const std::vector<Target> &targets) {
  const auto start = Clock::now();
  const store::Store q = store::Store(db);
  count_.store(0);
  auto nextProgress = start + progressInterval_;

  ScanRun run(*this, q, *logger_, stop);
  if (auto loaded = run.loadKnownTracks(); !loaded)
    return {Stats{}, loaded.error().wrap("library: load tracks")};
  if (auto loaded = run.loadKnownCatalogue(); !loaded)
    return {Stats{}, loaded.error().wrap("library: load artists and albums")};
  run.start();

  // What the walk tells about each root: only a root walked to its end, in
  // which audio files were found, may lose tracks whose files are gone (an
  // unmounted disk leaves an empty folder behind); a folder the walk could
  // not list in full keeps its tracks.
  std::vector<RootWalk> walked;
  std::vector<std::string> unlisted;
  RootWalk *current = nullptr;

  std::int64_t files = 0;
  auto visit = [&](const WalkEntry &entry) {
    if (stop.stop_requested())
      return false;
    if (entry.err != nullptr) {
      logger_->warn("library scan walk error", {{"path", entry.path}, {"err", *entry.err}});
      run.walkError();
      if (entry.path == current->root)
        current->complete = false;
      else
        unlisted.push_back(entry.isDir ? entry.path + "/" : entry.path);
      return true;
    }
    if (entry.isDir)
      return true;
    const std::string extension = text::asciiLower(pathExtension(entry.path));
    if (!isAudioExtension(extension))
      return true;
    if (auto now = Clock::now(); now >= nextProgress) {
      const Stats s = run.stats();
      logger_->info("library scan progress", {{"scanned", s.Scanned},
                                              {"added", s.Added},
                                              {"updated", s.Updated},
                                              {"skipped", s.Skipped},
                                              {"errored", s.Errored},
                                              {"path", entry.path}});
      nextProgress = now + progressInterval_;
    }
    ++current->audioFiles;
    run.file(entry, extension);
    count_.store(++files);
    return true;
  };
  walked.reserve(targets.size());
  for (const auto &target : targets) {
    current = &walked.emplace_back(RootWalk{target.path, underPrefix(target.path)});
    if (target.root != nullptr) {
      current->mayEmpty = holdsEntries(*target.root);
      if (vanished(target.path))
        continue; // deleted or moved away: nothing to walk, its tracks go
    }
    if (!walkTree(target.path, visit))
      break; // cancelled: later roots would end at their first entry
  }
  const auto prunable = [&](std::string_view path) {
    if (std::ranges::any_of(unlisted, [&](const std::string &p) { return path.starts_with(p); }))
      return false;
    return std::ranges::any_of(walked, [&](const RootWalk &r) {
      return r.complete && (r.audioFiles > 0 || r.mayEmpty) && path.starts_with(r.prefix);
    });
  };
  for (const auto &r : walked)
    if (r.complete && r.audioFiles == 0 && !r.mayEmpty)
      logger_->warn("library root holds no audio files; its tracks are kept", {{"path", r.root}});
  run.settleMoves(prunable);
  Stats stats = run.finish();
  if (!stop.stop_requested()) {
    if (auto pruned = run.prune(prunable); !pruned)
      logger_->warn("library scan: removing vanished files failed", {{"err", pruned.error()}});
    if (auto pictures = run.recordPictures(prunable); !pictures)
      logger_->warn("library scan: recording pictures failed", {{"err", pictures.error()}});
    stats = run.stats();
  }
  run.reportOutside();

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::string folders; // what the scan covered, ":"-separated as in the configuration
  for (const auto &t : targets)
    folders += (folders.empty() ? "" : ":") + t.path;
  logger_->info("library scan complete", {{"scanned", stats.Scanned},
                                          {"added", stats.Added},
                                          {"updated", stats.Updated},
                                          {"skipped", stats.Skipped},
                                          {"errored", stats.Errored},
                                          {"removed", stats.Removed},
                                          {"folders", folders},
                                          {"duration_ms", elapsed.count()}});
  if (stop.stop_requested())
    return {stats, cancelledError()};
  return {stats, std::nullopt};
}

} // namespace tamberlo::library
