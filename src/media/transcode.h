// Whether a stream request gets the file as it is or a transcode by ffmpeg,
// and the fixed ffmpeg command of a transcode. Both APIs ask the same rule.
#pragma once

#include "common/error.h"
#include "store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::media {

enum class Codec { Mp3, Opus, Aac, Vorbis };

// The codec a request's format names: "mp3", "opus", "aac", "ogg" or
// "vorbis" (Vorbis in Ogg), in any letter case; nothing for others.
std::optional<Codec> codecNamed(std::string_view format);

// The answer's content type: "audio/mpeg", "audio/ogg" (Opus and Vorbis) or
// "audio/aac" (ADTS).
std::string_view contentTypeOf(Codec codec);

// The rate an encoder is given for a wanted one (kbit/s), within what the
// encoder does well; its default when nothing is wanted.
int encoderBitRate(Codec codec, std::optional<int> wantedKbps);

// What a client asked for. A format of "raw" asks for the file as it is; a
// bit rate of 0 or none sets no limit; an offset of 0 starts at the start.
struct StreamRequest {
  std::optional<std::string> format;
  std::optional<int> maxBitRateKbps;
  double offsetSeconds = 0;
};

// A request from its texts as clients send them: an empty format is none,
// a bit rate that is not a whole number is none, an offset that is not a
// number is 0.
StreamRequest streamRequestFrom(std::string_view format, std::string_view maxBitRateKbps,
                                std::string_view offsetSeconds);

struct Transcode {
  Codec codec;
  int bitRateKbps;
  double offsetSeconds;
};

// What the transcode of the rest of the track comes to at its rate, for
// clients that want a length before the bytes exist.
std::int64_t estimatedLength(const store::Track &track, const Transcode &transcode);

// Whether the request names a format that is neither "raw" nor a codec made
// here: the file's own "flac" or "m4a", "wav", a word of no format at all
// ("../../x"). Players name their file's own format to mean "as it is", so
// planStream takes such a word as no format rather than refusing it.
bool formatSetAside(const StreamRequest &request);

// Nothing when the file goes as it is: "raw", or no format other than the
// file's own (a set-aside format counts as none), no limit below its bit
// rate and no offset. Otherwise the transcode: to the named format, else to
// defaultCodec. Fails Invalid with "Offset past the end" for an offset at
// or after the track's end.
Result<std::optional<Transcode>> planStream(const StreamRequest &request, const store::Track &track,
                                            Codec defaultCodec);

// What ffmpeg is told to read: its standard input, which is the file the
// caller opened. Opening the descriptor's /proc entry opens that very file
// again (whatever is at its path now), seekable, where "pipe:0" could not
// seek.
inline constexpr std::string_view kInheritedInput = "/proc/self/fd/0";

// The ffmpeg arguments (program name first) that write the transcode of the
// file at path to standard output: seek before decoding, the first audio
// stream only, the file's title, artist and album kept. Fixed words and
// numbers only; the path is given as a "file:" URL so that no part of a
// name is read as an option or a protocol.
std::vector<std::string> ffmpegArguments(const std::string &path, const Transcode &transcode);

} // namespace tamberlo::media
