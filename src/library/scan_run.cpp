#include "library/scan_run.h"
#include "common/oserror.h"
#include "common/unique_fd.h"
#include "library/pictures.h"
#include "library/probe.h"
#include "library/tags.h"
#include "library/walk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::library {
namespace {

using Clock = std::chrono::steady_clock;

// Rows per upsert statement: enough to spread the statement's cost thin, few
// enough that a cancelled scan's last write is quick.
constexpr std::size_t kBatchRows = 250;
// Files read but not yet taken by the writer; the walk waits beyond this.
constexpr std::size_t kInboxLimit = 4 * kBatchRows;
// The longest a read file waits for its row while the walk goes on, so a
// long scan shows its progress in the catalogue.
constexpr auto kMaxBatchAge = std::chrono::seconds(1);
// How long a cancelled scan's writer may go on storing the files already
// read before its statements are cancelled as well.
constexpr auto kCancelGrace = std::chrono::seconds(2);

std::chrono::sys_time<std::chrono::nanoseconds> modTime(const struct stat &st) {
  using namespace std::chrono;
  return sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

Timestamp now() {
  return std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
}

std::optional<std::string> unlessEmpty(std::string text) {
  if (text.empty())
    return std::nullopt;
  return text;
}

std::optional<std::int32_t> unlessZero(int n) {
  return n > 0 ? std::optional<std::int32_t>(n) : std::nullopt;
}

// Artists by name, each with the sort name and identifier at its position,
// when the file gives one per artist.
std::vector<ArtistTags> artistList(const std::vector<std::string> &names,
                                   const std::vector<std::string> &sorts,
                                   const std::vector<std::string> &mbids) {
  std::vector<ArtistTags> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ArtistTags a{.name = names[i]};
    if (sorts.size() == names.size())
      a.sortName = sorts[i];
    if (mbids.size() == names.size())
      a.mbid = mbids[i];
    out.push_back(std::move(a));
  }
  return out;
}

constexpr std::string_view kUnknownArtist = "Unknown Artist";
constexpr std::string_view kUnknownAlbum = "Unknown Album";
constexpr std::string_view kVariousArtists = "Various Artists";

} // namespace

// What the catalogue keeps of one file's tags: without an album artist the
// track's artists are the album's, or "Various Artists" for a compilation.
ScanRun::FileRead ScanRun::fromTags(Tags tags, std::string title, std::int32_t durationMs,
                                    const std::string &path, std::int64_t size,
                                    std::string_view format) {
  FileRead read;
  read.artists = artistList(tags.artists, tags.artistSorts, tags.mbArtistIDs);
  if (read.artists.empty())
    read.artists.push_back({.name = std::string(kUnknownArtist)});
  read.albumArtists = artistList(tags.albumArtists, tags.albumArtistSorts, tags.mbAlbumArtistIDs);
  std::optional<std::string> albumDisplay = unlessEmpty(tags.albumArtist);
  if (read.albumArtists.empty() && tags.compilation) {
    read.albumArtists.push_back({.name = std::string(kVariousArtists)});
    albumDisplay = std::string(kVariousArtists);
  } else if (read.albumArtists.empty()) {
    read.albumArtists = read.artists;
    albumDisplay = unlessEmpty(tags.artist);
  }
  read.album = AlbumTags{
      .title = tags.album.empty() ? std::string(kUnknownAlbum) : std::move(tags.album),
      .artistDisplay = std::move(albumDisplay),
      .compilation = tags.compilation,
      .year = tags.year,
      .date = tags.date,
      .originalDate = tags.originalDate,
      .sortTitle = unlessEmpty(std::move(tags.albumSort)),
      .releaseTypes = std::move(tags.releaseTypes),
      .labels = std::move(tags.labels),
      .mbid = unlessEmpty(std::move(tags.mbReleaseID)),
      .releaseGroupMbid = unlessEmpty(std::move(tags.mbReleaseGroupID)),
  };
  read.row = store::TrackFields{
      .Title = std::move(title),
      .TrackNumber = unlessZero(tags.track),
      .DiscNumber = unlessZero(tags.disc),
      .DurationMs = durationMs,
      .FilePath = path,
      .FileSize = size,
      .FileFormat = std::string(format),
      .Bitrate = unlessZero(tags.bitrateKbps),
      .Mbid = unlessEmpty(std::move(tags.mbRecordingID)),
      .Genre = unlessEmpty(std::move(tags.genre)),
      .ArtistDisplay = unlessEmpty(std::move(tags.artist)),
      .SortTitle = unlessEmpty(std::move(tags.titleSort)),
      .TrackTotal = unlessZero(tags.trackTotal),
      .DiscTotal = unlessZero(tags.discTotal),
      .DiscSubtitle = unlessEmpty(std::move(tags.discSubtitle)),
      .ReleaseTrackMbid = unlessEmpty(std::move(tags.mbReleaseTrackID)),
      .Isrc = unlessEmpty(std::move(tags.isrc)),
      .Bpm = unlessZero(tags.bpm),
      .Comment = unlessEmpty(std::move(tags.comment)),
      .ReplayGainTrackGain = tags.replayGainTrackGain,
      .ReplayGainTrackPeak = tags.replayGainTrackPeak,
      .ReplayGainAlbumGain = tags.replayGainAlbumGain,
      .ReplayGainAlbumPeak = tags.replayGainAlbumPeak,
      .SampleRate = unlessZero(tags.sampleRate),
      .BitDepth = unlessZero(tags.bitDepth),
      .Channels = unlessZero(tags.channels),
      .ContentType = std::string(contentType(tags.format)),
      .Lyrics = unlessEmpty(std::move(tags.lyrics)),
      .HasPicture = tags.hasPicture,
      .Genres = std::move(tags.genres),
  };
  return read;
}

