// The MP4 codec configuration reader on configurations and boxes built
// here bit by bit: what each states, and hostile layouts that must give
// nothing (or what can still be read) without reading out of bounds.
#include "library/mp4_audio.h"

#include "audio_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace tamberlo::library {

std::ostream &operator<<(std::ostream &os, const Mp4Audio &a) {
  return os << "codec " << static_cast<int>(a.codec) << ", " << a.channels << " ch, "
            << a.sampleRate << " Hz, " << a.bitDepth << " bits";
}

namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Bits written most significant first, the last byte padded with zeros.
class BitWriter {
public:
  BitWriter &put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0)
        bytes_.push_back(0);
      if ((value >> i) & 1)
        bytes_.back() |= std::uint8_t(0x80 >> (used_ % 8));
      ++used_;
    }
    return *this;
  }
  Bytes bytes() const { return bytes_; }

private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

// An AAC-LC style start: object type, rate index, channel configuration.
BitWriter asc(std::uint32_t type, std::uint32_t rateIndex, std::uint32_t channels) {
  BitWriter w;
  w.put(type, 5).put(rateIndex, 4).put(channels, 4);
  return w;
}

Mp4Audio aac(int channels, int rate) {
  return {Mp4Codec::Aac, channels, rate, 0};
}

TEST(AudioSpecificConfig, ChannelsAndRateAsConfigured) {
  struct Case {
    std::string name;
    Bytes config;
    std::optional<Mp4Audio> want;
  };
  const std::vector<Case> cases = {
      {"LC stereo 44.1 kHz", asc(2, 4, 2).put(0, 3).bytes(), aac(2, 44100)},
      {"LC mono 48 kHz", asc(2, 3, 1).put(0, 3).bytes(), aac(1, 48000)},
      {"5.1", asc(2, 3, 6).put(0, 3).bytes(), aac(6, 48000)},
      {"7.1 (configuration 7)", asc(2, 3, 7).put(0, 3).bytes(), aac(8, 48000)},
      {"6.1 (configuration 11)", asc(2, 3, 11).put(0, 3).bytes(), aac(7, 48000)},
      {"a reserved configuration", asc(2, 3, 9).put(0, 3).bytes(), aac(0, 48000)},
      {"the escape rate", asc(2, 15, 0).bytes(), std::nullopt}, // ends inside the rate
      {"the escape rate, 24 bits of it",
       BitWriter().put(2, 5).put(15, 4).put(44056, 24).put(1, 4).put(0, 3).bytes(), aac(1, 44056)},
      {"a reserved rate index", asc(2, 13, 2).put(0, 3).bytes(), aac(2, 0)},
      {"the object type escape", BitWriter().put(31, 5).put(4, 6).put(3, 4).put(2, 4).bytes(),
       aac(2, 48000)},
      {"SBR signalled: the output rate", asc(5, 6, 2).put(3, 4).put(2, 5).put(0, 3).bytes(),
       aac(2, 48000)},
      {"SBR and parametric stereo: a mono core is stereo",
       asc(29, 6, 1).put(3, 4).put(2, 5).put(0, 3).bytes(), aac(2, 48000)},
      {"SBR after the core's configuration, with parametric stereo",
       asc(2, 6, 1)
           .put(0, 3)
           .put(0x2b7, 11)
           .put(5, 5)
           .put(1, 1)
           .put(3, 4)
           .put(0x548, 11)
           .put(1, 1)
           .bytes(),
       aac(2, 48000)},
      {"the extension saying no SBR",
       asc(2, 6, 1).put(0, 3).put(0x2b7, 11).put(5, 5).put(0, 1).put(0, 4).bytes(), aac(1, 24000)},
      {"a program configuration element: 5.1",
       asc(2, 4, 0)
           .put(0, 3)
           // tag, object type, rate index; 2 front, 0 side, 1 back, 1 LFE,
           // no data or coupling elements, no mixdowns
           .put(0, 4)
           .put(1, 2)
           .put(4, 4)
           .put(2, 4)
           .put(0, 4)
           .put(1, 4)
           .put(1, 2)
           .put(0, 3)
           .put(0, 4)
           .put(0, 1)
           .put(0, 1)
           .put(0, 1)
           // front: a single channel, a pair; back: a pair; the LFE
           .put(0, 1)
           .put(0, 4)
           .put(1, 1)
           .put(1, 4)
           .put(1, 1)
           .put(2, 4)
           .put(0, 4)
           .bytes(),
       aac(6, 44100)},
      {"a program configuration element cut short",
       asc(2, 4, 0).put(0, 3).put(0, 4).put(1, 2).put(4, 4).put(15, 4).bytes(), aac(0, 44100)},
      {"nothing", {}, std::nullopt},
      {"one byte", {0x12}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAudioSpecificConfig(c.config), c.want);
  }
}

// ---- boxes ----

