// Transcodes run by ffmpeg, at most a set number at once: each starts when a
// slot frees (or is refused as busy), and is handed over only once ffmpeg
// has written its first bytes, so a file ffmpeg cannot read is a failure the
// front end can still answer instead of an empty stream. A whole transcode
// from the start of a track is kept in a cache; while it is being made,
// everyone asking for it follows the one ffmpeg writing it. A cache that
// cannot take it (its disk full or read-only, at the start or half way)
// costs only the keeping: the rest goes on to each follower through a pipe.
#pragma once

#include "common/error.h"
#include "common/producer.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "logging/logging.h"
#include "media/file_cache.h"
#include "media/transcode.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::media {

// The refusal when no ffmpeg slot frees in time; front ends answer it as
// their own "busy".
inline constexpr std::string_view kServerBusy = "Server busy";
bool isBusy(const Error &error);

struct TranscoderSettings {
  Codec defaultCodec = Codec::Mp3;
  int maxConcurrent = 2;
  std::chrono::milliseconds waitForSlot{std::chrono::seconds(10)};
  // Requests waiting for a slot at most; more are busy at once, so that
  // waiting transcodes never take every thread that answers requests.
  int maxWaiting = 4;
  // How long ffmpeg may take to write its first bytes.
  std::chrono::milliseconds firstBytesWithin{std::chrono::seconds(30)};
};

// A transcode under way: what ffmpeg writes, and the bytes read from it
// before it was handed over. Letting the producer go kills ffmpeg (once no
// one else follows it) and frees its slot.
struct RunningTranscode {
  std::shared_ptr<Producer> producer;
  std::string first;
};

// A finished transcode from the cache, opened, to be sent with ranges.
struct CachedTranscode {
  UniqueFd fd;
  std::int64_t size = 0;
  Timestamp modified;
  std::string etag; // quoted, strong
};

// How a stream request is answered: the file as it is (no transcode), a
// cached transcode, or a live one.
struct StreamAnswer {
  std::optional<Transcode> transcode;
  std::optional<CachedTranscode> cached;
  RunningTranscode live;
};

// The kinds of file the transcode cache holds.
std::vector<CachedType> transcodeTypes();

class Transcoder {
public:
  // cache may be null: every transcode is then made for its one request.
  // logger, when given, hears (at debug) of each format a request names
  // that planStream sets aside.
  explicit Transcoder(TranscoderSettings settings, std::shared_ptr<FileCache> cache = nullptr,
                      logging::LoggerPtr logger = nullptr);
  // Kills the transcodes still running.
  ~Transcoder();
  Transcoder(const Transcoder &) = delete;
  Transcoder &operator=(const Transcoder &) = delete;

  const TranscoderSettings &settings() const { return settings_; }

  // The answer to a stream request for the track (see planStream), whose
  // file the caller opened at source (through library::Roots) and keeps open
  // for the call: Invalid with planStream's message for a request that
  // cannot be met, and the failures of start.
  Result<StreamAnswer> answer(std::stop_token stop, const store::Track &track, int source,
                              const StreamRequest &request) const;

  // Starts ffmpeg on the file open at source, its output through a pipe, for
  // this request alone. ffmpeg is given the descriptor, never a path, so it
  // reads the very file the caller opened. Fails Unavailable with "Server busy" when no slot frees
  // within the wait (or too many wait already), Cancelled when stop fires, and otherwise with
  // "ffmpeg: <how it ended>: <its error output, cut>" when it ends or stalls without output.
  Result<RunningTranscode> start(std::stop_token stop, int source,
                                 const Transcode &transcode) const;

  // ffmpeg processes running now.
  int running() const;

  // Since start: whole transcodes answered from the cache, and those that
  // had to be made (or joined while being made).
  struct CacheCounts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  CacheCounts cacheCounts() const;
  // ffmpeg processes started since start.
  std::uint64_t started() const { return started_.load(std::memory_order_relaxed); }
  // Files the transcode cache could not take since start.
  std::uint64_t cacheWriteErrors() const { return cache_ ? cache_->writeErrors() : 0; }

  struct Slots;    // the count of processes, shared with those still running
  struct Flight;   // one ffmpeg writing a whole transcode, and who follows it
  struct Flights;  // transcodes being written to the cache, by key
  struct Follower; // one who follows a flight, and its pipe once the file stops short

private:
  Result<RunningTranscode> follow(std::stop_token stop, int source, const std::string &key,
                                  const Transcode &transcode) const;
  Result<RunningTranscode> joinOrLead(std::stop_token stop, int source, const std::string &key,
                                      const Transcode &transcode) const;
  Result<std::shared_ptr<void>> waitingFor(Flight &flight) const;
  Status launch(Flight &flight, std::stop_token stop, int source, const Transcode &transcode) const;

  TranscoderSettings settings_;
  std::shared_ptr<FileCache> cache_;
  logging::LoggerPtr logger_;
  std::shared_ptr<Slots> slots_;
  std::shared_ptr<Flights> flights_;
  mutable std::atomic<std::uint64_t> cacheHits_{0};
  mutable std::atomic<std::uint64_t> cacheMisses_{0};
  mutable std::atomic<std::uint64_t> started_{0};
};

} // namespace tamberlo::media