Error cancelledError() {
  return Error("context canceled", ErrorKind::Cancelled);
}

ScanRun::ScanRun(const Scanner &scanner, const store::Store &q, const logging::Logger &logger,
                 std::stop_token stop)
    : scanner_(scanner), q_(q), logger_(logger), stop_(std::move(stop)) {}

ScanRun::~ScanRun() {
  finish();
}

Status ScanRun::loadKnownTracks() {
  auto states = q_.tracks.fileStates(stop_);
  if (!states)
    return fail(states.error());
  known_.reserve(states->size());
  bySize_.reserve(states->size());
  for (auto &s : *states) {
    bySize_.emplace(s.FileSize, s.FilePath);
    known_.insert_or_assign(std::move(s.FilePath), Known{.durationMs = s.DurationMs,
                                                         .updatedAt = s.UpdatedAt,
                                                         .scannerVersion = s.ScannerVersion,
                                                         .id = s.ID,
                                                         .fileSize = s.FileSize,
                                                         .title = std::move(s.Title),
                                                         .albumID = s.AlbumID});
  }
  return {};
}

namespace {

std::string albumKey(const Uuid &artistID, std::string_view title) {
  std::string key = artistID.toString();
  key += '/';
  key += title;
  return key;
}

} // namespace

Status ScanRun::loadKnownCatalogue() {
  auto artists = q_.artists.keys(stop_);
  if (!artists)
    return fail(artists.error());
  artists_.reserve(artists->size());
  for (auto &a : *artists)
    artists_.try_emplace(std::move(a.Name), KnownArtist{.id = a.ID});
  auto albums = q_.albums.keys(stop_);
  if (!albums)
    return fail(albums.error());
  albums_.reserve(albums->size());
  for (const auto &a : *albums) {
    albums_.try_emplace(albumKey(a.ArtistID, a.Title),
                        KnownAlbum{.id = a.ID, .scannerVersion = a.ScannerVersion});
    albumArtists_.emplace(a.ID, a.ArtistID);
  }
  return {};
}

void ScanRun::start() {
  writer_ = std::thread([this] { writeLoop(); });
}

Stats ScanRun::stats() const {
  std::lock_guard lock(statsMu_);
  return stats_;
}

void ScanRun::walkError() {
  count([](Stats &s) { ++s.Errored; });
}

void ScanRun::fileError(const std::string &path, const Error &err) {
  logger_.warn("library scan file error", {{"path", path}, {"err", err}});
  count([](Stats &s) { ++s.Errored; });
}

// ---- Walk thread ----

