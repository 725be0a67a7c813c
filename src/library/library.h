// The library scanner: walks the configured music folders, reads the tags of
// new or changed audio files and upserts their artist, album and track rows.
//
// Scans are serialised: a scan holds a process-wide lock and a PostgreSQL
// advisory lock for its whole run, so scans of one process, or of several
// processes sharing the database, run one after the other and never create
// the same artist or album twice.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "library/roots.h"
#include "logging/logging.h"
#include "store/store.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamberlo::library {

// The extensions (lower case, with the dot) that select audio files.
inline constexpr std::array<std::string_view, 4> audioExtensions = {".mp3", ".m4a", ".flac",
                                                                    ".ogg"};
bool isAudioExtension(std::string_view lowerCaseExtension);

// The counters of one scan.
struct Stats {
  std::int64_t Scanned = 0; // audio files that reached the per-file step
  std::int64_t Added = 0;   // files that had no track row and now have one
  std::int64_t Updated = 0; // files whose track row was rewritten
  std::int64_t Skipped = 0; // files passed over as unchanged
  std::int64_t Errored = 0; // per-file failures plus walk errors
  std::int64_t Removed = 0; // tracks whose files are gone, removed

  // {"scanned":…,"added":…,"updated":…,"skipped":…,"errored":…,"removed":…},
  // no line feed.
  std::string toJSON() const;
  Stats &operator+=(const Stats &other);
  friend bool operator==(const Stats &, const Stats &) = default;
};

// What Scan returns: the counters reached, also when the scan failed or was
// cancelled, and the error if any.
struct ScanOutcome {
  Stats stats;
  std::optional<Error> error;
};

inline constexpr std::chrono::milliseconds defaultProgressInterval{std::chrono::seconds(10)};

// The version of what the scanner reads from a file. A track stored by an
// older reader is read again by the next scan even when its file did not
// change; raise it whenever the reader learns to read more.
inline constexpr std::int32_t kScannerVersion = 4;

// The advisory-lock key that serialises scans across processes.
inline constexpr std::int64_t scanLockKey = 0x74616d627363616e; // "tambscan"

// What one file tells of an artist: its name, and its sort name and
// MusicBrainz identifier when tagged.
struct ArtistTags {
  std::string name;
  std::optional<std::string> sortName;
  std::optional<std::string> mbid;
};

// What one file tells of its album; the album is keyed by its first album
// artist and its title.
struct AlbumTags {
  std::string title;
  std::vector<Uuid> artistIDs; // every album artist, in order; at least one
  std::optional<std::string> artistDisplay;
  bool compilation = false;
  int year = 0; // used when date is absent
  std::optional<PartialDate> date;
  std::optional<PartialDate> originalDate;
  std::optional<std::string> sortTitle; // ALBUMSORT; else from the title
  std::vector<std::string> releaseTypes;
  std::vector<std::string> labels;
  std::optional<std::string> mbid;
  std::optional<std::string> releaseGroupMbid;
};

// The separators a genre value is split at, unless configured otherwise.
inline const std::vector<std::string> defaultGenreSeparators = {";"};

class Scanner {
public:
  Scanner(db::PoolPtr pool, logging::LoggerPtr logger, std::vector<std::string> paths,
          std::chrono::milliseconds progressInterval = defaultProgressInterval,
          std::vector<std::string> genreSeparators = defaultGenreSeparators);
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;

  // Runs one complete scan on the calling thread. Waits first for any other
  // scan to finish; stop ends the wait as well as the scan. On cancellation
  // the counters so far come back with an error of kind Cancelled.
  ScanOutcome Scan(std::stop_token stop);
  // An incremental scan: the same, but it walks only folders, which must lie
  // under the configured roots (one outside them fails the scan before it
  // starts). A file gone from a walked folder loses its track; so does every
  // track of a folder that no longer exists, unless its root is missing or
  // empty (an unmounted disk).
  ScanOutcome Scan(std::stop_token stop, const std::vector<std::string> &folders);

  // Whether a Scan call is in progress (running or waiting for its turn).
  bool scanning() const { return active_.load() > 0; }
  // Files looked at so far by the running scan, or by the last one.
  std::int64_t count() const { return count_.load(); }

  // The resolution steps of a scan, public for tests. A scan keeps what they
  // return for the rest of its run.
  // An artist by exact name, created when missing; a tagged sort name or
  // identifier that differs from the stored one replaces it.
  Result<store::Artist> resolveArtist(std::stop_token stop, const store::Store &q,
                                      const ArtistTags &artist) const;
  Result<store::Artist> resolveArtist(std::stop_token stop, const store::Store &q,
                                      std::string_view name) const;
  // The album of this first album artist and exact title, created when
  // missing. A stored album keeps its fields, unless an older reader filled
  // them: then this file's replace them.
  Result<Uuid> resolveAlbum(std::stop_token stop, const store::Store &q,
                            const AlbumTags &album) const;
  Result<Uuid> resolveAlbum(std::stop_token stop, const store::Store &q, const Uuid &artistID,
                            std::string_view title, int year) const;
  // The same for an artist or album known not to be stored yet (a scan
  // loads every key first): created without looking.
  Result<store::Artist> createArtist(std::stop_token stop, const store::Store &q,
                                     const ArtistTags &artist) const;
  Result<Uuid> createAlbum(std::stop_token stop, const store::Store &q,
                           const AlbumTags &album) const;

