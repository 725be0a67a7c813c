// Whether a client plays a track as it is or gets a transcode, judged from
// what the client says it can play (its ClientInfo, a JSON object), and the
// short text that carries a transcode decision to the stream request that
// follows it.
#pragma once

#include "common/error.h"
#include "media/transcode.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::media {

// The largest ClientInfo read; a larger one is refused unread.
inline constexpr std::size_t kMaxClientInfoBytes = 64 * 1024;

// One condition on a property of the audio ("audioChannels",
// "audioBitrate", "audioProfile", "audioSamplerate", "audioBitdepth"):
// "Equals" or "NotEquals" any of values, "LessThanEqual" or
// "GreaterThanEqual" the first.
struct Limitation {
  std::string name;
  std::string comparison;
  std::vector<std::string> values;
  bool required = false;
};

// The limitations that hold for one codec (type "AudioCodec").
struct CodecProfile {
  std::string type;
  std::string name;
  std::vector<Limitation> limitations;
};

// What a client plays as it is, or wants a transcode as. Names are lower
// case; an empty list allows anything.
struct PlayProfile {
  std::vector<std::string> containers;
  std::vector<std::string> audioCodecs;
  std::vector<std::string> protocols;
  std::optional<std::int64_t> maxAudioChannels;
};

// Bit rates in bits/s; 0 sets no limit.
struct ClientInfo {
  std::string name;
  std::string platform;
  std::int64_t maxAudioBitrate = 0;
  std::int64_t maxTranscodingAudioBitrate = 0;
  std::vector<PlayProfile> directPlayProfiles;
  std::vector<PlayProfile> transcodingProfiles; // in the client's order of preference
  std::vector<CodecProfile> codecProfiles;
};

// The ClientInfo of a request body. A profile's names may come as an array
// of strings or as one comma-separated string, under the plural or the
// singular key ("containers" or "container"); a limitation's as "values" or
// "value". Fails Invalid, with what is wrong, for text that is not a JSON
// object, a field of the wrong type, a negative number, or more than
// kMaxClientInfoBytes.
Result<ClientInfo> parseClientInfo(std::string_view json);

// One stream as a client sees it; bit rate in bits/s. Unknown values are
// absent.
struct StreamDetails {
  std::string protocol = "http";
  std::string container;
  std::string codec;
  std::optional<std::int64_t> audioChannels;
  std::optional<std::int64_t> audioBitrate;
  std::optional<std::int64_t> audioSamplerate;
  std::optional<std::int64_t> audioBitdepth;
};

struct TranscodeDecision {
  bool canDirectPlay = false;
  bool canTranscode = false;
  // Why each direct play profile does not fit, one per profile, in order;
  // empty when the file plays as it is.
  std::vector<std::string> transcodeReasons;
  // Set when the file neither plays as it is nor has a transcode.
  std::string errorReason;
  // What to stream (streamRequestOf reads it back): "raw" for the file as it
  // is, the transcode otherwise; empty when neither.
  std::string transcodeParams;
  StreamDetails sourceStream;
  std::optional<StreamDetails> transcodeStream; // when canTranscode
};

// The file plays as it is when a direct play profile takes its protocol
// (http), container, codec and channels, its bit rate is within
// maxAudioBitrate, and it meets every required limitation of its codec's
// profile; a property of the file that is not known meets no bound.
// Otherwise the first transcoding profile over http whose codec can be made
// here (mp3, opus, aac as ADTS, vorbis in Ogg), at the encoder's rate
// within maxTranscodingAudioBitrate, maxAudioBitrate and the target codec's
// audioBitrate limitations; a profile whose limit is below what the encoder
// makes, or whose channel limit the output exceeds, is passed over.
TranscodeDecision decideTranscode(const ClientInfo &client, const store::Track &track);

// The stream request a decision's transcodeParams stands for, starting at
// offsetSeconds (as streamRequestFrom reads it). Only the exact texts
// decideTranscode writes are taken; anything else fails Invalid.
Result<StreamRequest> streamRequestOf(std::string_view transcodeParams,
                                      std::string_view offsetSeconds);

} // namespace tamberlo::media