void ScanRun::file(const WalkEntry &entry, std::string_view lowerExtension) {
  // A link is followed only while it stays in the music folders: one that
  // leads out is passed over, not counted, and its track (from before the
  // link was turned) goes with the others not seen.
  std::optional<UniqueFd> linked;
  if (entry.isLink) {
    auto opened = scanner_.roots().open(entry.path);
    if (!opened && leadsOutside(opened.error()))
      return leadsOut(entry.path);
    if (opened)
      linked = std::move(*opened);
  }
  count([](Stats &s) { ++s.Scanned; });
  // Seen, whatever becomes of reading it: a file that fails to read now is
  // still there and keeps its track.
  if (auto known = known_.find(entry.path); known != known_.end())
    known->second.seen = true;
  if (auto done = readFile(entry, lowerExtension, std::move(linked)); !done)
    fileError(entry.path, done.error());
}

void ScanRun::leadsOut(const std::string &path) {
  if (++outside_ <= kOutsideLogged)
    logger_.warn("library scan: link leads outside the music folders", {{"path", path}});
}

void ScanRun::reportOutside() const {
  if (outside_ > kOutsideLogged)
    logger_.warn("library scan: more links lead outside the music folders",
                 {{"count", outside_}, {"logged", kOutsideLogged}});
}

