// One scan's run (internal to the library): the walk thread reads each new or
// changed file, a writer thread resolves artists and albums and stores the
// tracks many rows to a statement, so reading files and writing the
// catalogue overlap.
#pragma once

#include "common/unique_fd.h"
#include "library/library.h"
#include "library/pictures.h"
#include "library/tags.h"
#include "library/walk.h"
#include "logging/logging.h"
#include "store/store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tamberlo::library {

// "context canceled", of kind Cancelled: how a scan reports its stop.
Error cancelledError();

class ScanRun {
public:
  ScanRun(const Scanner &scanner, const store::Store &q, const logging::Logger &logger,
          std::stop_token stop);
  ScanRun(const ScanRun &) = delete;
  ScanRun &operator=(const ScanRun &) = delete;
  ~ScanRun();

  // Reads the change marks of every stored track; call before start.
  Status loadKnownTracks();
  // Reads the key of every stored artist and album, so that the writer looks
  // up only what it has met before and creates the rest at once; call
  // before start, under the scan lock.
  Status loadKnownCatalogue();
  // Starts the writer.
  void start();

  // One audio file (walk thread), with its extension in lower case; a
  // failure is logged and counted, and the scan goes on.
  void file(const WalkEntry &entry, std::string_view lowerExtension);
  // A walk error (walk thread), counted.
  void walkError();

  // After the walk: pairs the new files held back as possible moves with
  // the vanished tracks of the prunable folders (same size, duration and
  // title), so a moved file keeps its track, and sends them to the writer.
  // A cancelled scan drops them; the next scan finds them again.
  void settleMoves(const std::function<bool(std::string_view)> &prunable);
  // After finish: removes the tracks of the prunable folders whose files
  // were not seen, then albums and artists left empty. Returns how many
  // tracks went.
  Result<std::int64_t> prune(const std::function<bool(std::string_view)> &prunable);
  // After prune: records which albums and artists have a picture, for the
  // albums with a track in the prunable folders (before or after this scan)
  // and their album artists. Pictures come and go without any audio file
  // changing, so this looks at them on every scan.
  Status recordPictures(const std::function<bool(std::string_view)> &prunable);

  // Logs how many links led outside the folders when there were more than
  // were logged one by one; call once, at the end.
  void reportOutside() const;

  // The counters so far.
  Stats stats() const;
  // Lets the writer store every file read so far, then stops it. After a
  // cancellation the writer gets a short grace for that, then its
  // statements are cancelled too, so a database that stopped answering
  // cannot hold the scan. Returns the final counters.
  Stats finish();

private:
  struct Known {
    std::int32_t durationMs;
    Timestamp updatedAt;
    std::int32_t scannerVersion = 0;
    std::optional<Uuid> id; // absent for files stored by this scan
    std::int64_t fileSize = 0;
    std::string title;
    bool seen = false;           // visited by this scan's walk
    bool moved = false;          // its track now has another path
    std::optional<Uuid> albumID; // its album when the scan began
  };
  // A file read by the walk thread, waiting for its artist and album.
  struct FileRead {
    store::TrackFields row;               // everything but the identifiers
    std::vector<ArtistTags> artists;      // at least one; the first is the track's artist
    std::vector<ArtistTags> albumArtists; // at least one; the first keys the album
    AlbumTags album;                      // everything but its artists' identifiers
    bool existed = false;
    Timestamp readAt;              // taken before the file was examined
    std::optional<Uuid> movedFrom; // the vanished track this file is
  };

  // Walk thread. linked: the file a link entry leads to, opened.
  Status readFile(const WalkEntry &entry, std::string_view lowerExtension,
                  std::optional<UniqueFd> linked);
  // A link leading outside the folders: logged, the first few by path.
  void leadsOut(const std::string &path);
  static FileRead fromTags(Tags tags, std::string title, std::int32_t durationMs,
                           const std::string &path, std::int64_t size, std::string_view format);
  Status send(FileRead read);

  // Writer thread.
  void writeLoop();
  void writeBatches();
  void writerFailed(std::string_view what);
  void store(FileRead &read);
  Result<Uuid> artistID(const ArtistTags &artist);
  Result<std::vector<Uuid>> artistIDs(std::span<const ArtistTags> artists);
  Result<Uuid> albumID(const AlbumTags &album);
  void flush();

  void fileError(const std::string &path, const Error &err);
  template <typename F> void count(F &&change) {
    std::lock_guard lock(statsMu_);
    change(stats_);
  }

  const Scanner &scanner_;
  const store::Store &q_;
  const logging::Logger &logger_;
  std::stop_token stop_;

  mutable std::mutex statsMu_;
  Stats stats_;

  // Walk thread only: what is stored, or sent to be, for each path; the
  // stored paths by file size, for recognising moved files; new files held
  // back until the walk ends because a stored track has their size.
  std::unordered_map<std::string, Known> known_;
  std::unordered_multimap<std::int64_t, std::string> bySize_;
  std::vector<FileRead> maybeMoved_;
  bool cutLogged_ = false; // values cut to the bounds: logged once a scan
  // Links found leading outside the folders; the first kOutsideLogged are
  // logged by path, a scan of a library full of them is not a flood.
  static constexpr std::int64_t kOutsideLogged = 10;
  std::int64_t outside_ = 0;

  // The hand-over between the threads.
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<FileRead> inbox_;
  bool closed_ = false;
  bool writerDone_ = false;
  std::optional<Error> writerError_; // why the writer stopped early

  // Cancels the writer's statements; fired by finish() after a cancelled
  // scan's grace period.
  std::stop_source writerStop_;

  // Writer thread only.
  std::deque<FileRead> working_; // taken from the inbox, not yet stored
  struct KnownArtist {
    Uuid id;
    bool sortTagged = false; // its sort name came from a tag in this scan
    bool mbidTagged = false;
  };
  std::unordered_map<std::string, KnownArtist> artists_;
  struct KnownAlbum {
    Uuid id;
    std::int32_t scannerVersion{};
  };
  std::unordered_map<std::string, KnownAlbum> albums_; // "artist id/title"
  // Each album's first album artist, known or met; the albums the scan
  // stored tracks in. Read by recordPictures once the writer is done.
  std::map<Uuid, Uuid> albumArtists_;
  std::set<Uuid> storedAlbums_;
  std::vector<store::TrackFields> batch_;
  std::vector<bool> batchExisted_;
  std::optional<Timestamp> batchReadAt; // when its earliest file was read
  std::thread writer_;
};

} // namespace tamberlo::library
