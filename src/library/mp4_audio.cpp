#include "library/mp4_audio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlo::library {
namespace {

// Boxes looked at among the children of one box: real files have a few
// dozen; a file of endless tiny boxes is not walked to its end.
constexpr int kMaxSiblings = 1024;
// A sample description box holds a few hundred bytes; more is not read.
constexpr std::size_t kMaxStsdBytes = 64 * 1024;

constexpr std::uint32_t fourcc(std::string_view s) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

std::uint32_t be16(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 8 | p[1];
}
std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t *p) {
  return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

// The bytes of a box, from its payload start to its end.
struct Range {
  std::uint64_t begin = 0, end = 0;
  std::uint64_t size() const { return end - begin; }
};

// Reads up to n bytes at an offset of the file or buffer being walked; the
// count read.
class Source {
public:
  virtual ~Source() = default;
  virtual std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const = 0;
};

class FileSource final : public Source {
public:
  explicit FileSource(int fd) : fd_(fd) {}
  std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const override {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

private:
  int fd_;
};

class BufferSource final : public Source {
public:
  explicit BufferSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const override {
    if (at >= bytes_.size())
      return 0;
    n = std::min<std::size_t>(n, bytes_.size() - at);
    std::memcpy(out, bytes_.data() + at, n);
    return n;
  }

private:
  std::span<const std::uint8_t> bytes_;
};

// Calls f(type, payload) for each box laid end to end within range, until f
// returns true (that box's payload is returned) or a box does not fit: a
// size below its header or past the range ends the walk.
template <typename F> std::optional<Range> findBox(const Source &src, Range within, F wanted) {
  std::uint64_t at = within.begin;
  for (int seen = 0; seen < kMaxSiblings && within.end - at >= 8; ++seen) {
    std::array<std::uint8_t, 16> head{};
    const std::size_t got = src.read(at, head.data(), std::min<std::uint64_t>(16, within.end - at));
    if (got < 8)
      return std::nullopt;
    std::uint64_t size = be32(head.data());
    const std::uint32_t type = be32(head.data() + 4);
    std::uint64_t header = 8;
    if (size == 1) { // a 64-bit size follows
      if (got < 16)
        return std::nullopt;
      size = be64(head.data() + 8);
      header = 16;
    } else if (size == 0) { // to the end of what holds it
      size = within.end - at;
    }
    if (size < header || size > within.end - at)
      return std::nullopt;
    const Range payload{at + header, at + size};
    if (wanted(type, payload))
      return payload;
    at += size;
  }
  return std::nullopt;
}

std::optional<Range> child(const Source &src, std::optional<Range> within, std::uint32_t type) {
  if (!within)
    return std::nullopt;
  return findBox(src, *within, [type](std::uint32_t t, Range) { return t == type; });
}

std::vector<std::uint8_t> readRange(const Source &src, Range r, std::size_t max) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(r.size(), max)));
  out.resize(src.read(r.begin, out.data(), out.size()));
  return out;
}

// ---- AAC ----

