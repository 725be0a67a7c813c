#include "media/transcode.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tamberlo::media {
namespace {

struct Encoder {
  std::string_view ffmpegCodec;
  std::string_view muxer;
  int minKbps, maxKbps, defaultKbps;
};

// Below these rates each encoder falls apart; above them it only adds bytes.
Encoder encoderOf(Codec codec) {
  switch (codec) {
  case Codec::Mp3:
    return {"libmp3lame", "mp3", 32, 320, 192};
  case Codec::Opus:
    return {"libopus", "ogg", 16, 256, 128};
  case Codec::Aac:
    return {"aac", "adts", 32, 320, 192};
  case Codec::Vorbis:
    return {"libvorbis", "ogg", 64, 320, 192};
  }
  return {"libmp3lame", "mp3", 32, 320, 192};
}

// The codec a stored file already is, by its extension; nothing where the
// extension does not say (an .m4a may hold AAC or ALAC, and is MP4, not the
// ADTS an "aac" request gets).
std::optional<Codec> codecOfFile(std::string_view fileFormat) {
  const std::string ext = text::asciiLower(fileFormat);
  if (ext == "mp3")
    return Codec::Mp3;
  if (ext == "opus")
    return Codec::Opus;
  if (ext == "ogg" || ext == "oga")
    return Codec::Vorbis;
  if (ext == "aac")
    return Codec::Aac;
  return std::nullopt;
}

} // namespace

StreamRequest streamRequestFrom(std::string_view format, std::string_view maxBitRateKbps,
                                std::string_view offsetSeconds) {
  StreamRequest r;
  if (!format.empty())
    r.format = std::string(format);
  int kbps = 0;
  const auto *rateEnd = maxBitRateKbps.data() + maxBitRateKbps.size();
  if (auto [end, ec] = std::from_chars(maxBitRateKbps.data(), rateEnd, kbps);
      !maxBitRateKbps.empty() && ec == std::errc() && end == rateEnd)
    r.maxBitRateKbps = kbps;
  double seconds = 0;
  const auto *offsetEnd = offsetSeconds.data() + offsetSeconds.size();
  if (auto [end, ec] = std::from_chars(offsetSeconds.data(), offsetEnd, seconds);
      !offsetSeconds.empty() && ec == std::errc() && end == offsetEnd)
    r.offsetSeconds = seconds;
  return r;
}

std::int64_t estimatedLength(const store::Track &track, const Transcode &transcode) {
  const double playing = std::max(0.0, track.DurationMs / 1000.0 - transcode.offsetSeconds);
  return static_cast<std::int64_t>(std::ceil(playing * transcode.bitRateKbps * 1000 / 8));
}

std::optional<Codec> codecNamed(std::string_view format) {
  const std::string f = text::asciiLower(format);
  if (f == "mp3")
    return Codec::Mp3;
  if (f == "opus")
    return Codec::Opus;
  if (f == "aac")
    return Codec::Aac;
  if (f == "ogg" || f == "vorbis")
    return Codec::Vorbis;
  return std::nullopt;
}

std::string_view contentTypeOf(Codec codec) {
  switch (codec) {
  case Codec::Mp3:
    return "audio/mpeg";
  case Codec::Aac:
    return "audio/aac";
  case Codec::Opus:
  case Codec::Vorbis:
    return "audio/ogg";
  }
  return "application/octet-stream";
}

int encoderBitRate(Codec codec, std::optional<int> wantedKbps) {
  const Encoder e = encoderOf(codec);
  if (!wantedKbps || *wantedKbps <= 0)
    return e.defaultKbps;
  return std::clamp(*wantedKbps, e.minKbps, e.maxKbps);
}

namespace {
bool asksRaw(const StreamRequest &request) {
  return request.format && text::asciiLower(*request.format) == "raw";
}
} // namespace

bool formatSetAside(const StreamRequest &request) {
  return request.format && !request.format->empty() && !asksRaw(request) &&
         !codecNamed(*request.format);
}

Result<std::optional<Transcode>> planStream(const StreamRequest &request, const store::Track &track,
                                            Codec defaultCodec) {
  if (asksRaw(request))
    return std::optional<Transcode>();
  const std::optional<Codec> named = request.format ? codecNamed(*request.format) : std::nullopt;
  const std::optional<int> limit =
      request.maxBitRateKbps && *request.maxBitRateKbps > 0 ? request.maxBitRateKbps : std::nullopt;
  // Not a number or below zero: from the start, as a player that sent
  // nothing.
  const double offset =
      std::isfinite(request.offsetSeconds) && request.offsetSeconds > 0 ? request.offsetSeconds : 0;
  if (offset > 0 && track.DurationMs > 0 && offset * 1000 >= track.DurationMs)
    return fail("Offset past the end", ErrorKind::Invalid);

  const std::optional<Codec> own = codecOfFile(track.FileFormat);
  const bool otherFormat = named && named != own;
  // A file of unknown rate may be above any limit.
  const bool overLimit = limit && (!track.Bitrate || *track.Bitrate > *limit);
  if (!otherFormat && !overLimit && offset == 0)
    return std::optional<Transcode>();

  const Codec codec = named ? *named : defaultCodec;
  return std::optional<Transcode>(Transcode{codec, encoderBitRate(codec, limit), offset});
}

namespace {
std::string seconds(double value) {
  char out[32];
  std::snprintf(out, sizeof out, "%.3f", value);
  return out;
}
} // namespace

std::vector<std::string> ffmpegArguments(const std::string &path, const Transcode &transcode) {
  const Encoder e = encoderOf(transcode.codec);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  if (transcode.offsetSeconds > 0)
    args.insert(args.end(), {"-ss", seconds(transcode.offsetSeconds)});
  args.insert(args.end(),
              {"-i", "file:" + path, "-map", "0:a:0", "-map_metadata", "0", "-vn", "-c:a",
               std::string(e.ffmpegCodec), "-b:a", std::to_string(transcode.bitRateKbps) + "k",
               "-f", std::string(e.muxer), "pipe:1"});
  return args;
}

} // namespace tamberlo::media