void append(Bytes &to, const Bytes &more) {
  to.insert(to.end(), more.begin(), more.end());
}
Bytes be(std::uint64_t value, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(std::uint8_t(value >> (8 * i)));
  return out;
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes box(std::string_view type, const Bytes &payload) {
  Bytes out = be(8 + payload.size(), 4);
  append(out, text(type));
  append(out, payload);
  return out;
}
Bytes box(std::string_view type, std::initializer_list<Bytes> children) {
  Bytes payload;
  for (const auto &c : children)
    append(payload, c);
  return box(type, payload);
}
Bytes fullBox(std::string_view type, const Bytes &payload) {
  Bytes p = be(0, 4);
  append(p, payload);
  return box(type, p);
}

// A descriptor with the four-byte length ffmpeg writes.
Bytes descriptor(std::uint8_t tag, const Bytes &payload) {
  Bytes out = {tag, 0x80, 0x80, 0x80, std::uint8_t(payload.size())};
  append(out, payload);
  return out;
}
Bytes esds(const Bytes &config, std::uint8_t objectType = 0x40) {
  Bytes decoder = {objectType, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  append(decoder, descriptor(5, config));
  Bytes es = {0, 1, 0};
  append(es, descriptor(4, decoder));
  append(es, descriptor(6, {2}));
  return fullBox("esds", descriptor(3, es));
}

// An audio sample entry: the container's own fields as ISO files fill
// them (2 channels, 16 bits) unless told, then its children.
Bytes sampleEntry(std::string_view type, std::initializer_list<Bytes> children, int rate = 44100,
                  int version = 0) {
  Bytes p(6, 0);
  append(p, be(1, 2));       // data reference
  append(p, be(version, 2)); // QuickTime version
  append(p, Bytes(6, 0));    // revision, vendor
  append(p, be(2, 2));       // channels
  append(p, be(16, 2));      // sample size
  append(p, Bytes(4, 0));    // compression id, packet size
  append(p, be(std::uint64_t(rate) << 16, 4));
  if (version == 1)
    append(p, Bytes(16, 0));
  for (const auto &c : children)
    append(p, c);
  return box(type, p);
}

Bytes handler(std::string_view type) {
  Bytes p = be(0, 4);
  append(p, text(type));
  append(p, Bytes(12, 0));
  append(p, {0});
  return fullBox("hdlr", p);
}

Bytes trak(std::string_view handlerType, const Bytes &entry) {
  Bytes stsd = be(1, 4);
  append(stsd, entry);
  return box("trak", {box("mdia", {handler(handlerType),
                                   box("minf", {box("stbl", {fullBox("stsd", stsd)})})})});
}

Bytes mp4(std::initializer_list<Bytes> moovChildren, bool mdatFirst = true) {
  Bytes out = box("ftyp", text("M4A \0\0\0\0M4A "));
  const Bytes mdat = box("mdat", Bytes(3000, 0x55));
  if (mdatFirst)
    append(out, mdat);
  append(out, box("moov", moovChildren));
  if (!mdatFirst)
    append(out, mdat);
  return out;
}

Bytes alacCookie(int depth, int channels, std::uint32_t rate) {
  Bytes c = be(4096, 4);
  append(c, {0, std::uint8_t(depth), 40, 10, 14, std::uint8_t(channels)});
  append(c, be(255, 2));
  append(c, be(0, 4));
  append(c, be(0, 4));
  append(c, be(rate, 4));
  return c;
}

std::optional<Mp4Audio> readBytes(const TempDir &dir, const Bytes &bytes) {
  const auto path = dir.path() / "t.m4a";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto out = readMp4Audio(fd);
  ::close(fd);
  return out;
}

const Bytes kMono = asc(2, 4, 1).put(0, 3).bytes(); // AAC-LC, 44.1 kHz, mono

TEST(ReadMp4Audio, TheFirstAudioTracksConfiguration) {
  TempDir dir;
  Bytes many;
  for (int i = 0; i < 2000; ++i)
    append(many, box("free", Bytes{}));
  struct Case {
    std::string name;
    Bytes file;
    std::optional<Mp4Audio> want;
  };
  const std::vector<Case> cases = {
      {"mono AAC in an entry saying 2", mp4({trak("soun", sampleEntry("mp4a", {esds(kMono)}))}),
       aac(1, 44100)},
      {"moov before mdat",
       mp4({trak("soun", sampleEntry("mp4a", {esds(kMono)}))}, false),
       aac(1, 44100)},
      {"a video track first",
       mp4({trak("vide", sampleEntry("avc1", {})),
            trak("soun", sampleEntry("mp4a", {esds(asc(2, 3, 2).put(0, 3).bytes())}))}),
       aac(2, 48000)},
      {"SBR left unsignalled: the entry's rate",
       mp4({trak("soun", sampleEntry("mp4a", {esds(asc(2, 7, 2).put(0, 3).bytes())}, 44100))}),
       aac(2, 44100)},
      {"a low rate as it is",
       mp4({trak("soun", sampleEntry("mp4a", {esds(asc(2, 7, 2).put(0, 3).bytes())}, 22050))}),
       aac(2, 22050)},
      {"a QuickTime entry, esds inside wave",
       mp4({trak("soun", sampleEntry("mp4a", {box("wave", {esds(kMono)})}, 44100, 1))}),
       aac(1, 44100)},
      {"AAC without its configuration: known lossy, nothing more",
       mp4({trak("soun", sampleEntry("mp4a", {esds({})}))}),
       aac(0, 0)},
      {"MP3 in an mp4a entry: lossy, not read",
       mp4({trak("soun", sampleEntry("mp4a", {esds({}, 0x6b)}))}),
       Mp4Audio{Mp4Codec::Lossy, 0, 0, 0}},
      {"ALAC, 24 bits at 96 kHz",
       mp4({trak("soun", sampleEntry("alac", {fullBox("alac", alacCookie(24, 2, 96000))}, 0))}),
       Mp4Audio{Mp4Codec::Alac, 2, 96000, 24}},
      {"ALAC, the cookie without version",
       mp4({trak("soun", sampleEntry("alac", {box("alac", alacCookie(16, 1, 44100))}))}),
       Mp4Audio{Mp4Codec::Alac, 1, 44100, 16}},
      {"ALAC, implausible values",
       mp4({trak("soun", sampleEntry("alac", {fullBox("alac", alacCookie(200, 99, 0))}))}),
       Mp4Audio{Mp4Codec::Alac, 0, 0, 0}},
      {"an entry not known here", mp4({trak("soun", sampleEntry("lpcm", {}))}), Mp4Audio{}},
      // Hostile layouts.
      {"no audio track", mp4({trak("vide", sampleEntry("mp4a", {esds(kMono)}))}), std::nullopt},
      {"no moov", box("ftyp", text("M4A ")), std::nullopt},
      {"an empty file", {}, std::nullopt},
      {"a box smaller than its header", [] {
         Bytes b = box("ftyp", text("M4A "));
         append(b, be(4, 4));
         append(b, text("moov"));
         return b;
       }(), std::nullopt},
      {"moov larger than the file", [] {
         Bytes b = box("ftyp", text("M4A "));
         append(b, be(1 << 30, 4));
         append(b, text("moov"));
         append(b, trak("soun", sampleEntry("mp4a", {esds(kMono)})));
         return b;
       }(), std::nullopt},
      {"moov to the end of the file (size 0)", [] {
         Bytes b = box("ftyp", text("M4A "));
         append(b, be(0, 4));
         append(b, text("moov"));
         append(b, trak("soun", sampleEntry("mp4a", {esds(kMono)})));
         return b;
       }(), aac(1, 44100)},
      {"a 64-bit size", [] {
         Bytes b = box("ftyp", text("M4A "));
         append(b, be(1, 4));
         append(b, text("mdat"));
         append(b, be(16 + 100, 8));
         append(b, Bytes(100, 0));
         append(b, box("moov", {trak("soun", sampleEntry("mp4a", {esds(kMono)}))}));
         return b;
       }(), aac(1, 44100)},
      {"a 64-bit size past the end", [] {
         Bytes b = box("ftyp", text("M4A "));
         append(b, be(1, 4));
         append(b, text("mdat"));
         append(b, be(~0ULL, 8));
         append(b, box("moov", {trak("soun", sampleEntry("mp4a", {esds(kMono)}))}));
         return b;
       }(), std::nullopt},
      {"more boxes before the track than are looked at",
       mp4({many, trak("soun", sampleEntry("mp4a", {esds(kMono)}))}),
       std::nullopt},
      {"no sample description", [] {
         return mp4({trak("soun", Bytes{})});
       }(), std::nullopt},
      {"an entry too short", mp4({trak("soun", box("mp4a", Bytes(10, 0)))}), std::nullopt},
      {"a descriptor longer than its box", [] {
         Bytes bad = fullBox("esds", {3, 0x80, 0x80, 0x80, 0x7f, 0, 1, 0});
         return mp4({trak("soun", sampleEntry("mp4a", {bad}))});
       }(), Mp4Audio{Mp4Codec::Lossy, 0, 0, 0}},
      {"a descriptor length of five bytes", [] {
         Bytes bad = fullBox("esds", {3, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 1, 0});
         return mp4({trak("soun", sampleEntry("mp4a", {bad}))});
       }(), Mp4Audio{Mp4Codec::Lossy, 0, 0, 0}},
      {"a child box past its entry", [] {
         Bytes child = be(500, 4);
         append(child, text("esds"));
         return mp4({trak("soun", sampleEntry("mp4a", {child}))});
       }(), Mp4Audio{Mp4Codec::Lossy, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBytes(dir, c.file), c.want);
  }
}

// Cut anywhere, a file gives nothing or what it states, and is never read
// beyond its end.
TEST(ReadMp4Audio, EveryTruncation) {
  TempDir dir;
  const Bytes file = mp4({trak("soun", sampleEntry("mp4a", {esds(kMono)}))}, false);
  for (std::size_t size = 0; size <= file.size(); ++size) {
    const auto got = readBytes(dir, Bytes(file.begin(), file.begin() + std::ptrdiff_t(size)));
    if (got && got->codec == Mp4Codec::Aac && got->channels != 0) {
      EXPECT_EQ(*got, aac(1, 44100)) << size;
    }
  }
  EXPECT_EQ(readBytes(dir, file), aac(1, 44100));
}

} // namespace
} // namespace tamberlo::library