// Bits of a buffer, most significant first; reading past the end gives 0
// and marks the reader failed.
class Bits {
public:
  explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t read(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = v << 1 | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  bool ok() const { return ok_; }
  std::size_t left() const { return bytes_.size() * 8 - pos_; }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

int objectType(Bits &b) {
  const int type = static_cast<int>(b.read(5));
  return type == 31 ? 32 + static_cast<int>(b.read(6)) : type;
}

int samplingRate(Bits &b) {
  static constexpr std::array<int, 13> rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};
  const std::uint32_t index = b.read(4);
  if (index == 15)
    return static_cast<int>(b.read(24));
  return index < rates.size() ? rates[index] : 0;
}

// The channels of a channel configuration; 0 for 0 (a program configuration
// element says) and for reserved ones.
int configuredChannels(std::uint32_t config) {
  static constexpr std::array<int, 16> channels = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
  return channels[config & 15];
}

// The channels a program configuration element lays out; 0 when it ends
// early.
int programChannels(Bits &b) {
  b.read(4); // element_instance_tag
  b.read(2); // object_type
  b.read(4); // sampling_frequency_index
  const std::uint32_t front = b.read(4), side = b.read(4), back = b.read(4);
  const std::uint32_t lfe = b.read(2);
  b.read(3); // num_assoc_data_elements
  b.read(4); // num_valid_cc_elements
  for (int mixdown : {4, 4, 3})
    if (b.read(1))
      b.read(mixdown);
  int channels = 0;
  for (std::uint32_t i = 0; i < front + side + back; ++i) {
    channels += b.read(1) ? 2 : 1;
    b.read(4);
  }
  for (std::uint32_t i = 0; i < lfe; ++i)
    b.read(4);
  return b.ok() ? channels + static_cast<int>(lfe) : 0;
}

bool generalAudio(int type) {
  switch (type) {
  case 1:
  case 2:
  case 3:
  case 4:
  case 6:
  case 7:
  case 17:
  case 19:
  case 20:
  case 21:
  case 22:
  case 23:
    return true;
  default:
    return false;
  }
}

struct AacConfig {
  Mp4Audio audio;
  bool sbrSignalled = false;
};

std::optional<AacConfig> parseAac(std::span<const std::uint8_t> config) {
  Bits b(config);
  int type = objectType(b);
  const int rate = samplingRate(b);
  const std::uint32_t channelConfig = b.read(4);
  if (!b.ok())
    return std::nullopt;
  AacConfig out;
  out.audio.codec = Mp4Codec::Aac;
  out.audio.sampleRate = rate;
  out.audio.channels = configuredChannels(channelConfig);
  bool ps = false;
  // Explicit hierarchical signalling: SBR (5) or SBR with parametric
  // stereo (29), the output rate, then the core's object type.
  if (type == 5 || type == 29) {
    out.sbrSignalled = true;
    ps = type == 29;
    if (const int extended = samplingRate(b); extended > 0)
      out.audio.sampleRate = extended;
    type = objectType(b);
  }
  if (generalAudio(type)) {
    b.read(1);     // frameLengthFlag
    if (b.read(1)) // dependsOnCoreCoder
      b.read(14);
    const bool extension = b.read(1);
    if (channelConfig == 0)
      out.audio.channels = programChannels(b);
    if (type == 6 || type == 20)
      b.read(3); // layerNr
    if (extension) {
      if (type == 22)
        b.read(16);
      if (type == 17 || type == 19 || type == 20 || type == 23)
        b.read(3);
      b.read(1); // extensionFlag3
    }
    // Backward-compatible signalling after the core's configuration (the
    // error-resilient types would put their epConfig first: not read).
    if (b.ok() && !out.sbrSignalled && type <= 4 && b.left() >= 16 && b.read(11) == 0x2b7 &&
        objectType(b) == 5 && b.read(1)) {
      const int extended = samplingRate(b);
      if (b.ok()) {
        out.sbrSignalled = true;
        if (extended > 0)
          out.audio.sampleRate = extended;
        if (b.left() >= 12 && b.read(11) == 0x548)
          ps = b.read(1) && b.ok();
      }
    }
  }
  if (ps && out.audio.channels == 1)
    out.audio.channels = 2;
  return out;
}

// The AudioSpecificConfig in an esds box's payload, and the object type the
// decoder configuration names: ES_Descriptor (3) > DecoderConfigDescriptor
// (4) > DecoderSpecificInfo (5).
struct Esds {
  std::uint32_t objectType = 0;
  std::span<const std::uint8_t> config;
};

// One descriptor at the start of bytes: its tag and payload; nothing when
// its length does not fit.
struct Descriptor {
  std::uint32_t tag = 0;
  std::span<const std::uint8_t> payload;
  std::size_t total = 0;
};
std::optional<Descriptor> descriptorAt(std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return std::nullopt;
  std::size_t at = 1, length = 0;
  for (int i = 0;; ++i) {
    if (i == 4 || at >= bytes.size())
      return std::nullopt;
    const std::uint8_t b = bytes[at++];
    length = length << 7 | (b & 0x7f);
    if (!(b & 0x80))
      break;
  }
  if (length > bytes.size() - at)
    return std::nullopt;
  return Descriptor{bytes[0], bytes.subspan(at, length), at + length};
}

std::optional<Descriptor> findDescriptor(std::span<const std::uint8_t> bytes, std::uint32_t tag) {
  for (int seen = 0; seen < kMaxSiblings && !bytes.empty(); ++seen) {
    const auto d = descriptorAt(bytes);
    if (!d)
      return std::nullopt;
    if (d->tag == tag)
      return d;
    bytes = bytes.subspan(d->total);
  }
  return std::nullopt;
}

std::optional<Esds> parseEsds(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4)
    return std::nullopt;
  const auto es = findDescriptor(payload.subspan(4), 3);
  if (!es || es->payload.size() < 3)
    return std::nullopt;
  const std::uint8_t flags = es->payload[2];
  std::size_t at = 3;
  if (flags & 0x80) // streamDependenceFlag
    at += 2;
  if (flags & 0x40) // URL_Flag
    at += at < es->payload.size() ? 1 + es->payload[at] : 1;
  if (flags & 0x20) // OCRstreamFlag
    at += 2;
  if (at > es->payload.size())
    return std::nullopt;
  const auto decoder = findDescriptor(es->payload.subspan(at), 4);
  if (!decoder || decoder->payload.size() < 13)
    return std::nullopt;
  Esds out{decoder->payload[0], {}};
  if (const auto specific = findDescriptor(decoder->payload.subspan(13), 5))
    out.config = specific->payload;
  return out;
}

