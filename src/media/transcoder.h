// Transcodes run by ffmpeg, at most a set number at once: each starts when a
// slot frees (or is refused as busy), and is handed over only once ffmpeg
// has written its first bytes, so a file ffmpeg cannot read is a failure the
// front end can still answer instead of an empty stream.
#pragma once

#include "common/error.h"
#include "media/transcode.h"

#include <chrono>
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

// A transcode under way: ffmpeg's standard output (non-blocking), what it
// wrote before it was handed over, and the owner of the process and its
// slot: letting the owner go kills ffmpeg and frees the slot.
struct RunningTranscode {
  std::shared_ptr<void> owner;
  int fd = -1;
  std::string first;
};

class Transcoder {
public:
  explicit Transcoder(TranscoderSettings settings);
  ~Transcoder();
  Transcoder(const Transcoder &) = delete;
  Transcoder &operator=(const Transcoder &) = delete;

  const TranscoderSettings &settings() const { return settings_; }

  // Starts ffmpeg on the file. Fails Unavailable with "Server busy" when no
  // slot frees within the wait (or too many wait already), Cancelled when stop fires, and otherwise
  // with "ffmpeg: <how it ended>: <its error output, cut>" when it ends or
  // stalls without output.
  Result<RunningTranscode> start(std::stop_token stop, const std::string &path,
                                 const Transcode &transcode) const;

  // ffmpeg processes running now.
  int running() const;

  struct Slots; // the count of processes, shared with those still running

private:
  TranscoderSettings settings_;
  std::shared_ptr<Slots> slots_;
};

} // namespace tamberlo::media