Status ScanRun::readFile(const WalkEntry &entry, std::string_view lowerExtension,
                         std::optional<UniqueFd> linked) {
  const std::string &path = entry.path;
  // Before the stat: a change to the file after this moment must make the
  // next scan read it again.
  const Timestamp readAt = now();
  struct stat st {};
  if (linked) {
    if (::fstat(linked->get(), &st) != 0)
      return fail(osError("stat", path, errno).wrap("stat"));
  } else {
    // Relative to the open directory when the walk offers it: the same
    // file, without looking the whole path up again. A link that did not
    // open is looked at through, so it fails as what it leads to (nothing,
    // for a dangling one).
    const int at = entry.dirFd >= 0 ? entry.dirFd : AT_FDCWD;
    const std::string name = entry.dirFd >= 0 ? std::string(entry.name) : path;
    if (::fstatat(at, name.c_str(), &st, entry.isLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
      return fail(osError("stat", path, errno).wrap("stat"));
  }

  const auto known = known_.find(path);
  const bool existed = known != known_.end();
  if (existed && known->second.durationMs > 0 && known->second.updatedAt >= modTime(st) &&
      known->second.scannerVersion >= kScannerVersion) {
    count([](Stats &s) { ++s.Skipped; });
    return {};
  }

  UniqueFd file;
  if (linked) {
    file = std::move(*linked);
  } else {
    // Through the folders even for a file the walk found there: a folder on
    // its way turned into a link meanwhile is not followed out.
    auto opened = scanner_.roots().open(path);
    if (!opened)
      return fail(std::move(opened.error()).wrap("open"));
    file = std::move(*opened);
  }
  auto tags = readTags(file.get(), TagOptions{.genreSeparators = scanner_.genreSeparators()});
  if (!tags)
    return fail(tags.error().wrap("tag read"));

  const std::string_view ext = pathExtension(path);
  std::string title = std::move(tags->title);
  if (title.empty()) {
    std::string_view base = baseName(path);
    if (base.ends_with(ext))
      base.remove_suffix(ext.size());
    // A name is any bytes; a title is text.
    title = storableText(base, kMaxNameChars, tags->cut);
  }
  const std::int32_t durationMs = trackDurationMs(
      tags->lengthMs, [&] { return probeDurationMs(stop_, file.get()); }, logger_, path);
  file.reset();

  if (tags->cut && !cutLogged_) {
    cutLogged_ = true;
    logger_.warn("library scan: values cut to the catalogue's bounds",
                 {{"path", path},
                  {"max_chars", static_cast<std::int64_t>(kMaxNameChars)},
                  {"max_values", static_cast<std::int64_t>(kMaxListValues)}});
  }
  FileRead read = fromTags(std::move(*tags), std::move(title), durationMs, path,
                           static_cast<std::int64_t>(st.st_size), lowerExtension.substr(1));
  read.existed = existed;
  read.readAt = readAt;
  // Cancelled while this file was being read: its row is not written, as
  // when the statement itself is cancelled.
  if (stop_.stop_requested())
    return fail(cancelledError().wrap("upsert track"));
  // A later visit of the same path (overlapping roots) sees it as stored now.
  Known &stored = known_[path];
  stored.durationMs = durationMs;
  stored.updatedAt = now();
  stored.scannerVersion = kScannerVersion;
  stored.seen = true;
  // A new file with the size of a stored track may be that track, moved:
  // only the end of the walk tells whether the track's own path is gone.
  if (!existed && bySize_.contains(read.row.FileSize)) {
    maybeMoved_.push_back(std::move(read));
    return {};
  }
  return send(std::move(read));
}

void ScanRun::settleMoves(const std::function<bool(std::string_view)> &prunable) {
  std::vector<FileRead> held;
  held.swap(maybeMoved_);
  if (stop_.stop_requested())
    return;
  for (auto &read : held) {
    auto [first, last] = bySize_.equal_range(read.row.FileSize);
    for (auto it = first; it != last; ++it) {
      Known &k = known_.at(it->second);
      if (k.seen || k.moved || !k.id || k.durationMs != read.row.DurationMs ||
          k.title != read.row.Title || !prunable(it->second))
        continue;
      k.moved = true;
      read.movedFrom = k.id;
      read.existed = true;
      break;
    }
    if (auto sent = send(std::move(read)); !sent)
      return; // cancelled, or the writer stopped: the rest are not written
  }
}

Result<std::int64_t> ScanRun::prune(const std::function<bool(std::string_view)> &prunable) {
  // Enough paths per statement to make removing a large folder quick, few
  // enough to keep each statement small.
  constexpr std::size_t kPathsPerStatement = 1000;
  std::vector<std::string> vanished;
  for (const auto &[path, k] : known_)
    if (k.id && !k.seen && !k.moved && prunable(path))
      vanished.push_back(path);
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < vanished.size(); i += kPathsPerStatement) {
    const auto n = std::min(kPathsPerStatement, vanished.size() - i);
    auto gone = q_.tracks.removeByPaths(stop_, std::span(vanished).subspan(i, n));
    if (!gone)
      return fail(gone.error().wrap("remove tracks"));
    removed += *gone;
  }
  // A rewritten track may have left its album or artist (a file retagged,
  // or read again by a reader that groups albums otherwise).
  if (removed > 0 || stats().Updated > 0)
    if (auto orphans = q_.tracks.removeOrphans(stop_); !orphans)
      return fail(orphans.error().wrap("remove empty albums and artists"));
  count([removed](Stats &s) { s.Removed += removed; });
  return removed;
}

Status ScanRun::recordPictures(const std::function<bool(std::string_view)> &prunable) {
  // Enough rows per statement to keep a large library's statements few.
  constexpr std::size_t kPerStatement = 1000;
  std::set<Uuid> albums = storedAlbums_;
  for (const auto &[path, k] : known_)
    if (k.albumID && prunable(path))
      albums.insert(*k.albumID);
  std::set<Uuid> artists;
  for (const auto &id : albums)
    if (auto artist = albumArtists_.find(id); artist != albumArtists_.end())
      artists.insert(artist->second);

  const LeadsOutside outside = [this](const std::string &path) { leadsOut(path); };
  const std::vector<Uuid> albumIDs(albums.begin(), albums.end());
  for (std::size_t i = 0; i < albumIDs.size(); i += kPerStatement) {
    const auto n = std::min(kPerStatement, albumIDs.size() - i);
    auto sources = q_.albums.pictureSources(stop_, std::span(albumIDs).subspan(i, n));
    if (!sources)
      return fail(sources.error().wrap("album pictures"));
    std::vector<store::AlbumCover> covers;
    covers.reserve(sources->size());
    for (const auto &source : *sources) {
      std::string sidecar = findSidecarCover(scanner_.roots(), source.FirstFile, outside);
      const bool has = !sidecar.empty() || source.AnyEmbedded;
      covers.push_back(
          {.ID = source.ID,
           .SidecarPath = sidecar.empty() ? std::nullopt : std::optional(std::move(sidecar)),
           .HasCover = has});
    }
    if (auto set = q_.albums.setCovers(stop_, covers); !set)
      return fail(set.error().wrap("album covers"));
  }

  const std::vector<Uuid> artistIDs(artists.begin(), artists.end());
  for (std::size_t i = 0; i < artistIDs.size(); i += kPerStatement) {
    const auto chunk =
        std::span(artistIDs).subspan(i, std::min(kPerStatement, artistIDs.size() - i));
    auto files = q_.tracks.oneFilePerAlbumOfArtists(stop_, chunk, kArtistAlbumsLooked);
    if (!files)
      return fail(files.error().wrap("artist folders"));
    std::map<Uuid, std::vector<std::string>> byArtist;
    for (auto &f : *files)
      byArtist[f.ArtistID].push_back(std::move(f.FilePath));
    std::vector<store::ArtistImage> images;
    images.reserve(chunk.size());
    for (const auto &id : chunk) {
      bool has = false;
      if (auto it = byArtist.find(id); it != byArtist.end())
        if (auto folder = artistFolder(it->second, scanner_.paths()))
          has = artistImageIn(scanner_.roots(), *folder, outside).has_value();
      images.push_back({.ID = id, .HasImage = has});
    }
    if (auto set = q_.artists.setImages(stop_, images); !set)
      return fail(set.error().wrap("artist pictures"));
  }
  return {};
}

Status ScanRun::send(FileRead read) {
  std::unique_lock lock(mu_);
  // A cancelled scan does not wait for a writer that has fallen behind.
  if (!changed_.wait(lock, stop_, [this] { return inbox_.size() < kInboxLimit || writerDone_; }))
    return fail(cancelledError().wrap("upsert track"));
  if (writerDone_)
    return fail(writerError_.value_or(cancelledError()).wrap("upsert track"));
  inbox_.push_back(std::move(read));
  changed_.notify_all();
  return {};
}

Stats ScanRun::finish() {
  if (!writer_.joinable())
    return stats();
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.notify_all();
    auto done = [this] { return writerDone_; };
    if (!changed_.wait(lock, stop_, done))
      changed_.wait_for(lock, kCancelGrace, done);
  }
  writerStop_.request_stop();
  writer_.join();
  return stats();
}