// ---- sample descriptions ----

// The payload of the configuration box of the entry's children, looked for
// also inside a QuickTime "wave" box.
std::optional<std::vector<std::uint8_t>> configBox(const Source &entry, Range children,
                                                   std::uint32_t type) {
  auto found = child(entry, children, type);
  if (!found)
    found = child(entry, child(entry, children, fourcc("wave")), type);
  if (!found)
    return std::nullopt;
  return readRange(entry, *found, kMaxStsdBytes);
}

Mp4Audio aacEntry(const Source &entry, Range children, int entryRate) {
  Mp4Audio out{.codec = Mp4Codec::Lossy};
  const auto esds = configBox(entry, children, fourcc("esds"));
  const auto parsed = esds ? parseEsds(*esds) : std::nullopt;
  if (!parsed)
    return out;
  // MPEG-4 audio, or MPEG-2 AAC (Main, LC, SSR); the others (MP3 above
  // all) are lossy codecs whose configuration is not read here.
  const std::uint32_t t = parsed->objectType;
  if (t != 0x40 && t != 0x66 && t != 0x67 && t != 0x68)
    return out;
  out.codec = Mp4Codec::Aac;
  const auto aac = parseAac(parsed->config);
  if (!aac)
    return out;
  out = aac->audio;
  // A configuration that signals no SBR, at half the entry's rate: SBR the
  // decoder finds in the stream, which is what the entry states.
  if (!aac->sbrSignalled && out.sampleRate > 0 && out.sampleRate <= 24000 &&
      entryRate == 2 * out.sampleRate)
    out.sampleRate = entryRate;
  return out;
}

Mp4Audio alacEntry(const Source &entry, Range children) {
  Mp4Audio out{.codec = Mp4Codec::Alac};
  auto cookie = configBox(entry, children, fourcc("alac"));
  if (!cookie)
    return out;
  // ALACSpecificConfig (24 bytes), after a full box's version and flags in
  // MP4 files, as it is inside a QuickTime "wave".
  std::span<const std::uint8_t> c(*cookie);
  if (c.size() >= 28)
    c = c.subspan(4);
  if (c.size() < 24)
    return out;
  const int depth = c[5], channels = c[9];
  const auto rate = be32(c.data() + 20);
  if (depth >= 1 && depth <= 32)
    out.bitDepth = depth;
  if (channels >= 1 && channels <= 8)
    out.channels = channels;
  if (rate >= 1 && rate <= 1'000'000)
    out.sampleRate = static_cast<int>(rate);
  return out;
}