  const std::vector<std::string> &genreSeparators() const { return genreSeparators_; }
  // The configured music folders, and the one way files in them are opened.
  const std::vector<std::string> &paths() const { return paths_; }
  const Roots &roots() const { return roots_; }

private:
  struct Target; // one folder a scan walks
  ScanOutcome scanTargets(std::stop_token stop, const std::vector<Target> &targets);
  ScanOutcome runLocked(std::stop_token stop, db::DBTX &db, const std::vector<Target> &targets);
  store::AlbumFields albumFields(const AlbumTags &album,
                                 std::optional<std::string> coverArtPath) const;

  db::PoolPtr pool_;
  logging::LoggerPtr logger_;
  std::vector<std::string> paths_;
  Roots roots_;
  std::chrono::milliseconds progressInterval_;
  std::vector<std::string> genreSeparators_;
  std::atomic<int> active_{0};
  std::atomic<std::int64_t> count_{0};
};

std::shared_ptr<Scanner> New(db::PoolPtr pool, logging::LoggerPtr logger,
                             std::vector<std::string> paths,
                             std::chrono::milliseconds progressInterval = defaultProgressInterval);

// A scan run through ScanJobs that has returned: when it was asked for (any
// wait for another scan's end included), when it returned, and its outcome.
struct FinishedScan {
  Timestamp StartedAt;
  Timestamp FinishedAt;
  ScanOutcome Outcome;
};

// What the scan jobs can tell of scans at one moment.
struct ScanStatus {
  bool Scanning = false;            // a scan is under way or waiting for its turn
  std::int64_t Count = 0;           // files looked at by the running scan, or by the last one
  std::optional<FinishedScan> Last; // none until a scan run here returns
};

// Every scan run through the jobs since they were made, added up.
struct ScanTotals {
  std::uint64_t Scans = 0;     // returned, whatever their outcome
  std::uint64_t Failed = 0;    // of those, ended by an error other than a cancellation
  std::uint64_t Cancelled = 0; // of those, stopped
  double Seconds = 0;          // from being asked for to returning
  Stats Files;                 // their counters, added up
};

// The one way scans are started, whoever asks: the start-up scan, the
// operator's admin request and a client's startScan. A scan run here waits
// for any other (the scanner serialises them across processes); background
// scans run one at a time on a thread of their own, which stop() and the
// destructor ask to stop and wait for.
class ScanJobs {
public:
  explicit ScanJobs(std::shared_ptr<Scanner> scanner);
  ~ScanJobs();
  ScanJobs(const ScanJobs &) = delete;
  ScanJobs &operator=(const ScanJobs &) = delete;

  // One complete scan on the calling thread.
  ScanOutcome run(std::stop_token stop);
  // A scan of some folders under the roots, on the calling thread (see
  // Scanner::Scan).
  ScanOutcome run(std::stop_token stop, const std::vector<std::string> &folders);
  // Starts a background scan unless one started here is still under way, or
  // the scanner is scanning for someone else; onDone, if given, receives the
  // outcome on the scan's thread. True when a scan is now under way.
  bool start(std::function<void(const ScanOutcome &)> onDone = {});
  // Asks the background scan to stop, without waiting.
  void requestStop();
  // Asks the background scan to stop and waits for it.
  void stop();

  // True while a background scan started here has not returned.
  bool running() const;
  // Whether any scan of the scanner is in progress, and its file count.
  bool scanning() const { return scanner_->scanning(); }
  std::int64_t count() const { return scanner_->count(); }
  // Both, and the last scan run here that returned. A scan counts as under
  // way until its outcome is kept, so a status that no longer shows it
  // scanning shows its outcome.
  ScanStatus status() const;
  ScanTotals totals() const;

private:
  // Counts a scan as under way; the time it was asked for.
  Timestamp begin();
  // Keeps the outcome of a scan begun at startedAt as the last one.
  ScanOutcome finish(Timestamp startedAt, ScanOutcome outcome);

  std::shared_ptr<Scanner> scanner_;
  mutable std::mutex mu_;
  bool running_ = false;
  int underWay_ = 0; // scans begun here whose outcome is not kept yet
  std::optional<FinishedScan> last_;
  ScanTotals totals_;
  std::jthread worker_;
};

// The sort form of a name: without a leading "the " (any letter case), else
// unchanged.
std::string sortKey(std::string_view text);

// January 1 of year for years 1 to 9999, else nothing.
std::optional<Date> releaseDateFromYear(int year);

} // namespace tamberlo::library
