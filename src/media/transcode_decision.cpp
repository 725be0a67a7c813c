#include "media/transcode_decision.h"

#include "common/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tamberlo::media {
namespace {

using Json = nlohmann::json;

bool sameName(std::string_view a, std::string_view b) {
  return text::asciiLower(a) == text::asciiLower(b);
}

// Reads the fields of a ClientInfo; the first misfit is kept and every
// later read gives an empty value, so the reading code needs no branch per
// field.
class Reader {
public:
  std::optional<Error> error;

  void wrong(const std::string &what) {
    if (!error)
      error = Error("Invalid client information: " + what, ErrorKind::Invalid);
  }

  // Absent and null are the same: nothing said.
  static const Json *member(const Json &obj, const char *key) {
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }

  std::string string(const Json &obj, const char *key) {
    const Json *v = member(obj, key);
    if (v && !v->is_string())
      wrong(std::string(key) + " is not a string");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  std::int64_t count(const Json &obj, const char *key) {
    const Json *v = member(obj, key);
    if (!v)
      return 0;
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    wrong(std::string(key) + " is not a whole number of at least 0");
    return 0;
  }

  bool flag(const Json &obj, const char *key) {
    const Json *v = member(obj, key);
    if (v && !v->is_boolean())
      wrong(std::string(key) + " is not true or false");
    return v && v->is_boolean() && v->get<bool>();
  }

  // Lower-case names from an array of strings or one "a,b" string, under
  // either key.
  std::vector<std::string> names(const Json &obj, const char *plural, const char *singular) {
    const Json *v = member(obj, plural);
    if (!v)
      v = member(obj, singular);
    std::vector<std::string> out;
    if (!v)
      return out;
    for (const Json &item : v->is_array() ? *v : Json::array({*v})) {
      if (!item.is_string()) {
        wrong(std::string(plural) + " holds something other than names");
        return {};
      }
      std::string_view rest = item.get_ref<const std::string &>();
      while (!rest.empty()) {
        const auto comma = std::min(rest.find(','), rest.size());
        if (auto name = text::trimSpace(rest.substr(0, comma)); !name.empty())
          out.push_back(text::asciiLower(name));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    }
    return out;
  }

  // Values are texts; whole numbers are taken as their decimal text.
  std::vector<std::string> values(const Json &obj) {
    const Json *v = member(obj, "values");
    if (!v)
      v = member(obj, "value");
    std::vector<std::string> out;
    if (!v)
      return out;
    for (const Json &item : v->is_array() ? *v : Json::array({*v})) {
      if (item.is_string())
        out.push_back(item.get<std::string>());
      else if (item.is_number_integer())
        out.push_back(item.dump());
      else
        wrong("a limitation value is neither text nor a whole number");
    }
    return out;
  }

  // The objects of an array, each read by one.
  template <typename T, typename One>
  std::vector<T> objects(const Json &obj, const char *key, One one) {
    const Json *v = member(obj, key);
    std::vector<T> out;
    if (!v)
      return out;
    if (!v->is_array()) {
      wrong(std::string(key) + " is not an array");
      return out;
    }
    for (const Json &item : *v) {
      if (!item.is_object()) {
        wrong(std::string(key) + " holds something other than objects");
        return {};
      }
      out.push_back(one(item));
    }
    return out;
  }
};

PlayProfile profileFrom(Reader &r, const Json &v) {
  PlayProfile p;
  p.containers = r.names(v, "containers", "container");
  p.audioCodecs = r.names(v, "audioCodecs", "audioCodec");
  p.protocols = r.names(v, "protocols", "protocol");
  if (Reader::member(v, "maxAudioChannels"))
    p.maxAudioChannels = r.count(v, "maxAudioChannels");
  return p;
}

// ---- the decision ----

// The file's container and codec by its extension. An .m4a is taken as AAC
// (it may hold ALAC: nothing stored says which).
StreamDetails sourceOf(const store::Track &track) {
  StreamDetails s;
  const std::string ext = text::asciiLower(track.FileFormat);
  if (ext == "ogg" || ext == "oga")
    s.container = "ogg", s.codec = "vorbis";
  else if (ext == "opus")
    s.container = "ogg", s.codec = "opus";
  else if (ext == "m4a" || ext == "mp4")
    s.container = "mp4", s.codec = "aac";
  else if (ext == "wav")
    s.container = "wav", s.codec = "pcm";
  else
    s.container = s.codec = ext; // mp3, flac, aac
  if (track.Channels)
    s.audioChannels = *track.Channels;
  if (track.Bitrate)
    s.audioBitrate = std::int64_t{*track.Bitrate} * 1000;
  if (track.SampleRate)
    s.audioSamplerate = *track.SampleRate;
  if (track.BitDepth)
    s.audioBitdepth = *track.BitDepth;
  return s;
}

// Other names clients give the same container.
std::string_view canonicalContainer(std::string_view name) {
  if (name == "m4a")
    return "mp4";
  if (name == "oga")
    return "ogg";
  if (name == "adts")
    return "aac";
  return name;
}

// An empty list allows anything, and so does "*".
bool allows(const std::vector<std::string> &names, std::string_view name) {
  return names.empty() || std::ranges::any_of(names, [&](const std::string &n) {
           return n == "*" || canonicalContainer(n) == canonicalContainer(name);
         });
}

// Within a bound only when the value is known.
bool atMost(const std::optional<std::int64_t> &value, std::int64_t bound) {
  return value && *value <= bound;
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t v = 0;
  const auto *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end)
    return std::nullopt;
  return v;
}

struct Property {
  std::string_view name;
  std::optional<std::int64_t> StreamDetails::*field; // null: never known here
  std::string_view reason;
};
constexpr Property kProperties[] = {
    {"audioChannels", &StreamDetails::audioChannels, "AudioChannelsNotSupported"},
    {"audioBitrate", &StreamDetails::audioBitrate, "AudioBitrateNotSupported"},
    {"audioSamplerate", &StreamDetails::audioSamplerate, "AudioSamplerateNotSupported"},
    {"audioBitdepth", &StreamDetails::audioBitdepth, "AudioBitdepthNotSupported"},
    {"audioProfile", nullptr, "AudioProfileNotSupported"},
};

// Nothing when the stream meets the limitation, or when its property or
// comparison is not one known here; otherwise the reason it does not.
std::optional<std::string_view> unmet(const Limitation &l, const StreamDetails &s) {
  const auto *property = std::ranges::find_if(
      kProperties, [&](const Property &p) { return sameName(p.name, l.name); });
  if (property == std::end(kProperties))
    return std::nullopt;
  const std::optional<std::int64_t> value =
      property->field ? s.*(property->field) : std::optional<std::int64_t>();
  std::vector<std::int64_t> bounds;
  for (const auto &text : l.values)
    if (auto v = wholeNumber(text))
      bounds.push_back(*v);
  const bool equalsOne = value && std::ranges::find(bounds, *value) != bounds.end();
  bool met;
  if (sameName(l.comparison, "Equals"))
    met = equalsOne;
  else if (sameName(l.comparison, "NotEquals"))
    met = value && !equalsOne;
  else if (sameName(l.comparison, "LessThanEqual"))
    met = value && !bounds.empty() && *value <= bounds.front();
  else if (sameName(l.comparison, "GreaterThanEqual"))
    met = value && !bounds.empty() && *value >= bounds.front();
  else
    return std::nullopt;
  return met ? std::nullopt : std::optional(property->reason);
}

// The limitations the client states for a codec.
std::vector<const Limitation *> limitationsOf(const ClientInfo &client, std::string_view codec) {
  std::vector<const Limitation *> out;
  for (const auto &profile : client.codecProfiles)
    if (sameName(profile.type, "AudioCodec") && sameName(profile.name, codec))
      for (const auto &l : profile.limitations)
        out.push_back(&l);
  return out;
}

bool overHttp(const PlayProfile &p) {
  return allows(p.protocols, "http");
}

// Nothing when the file plays as it is under the profile; otherwise the
// first reason it does not.
std::optional<std::string_view> directMisfit(const PlayProfile &p, const ClientInfo &client,
                                             const StreamDetails &source) {
  if (!overHttp(p))
    return "ProtocolNotSupported";
  if (!allows(p.containers, source.container))
    return "ContainerNotSupported";
  if (!allows(p.audioCodecs, source.codec))
    return "AudioCodecNotSupported";
  if (p.maxAudioChannels > 0 && !atMost(source.audioChannels, *p.maxAudioChannels))
    return "AudioChannelsNotSupported";
  if (client.maxAudioBitrate > 0 && !atMost(source.audioBitrate, client.maxAudioBitrate))
    return "AudioBitrateNotSupported";
  for (const Limitation *l : limitationsOf(client, source.codec))
    if (l->required)
      if (auto reason = unmet(*l, source))
        return reason;
  return std::nullopt;
}

struct Output {
  Codec codec;
  std::string_view name; // in the decision and in transcodeParams
  std::string_view container;
  std::vector<std::string_view> containerNames; // what clients may call it
};

const std::vector<Output> &outputs() {
  static const std::vector<Output> all = {
      {Codec::Mp3, "mp3", "mp3", {"mp3"}},
      {Codec::Opus, "opus", "ogg", {"ogg", "opus"}},
      {Codec::Aac, "aac", "aac", {"aac", "adts"}},
      {Codec::Vorbis, "vorbis", "ogg", {"ogg", "oga"}},
  };
  return all;
}

const Output &outputOf(Codec codec) {
  return *std::ranges::find(outputs(), codec, &Output::codec);
}

// The codec made here that the profile asks for (its codecs, else its
// containers, in order) in a container it allows.
std::optional<Codec> makeable(const PlayProfile &p) {
  for (const auto &name : p.audioCodecs.empty() ? p.containers : p.audioCodecs) {
    const auto codec = codecNamed(name);
    if (!codec)
      continue;
    const auto &names = outputOf(*codec).containerNames;
    if (p.containers.empty() || std::ranges::any_of(p.containers, [&](const std::string &c) {
          return c == "*" || std::ranges::find(names, c) != names.end();
        }))
      return codec;
  }
  return std::nullopt;
}

std::string paramsOf(Codec codec, int kbps) {
  return std::string(outputOf(codec).name) + "-" + std::to_string(kbps);
}

// The transcode under the first profile that can be served, or nothing.
std::optional<std::pair<StreamDetails, std::string>> transcodeFor(const ClientInfo &client,
                                                                  const StreamDetails &source) {
  for (const auto &p : client.transcodingProfiles) {
    const auto codec = overHttp(p) ? makeable(p) : std::nullopt;
    if (!codec)
      continue;
    const Output &out = outputOf(*codec);
    std::optional<std::int64_t> limit; // bits/s
    auto lower = [&limit](std::int64_t bits) {
      if (bits > 0)
        limit = std::min(limit.value_or(bits), bits);
    };
    lower(client.maxTranscodingAudioBitrate);
    lower(client.maxAudioBitrate);
    for (const Limitation *l : limitationsOf(client, out.name))
      if (sameName(l->name, "audioBitrate") && sameName(l->comparison, "LessThanEqual") &&
          !l->values.empty())
        if (auto bits = wholeNumber(l->values.front()))
          lower(*bits);
    std::optional<int> limitKbps;
    if (limit)
      limitKbps = static_cast<int>(std::min<std::int64_t>(*limit / 1000, 1 << 20));
    const int kbps = encoderBitRate(*codec, limitKbps);
    if (limitKbps && kbps > *limitKbps)
      continue;

    StreamDetails t;
    t.container = out.container;
    t.codec = out.name;
    t.audioBitrate = std::int64_t{kbps} * 1000;
    // The MP3 encoder takes at most two channels and 48 kHz, Opus works at
    // 48 kHz; ffmpeg converts to these.
    t.audioChannels = source.audioChannels;
    t.audioSamplerate = source.audioSamplerate;
    if (*codec == Codec::Mp3 && t.audioChannels)
      t.audioChannels = std::min<std::int64_t>(*t.audioChannels, 2);
    if (*codec == Codec::Mp3 && t.audioSamplerate)
      t.audioSamplerate = std::min<std::int64_t>(*t.audioSamplerate, 48000);
    if (*codec == Codec::Opus)
      t.audioSamplerate = 48000;
    if (p.maxAudioChannels > 0 && !atMost(t.audioChannels, *p.maxAudioChannels))
      continue;
    return std::pair(std::move(t), paramsOf(*codec, kbps));
  }
  return std::nullopt;
}

} // namespace

Result<ClientInfo> parseClientInfo(std::string_view json) {
  if (json.size() > kMaxClientInfoBytes)
    return fail("Client information too large", ErrorKind::Invalid);
  const Json doc = Json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return fail("Invalid client information: not a JSON object", ErrorKind::Invalid);

  Reader r;
  ClientInfo c;
  c.name = r.string(doc, "name");
  c.platform = r.string(doc, "platform");
  c.maxAudioBitrate = r.count(doc, "maxAudioBitrate");
  c.maxTranscodingAudioBitrate = r.count(doc, "maxTranscodingAudioBitrate");
  auto profile = [&r](const Json &v) { return profileFrom(r, v); };
  c.directPlayProfiles = r.objects<PlayProfile>(doc, "directPlayProfiles", profile);
  c.transcodingProfiles = r.objects<PlayProfile>(doc, "transcodingProfiles", profile);
  c.codecProfiles = r.objects<CodecProfile>(doc, "codecProfiles", [&r](const Json &v) {
    CodecProfile p{r.string(v, "type"), r.string(v, "name"), {}};
    p.limitations = r.objects<Limitation>(v, "limitations", [&r](const Json &l) {
      return Limitation{r.string(l, "name"), r.string(l, "comparison"), r.values(l),
                        r.flag(l, "required")};
    });
    return p;
  });
  if (r.error)
    return fail(std::move(*r.error));
  return c;
}

TranscodeDecision decideTranscode(const ClientInfo &client, const store::Track &track) {
  TranscodeDecision d;
  d.sourceStream = sourceOf(track);
  for (const auto &p : client.directPlayProfiles) {
    const auto misfit = directMisfit(p, client, d.sourceStream);
    if (!misfit) {
      d.canDirectPlay = true;
      d.transcodeReasons.clear();
      d.transcodeParams = "raw";
      return d;
    }
    d.transcodeReasons.emplace_back(*misfit);
  }
  if (auto transcode = transcodeFor(client, d.sourceStream)) {
    d.canTranscode = true;
    d.transcodeStream = std::move(transcode->first);
    d.transcodeParams = std::move(transcode->second);
  } else {
    d.errorReason = "No transcoding profile of the client can be made";
  }
  return d;
}

Result<StreamRequest> streamRequestOf(std::string_view transcodeParams,
                                      std::string_view offsetSeconds) {
  StreamRequest r = streamRequestFrom("", "", offsetSeconds);
  if (transcodeParams == "raw") {
    r.format = "raw";
    return r;
  }
  // "<codec>-<kbit/s>", exactly as paramsOf writes it: a known name, a rate
  // without sign or leading zero that the encoder takes as it is.
  const auto dash = transcodeParams.find('-');
  const auto name = transcodeParams.substr(0, dash);
  const auto digits =
      dash == std::string_view::npos ? std::string_view() : transcodeParams.substr(dash + 1);
  const auto out = std::ranges::find(outputs(), name, &Output::name);
  const bool plain = !digits.empty() && digits.size() <= 4 && digits.front() != '0' &&
                     std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (out == outputs().end() || !plain)
    return fail("Unknown transcode parameters", ErrorKind::Invalid);
  const int kbps = static_cast<int>(*wholeNumber(digits));
  if (encoderBitRate(out->codec, kbps) != kbps)
    return fail("Unknown transcode parameters", ErrorKind::Invalid);
  r.format = std::string(out->name);
  r.maxBitRateKbps = kbps;
  return r;
}

} // namespace tamberlo::media