Mp4Audio flacEntry(const Source &entry, Range children) {
  Mp4Audio out{.codec = Mp4Codec::Flac};
  // dfLa: version and flags, then FLAC metadata blocks, STREAMINFO first.
  auto box = configBox(entry, children, fourcc("dfLa"));
  if (!box || box->size() < 4 + 4 + 34 || ((*box)[4] & 0x7f) != 0)
    return out;
  const std::uint8_t *info = box->data() + 8;
  out.sampleRate = static_cast<int>(std::uint32_t(info[10]) << 12 | std::uint32_t(info[11]) << 4 |
                                    info[12] >> 4);
  out.channels = ((info[12] >> 1) & 7) + 1;
  out.bitDepth = (((info[12] & 1) << 4) | (info[13] >> 4)) + 1;
  return out;
}

Mp4Audio opusEntry(const Source &entry, Range children) {
  // Opus always decodes at 48 kHz; dOps names the channels.
  Mp4Audio out{.codec = Mp4Codec::Lossy, .sampleRate = 48000};
  if (auto box = configBox(entry, children, fourcc("dOps")); box && box->size() >= 2 && (*box)[1])
    out.channels = (*box)[1];
  return out;
}

// The first entry of a sample description box's payload.
std::optional<Mp4Audio> sampleEntry(std::span<const std::uint8_t> stsd) {
  // Version and flags, the entry count, then the entries as boxes.
  if (stsd.size() < 8 || be32(stsd.data() + 4) == 0)
    return std::nullopt;
  const BufferSource src(stsd);
  std::uint32_t type = 0;
  const auto entry = findBox(src, {8, stsd.size()}, [&type](std::uint32_t t, Range) {
    type = t;
    return true;
  });
  // Reserved (6), data reference index (2), then the audio sample entry:
  // version, revision, vendor, channels, sample size, compression id,
  // packet size, rate (16.16) — 28 bytes in all; a QuickTime version 1
  // entry adds 16 more, version 2 36.
  if (!entry || entry->size() < 28)
    return std::nullopt;
  const std::uint8_t *e = stsd.data() + entry->begin;
  const std::uint32_t version = be16(e + 8);
  const std::uint64_t extra = version == 1 ? 16 : version == 2 ? 36 : 0;
  const int entryRate = static_cast<int>(be32(e + 24) >> 16);
  const Range children{entry->begin + std::min<std::uint64_t>(28 + extra, entry->size()),
                       entry->end};
  switch (type) {
  case fourcc("mp4a"):
    return aacEntry(src, children, entryRate);
  case fourcc("alac"):
    return alacEntry(src, children);
  case fourcc("fLaC"):
    return flacEntry(src, children);
  case fourcc("Opus"):
    return opusEntry(src, children);
  case fourcc("ac-3"):
  case fourcc("ec-3"):
  case fourcc(".mp3"):
    return Mp4Audio{.codec = Mp4Codec::Lossy};
  default:
    return Mp4Audio{};
  }
}

} // namespace

std::optional<Mp4Audio> parseAudioSpecificConfig(std::span<const std::uint8_t> config) {
  const auto aac = parseAac(config);
  if (!aac)
    return std::nullopt;
  return aac->audio;
}

std::optional<Mp4Audio> readMp4Audio(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0)
    return std::nullopt;
  const FileSource file(fd);
  const auto moov = child(file, Range{0, static_cast<std::uint64_t>(st.st_size)}, fourcc("moov"));
  if (!moov)
    return std::nullopt;
  std::optional<Range> stsd;
  findBox(file, *moov, [&](std::uint32_t type, Range trak) {
    if (type != fourcc("trak"))
      return false;
    const auto mdia = child(file, trak, fourcc("mdia"));
    const auto hdlr = child(file, mdia, fourcc("hdlr"));
    // Version and flags, pre_defined, then the handler type.
    std::array<std::uint8_t, 12> handler{};
    if (!hdlr || hdlr->size() < handler.size() ||
        file.read(hdlr->begin, handler.data(), handler.size()) != handler.size() ||
        be32(handler.data() + 8) != fourcc("soun"))
      return false;
    stsd =
        child(file, child(file, child(file, mdia, fourcc("minf")), fourcc("stbl")), fourcc("stsd"));
    return true;
  });
  if (!stsd)
    return std::nullopt;
  return sampleEntry(readRange(file, *stsd, kMaxStsdBytes));
}

} // namespace tamberlo::library