// ---- Writer thread ----

// An exception here (out of memory) must not end the process: the writer
// stops, the files it still held are counted as errors (all but the one in
// hand when it failed), and the walk is told.
void ScanRun::writeLoop() {
  try {
    writeBatches();
  } catch (const std::exception &e) {
    writerFailed(e.what());
  } catch (...) {
    writerFailed("unknown error");
  }
  {
    std::lock_guard lock(mu_);
    writerDone_ = true;
  }
  changed_.notify_all();
}

void ScanRun::writerFailed(std::string_view what) {
  Error err("catalogue writer: " + std::string(what));
  std::deque<FileRead> lost;
  {
    std::lock_guard lock(mu_);
    writerError_ = err;
    lost.swap(inbox_);
  }
  try {
    for (const auto &row : batch_)
      fileError(row.FilePath, err.wrap("upsert track"));
    for (const auto &read : working_)
      fileError(read.row.FilePath, err.wrap("upsert track"));
    for (const auto &read : lost)
      fileError(read.row.FilePath, err.wrap("upsert track"));
  } catch (...) {
    // Logging failed as well: the counters stay short of these files.
  }
  batch_.clear();
  batchExisted_.clear();
  working_.clear();
}

void ScanRun::writeBatches() {
  std::optional<Clock::time_point> batchDue;
  for (;;) {
    bool closed = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] { return !inbox_.empty() || closed_; };
      if (batchDue)
        changed_.wait_until(lock, *batchDue, ready);
      else
        changed_.wait(lock, ready);
      working_.swap(inbox_);
      closed = closed_;
    }
    changed_.notify_all(); // room in the inbox again

    while (!working_.empty()) {
      FileRead read = std::move(working_.front());
      working_.pop_front();
      store(read);
      if (!batchDue && !batch_.empty())
        batchDue = Clock::now() + kMaxBatchAge;
    }
    if (closed || (batchDue && Clock::now() >= *batchDue)) {
      flush();
      batchDue.reset();
    }
    if (closed)
      return;
  }
}

// The writer's statements run under writerStop_, not the scan's own stop:
// files that reached the writer were read and are counted, so their rows are
// still written for a short while after a cancellation (see finish).
void ScanRun::store(FileRead &read) {
  if (read.movedFrom)
    if (auto moved = q_.tracks.move(writerStop_.get_token(), *read.movedFrom, read.row.FilePath);
        !moved)
      return fileError(read.row.FilePath, moved.error().wrap("move track"));
  auto artists = artistIDs(read.artists);
  if (!artists)
    return fileError(read.row.FilePath, artists.error().wrap("artist"));
  auto albumArtists = artistIDs(read.albumArtists);
  if (!albumArtists)
    return fileError(read.row.FilePath, albumArtists.error().wrap("album artist"));
  read.album.artistIDs = std::move(*albumArtists);
  auto album = albumID(read.album);
  if (!album)
    return fileError(read.row.FilePath, album.error().wrap("album"));
  read.row.ArtistID = artists->front();
  read.row.ArtistIDs = std::move(*artists);
  read.row.AlbumID = *album;
  storedAlbums_.insert(*album);
  batch_.push_back(std::move(read.row));
  batchExisted_.push_back(read.existed);
  batchReadAt = batchReadAt ? std::min(*batchReadAt, read.readAt) : read.readAt;
  if (batch_.size() >= kBatchRows)
    flush();
}

