#include "common/json.h"
#include "library/library.h"
#include "library/probe.h"
#include "library/tags.h"
#include "library/walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::library {
namespace {

using Clock = std::chrono::steady_clock;

Error cancelledError() {
  return Error("context canceled", ErrorKind::Cancelled);
}

Error osError(std::string_view op, std::string_view path, int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty())
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + cause);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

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

class FileCloser {
public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser &) = delete;
  FileCloser &operator=(const FileCloser &) = delete;
  ~FileCloser() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

std::chrono::sys_time<std::chrono::nanoseconds> modTime(const struct stat &st) {
  using namespace std::chrono;
  return sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

} // namespace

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
      .endObject();
  return w.str();
}

Scanner::Scanner(db::PoolPtr pool, logging::LoggerPtr logger, std::vector<std::string> paths,
                 std::chrono::milliseconds progressInterval)
    : pool_(std::move(pool)), logger_(logger ? std::move(logger) : logging::Discard()),
      paths_(std::move(paths)), progressInterval_(progressInterval) {}

std::shared_ptr<Scanner> New(db::PoolPtr pool, logging::LoggerPtr logger,
                             std::vector<std::string> paths,
                             std::chrono::milliseconds progressInterval) {
  return std::make_shared<Scanner>(std::move(pool), std::move(logger), std::move(paths),
                                   progressInterval);
}

ScanOutcome Scanner::Scan(std::stop_token stop) {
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
  const db::Args key{scanLockKey};
  if (auto locked = conn->Exec(stop, "SELECT pg_advisory_lock($1)", key); !locked)
    return {Stats{}, locked.error().wrap("library: lock")};

  ScanOutcome outcome = runLocked(stop);

  if (auto unlocked = conn->Exec(std::stop_token{}, "SELECT pg_advisory_unlock($1)", key);
      !unlocked)
    logger_->warn("library scan: unlock failed", {{"err", unlocked.error()}});
  return outcome;
}

ScanOutcome Scanner::runLocked(std::stop_token stop) {
  const auto start = Clock::now();
  const dbq::Queries q = dbq::New(*pool_);
  Stats stats;
  count_.store(0);
  auto nextProgress = start + progressInterval_;

  auto visit = [&](const WalkEntry &entry) {
    if (stop.stop_requested())
      return false;
    if (entry.err != nullptr) {
      logger_->warn("library scan walk error", {{"path", entry.path}, {"err", *entry.err}});
      ++stats.Errored;
      return true;
    }
    if (entry.isDir)
      return true;
    if (!isAudioExtension(toLower(pathExtension(entry.path))))
      return true;
    if (auto now = Clock::now(); now >= nextProgress) {
      logger_->info("library scan progress", {{"scanned", stats.Scanned},
                                              {"added", stats.Added},
                                              {"updated", stats.Updated},
                                              {"skipped", stats.Skipped},
                                              {"errored", stats.Errored},
                                              {"path", entry.path}});
      nextProgress = now + progressInterval_;
    }
    if (auto done = scanFile(stop, q, entry.path, stats); !done) {
      logger_->warn("library scan file error", {{"path", entry.path}, {"err", done.error()}});
      ++stats.Errored;
    }
    count_.store(stats.Scanned);
    return true;
  };
  for (const auto &root : paths_)
    if (!walkTree(root, visit))
      break; // cancelled: later roots would end at their first entry

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  logger_->info("library scan complete", {{"scanned", stats.Scanned},
                                          {"added", stats.Added},
                                          {"updated", stats.Updated},
                                          {"skipped", stats.Skipped},
                                          {"errored", stats.Errored},
                                          {"duration_ms", elapsed.count()}});
  if (stop.stop_requested())
    return {stats, cancelledError()};
  return {stats, std::nullopt};
}

Status Scanner::scanFile(std::stop_token stop, const dbq::Queries &q, const std::string &path,
                         Stats &counters) const {
  ++counters.Scanned;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(osError("stat", path, errno).wrap("stat"));

  auto existing = q.GetTrackByPath(stop, path);
  if (!existing && !existing.error().is(ErrorKind::NotFound))
    return fail(existing.error().wrap("lookup"));
  if (existing && existing->DurationMs > 0 && existing->UpdatedAt >= modTime(st)) {
    ++counters.Skipped;
    return {};
  }

  // Non-blocking, so a FIFO that carries an audio name cannot hang the scan.
  FileCloser file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0)
    return fail(osError("open", path, errno).wrap("open"));
  auto tags = readTags(file.get());
  file.close();
  if (!tags)
    return fail(tags.error().wrap("tag read"));

  const std::string_view ext = pathExtension(path);
  std::string artistName = tags->artist.empty() ? "Unknown Artist" : tags->artist;
  std::string albumTitle = tags->album.empty() ? "Unknown Album" : tags->album;
  std::string title = tags->title;
  if (title.empty()) {
    std::string_view base = baseName(path);
    if (base.ends_with(ext))
      base.remove_suffix(ext.size());
    title = base;
  }

  auto artist = resolveArtist(stop, q, artistName);
  if (!artist)
    return fail(artist.error().wrap("artist"));
  auto album = resolveAlbum(stop, q, artist->ID, albumTitle, tags->year);
  if (!album)
    return fail(album.error().wrap("album"));

  const std::int32_t durationMs = trackDurationMs(
      tags->lengthMs, [&] { return probeDurationMs(stop, path); }, *logger_, path);

  dbq::UpsertTrackParams params{
      .Title = std::move(title),
      .AlbumID = album->ID,
      .ArtistID = artist->ID,
      .TrackNumber = tags->track > 0 ? std::optional<std::int32_t>(tags->track) : std::nullopt,
      .DiscNumber = tags->disc > 0 ? std::optional<std::int32_t>(tags->disc) : std::nullopt,
      .DurationMs = durationMs,
      .FilePath = path,
      .FileSize = static_cast<std::int64_t>(st.st_size),
      .FileFormat = ext.empty() ? std::string() : toLower(ext.substr(1)),
      .Genre = tags->genre.empty() ? std::nullopt : std::optional<std::string>(tags->genre),
  };
  if (auto stored = q.UpsertTrack(stop, params); !stored)
    return fail(stored.error().wrap("upsert track"));

  if (existing)
    ++counters.Updated;
  else
    ++counters.Added;
  return {};
}

} // namespace tamberlo::library