// The artists of a list, each once, in the order first met.
Result<std::vector<Uuid>> ScanRun::artistIDs(std::span<const ArtistTags> artists) {
  std::vector<Uuid> ids;
  for (const auto &a : artists) {
    auto id = artistID(a);
    if (!id)
      return fail(id.error());
    if (std::ranges::find(ids, *id) == ids.end())
      ids.push_back(*id);
  }
  return ids;
}

// A tagged sort name or identifier is written the first time this scan
// meets it for the artist; later files cannot change it back and forth. A
// name not among the known ones is not stored yet.
Result<Uuid> ScanRun::artistID(const ArtistTags &artist) {
  auto hit = artists_.find(artist.name);
  if (hit != artists_.end() && (!artist.sortName || hit->second.sortTagged) &&
      (!artist.mbid || hit->second.mbidTagged))
    return hit->second.id;
  ArtistTags wanted = artist;
  if (hit != artists_.end()) {
    if (hit->second.sortTagged)
      wanted.sortName.reset();
    if (hit->second.mbidTagged)
      wanted.mbid.reset();
  }
  const std::stop_token stop = writerStop_.get_token();
  auto found = hit != artists_.end() ? scanner_.resolveArtist(stop, q_, wanted)
                                     : scanner_.createArtist(stop, q_, wanted);
  if (!found)
    return fail(found.error());
  KnownArtist &known = artists_[artist.name];
  known.id = found->ID;
  known.sortTagged = known.sortTagged || artist.sortName.has_value();
  known.mbidTagged = known.mbidTagged || artist.mbid.has_value();
  return found->ID;
}

// Kept per album artist and title for the whole scan, so the first file of
// an album decides its fields, as when each file looked the album up; an
// album an older reader filled is looked up and refilled once.
Result<Uuid> ScanRun::albumID(const AlbumTags &album) {
  if (album.artistIDs.empty())
    return fail("album " + logging::quote(album.title) + " without an artist");
  std::string key = albumKey(album.artistIDs.front(), album.title);
  auto hit = albums_.find(key);
  if (hit != albums_.end() && hit->second.scannerVersion >= kScannerVersion)
    return hit->second.id;
  const std::stop_token stop = writerStop_.get_token();
  auto found = hit != albums_.end() ? scanner_.resolveAlbum(stop, q_, album)
                                    : scanner_.createAlbum(stop, q_, album);
  if (!found)
    return fail(found.error());
  albums_.insert_or_assign(std::move(key),
                           KnownAlbum{.id = *found, .scannerVersion = kScannerVersion});
  albumArtists_.insert_or_assign(*found, album.artistIDs.front());
  return *found;
}

// One statement for the batch; when it fails (a bad row, or one path twice),
// row by row, so a bad row costs only its own file. The rows' update time is
// when the batch's earliest file was read.
void ScanRun::flush() {
  if (batch_.empty())
    return;
  const std::stop_token stop = writerStop_.get_token();
  const Timestamp readAt = *batchReadAt;
  auto together = q_.tracks.upsertMany(stop, batch_, readAt, kScannerVersion);
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    if (!together) {
      // Once cancelled, every row would fail the same way.
      auto one = stop.stop_requested() ? together
                                       : q_.tracks.upsertMany(stop, std::span(&batch_[i], 1),
                                                              readAt, kScannerVersion);
      if (!one) {
        fileError(batch_[i].FilePath, one.error().wrap("upsert track"));
        continue;
      }
    }
    const bool existed = batchExisted_[i];
    count([existed](Stats &s) { ++(existed ? s.Updated : s.Added); });
  }
  batch_.clear();
  batchExisted_.clear();
  batchReadAt.reset();
}

} // namespace tamberlo::library
