#include "library/tags.h"
#include "common/text.h"
#include "library/mp4_audio.h"

#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/flacproperties.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace tamberlo::library {
namespace {

// Enough for an Ogg page header with its segment table and the start of the
// first packet.
constexpr std::size_t kSniffBytes = 27 + 255 + 8;

Result<std::size_t> readAt(int fd, std::uint8_t *buf, std::size_t len, off_t offset) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool startsWith(const std::uint8_t *p, std::size_t n, std::string_view magic) {
  return n >= magic.size() && std::memcmp(p, magic.data(), magic.size()) == 0;
}

bool isMpegFrameSync(const std::uint8_t *p, std::size_t n) {
  // 11 sync bits, a version other than "reserved" and a layer other than
  // "reserved" (which also keeps ADTS AAC out).
  return n >= 2 && p[0] == 0xff && (p[1] & 0xe0) == 0xe0 && (p[1] & 0x18) != 0x08 &&
         (p[1] & 0x06) != 0;
}

std::optional<AudioFormat> sniffOgg(const std::uint8_t *p, std::size_t n) {
  if (n < 27)
    return std::nullopt;
  std::size_t body = 27 + p[26];
  auto at = [&](std::string_view magic) {
    return body < n && startsWith(p + body, n - body, magic);
  };
  if (at("\x01vorbis"))
    return AudioFormat::OggVorbis;
  if (at("OpusHead"))
    return AudioFormat::OggOpus;
  if (at("\x7f"
         "FLAC"))
    return AudioFormat::OggFLAC;
  return std::nullopt;
}

Result<AudioFormat> sniff(int fd) {
  std::array<std::uint8_t, kSniffBytes> head{};
  auto got = readAt(fd, head.data(), head.size(), 0);
  if (!got)
    return fail(got.error());
  const std::uint8_t *p = head.data();
  std::size_t n = *got;
  if (n == 0)
    return fail("empty file");
  if (startsWith(p, n, "fLaC"))
    return AudioFormat::FLAC;
  if (n >= 8 && startsWith(p + 4, n - 4, "ftyp"))
    return AudioFormat::MP4;
  if (startsWith(p, n, "OggS")) {
    if (auto f = sniffOgg(p, n))
      return *f;
    return fail("unsupported Ogg stream");
  }
  if (startsWith(p, n, "ID3") && n >= 10) {
    // An ID3v2 tag can sit in front of a FLAC stream as well as an MPEG one:
    // look behind it.
    off_t size = (off_t(p[6] & 0x7f) << 21) | (off_t(p[7] & 0x7f) << 14) |
                 (off_t(p[8] & 0x7f) << 7) | off_t(p[9] & 0x7f);
    off_t next = 10 + size + ((p[5] & 0x10) ? 10 : 0);
    std::array<std::uint8_t, 4> after{};
    auto more = readAt(fd, after.data(), after.size(), next);
    if (more && *more == 4 && startsWith(after.data(), 4, "fLaC"))
      return AudioFormat::FLAC;
    return AudioFormat::MPEG;
  }
  if (isMpegFrameSync(p, n))
    return AudioFormat::MPEG;
  return fail("unrecognised audio format");
}

// One file's values as the reader takes them: every text made storable and
// bounded, with a note of anything cut.
class Reader {
public:
  Reader(const TagLib::PropertyMap &props, const TagOptions &options)
      : props_(props), options_(options) {}

  bool cut = false;

  std::string text(const TagLib::String &s, std::size_t maxChars = kMaxNameChars) {
    return storableText(s.to8Bit(true), maxChars, cut);
  }
  // The values of the first key present, without blank ones, at most
  // kMaxListValues.
  std::vector<std::string> values(std::initializer_list<const char *> keys,
                                  std::size_t maxChars = kMaxNameChars) {
    std::vector<std::string> out;
    for (const char *key : keys) {
      auto it = props_.find(key);
      if (it == props_.end())
        continue;
      for (const auto &v : it->second) {
        std::string t = text(v, maxChars);
        if (text::trimSpace(t).empty())
          continue;
        if (out.size() == kMaxListValues) {
          cut = true;
          break;
        }
        out.push_back(std::move(t));
      }
      if (!out.empty())
        break;
    }
    return out;
  }
  std::string first(std::initializer_list<const char *> keys,
                    std::size_t maxChars = kMaxNameChars) {
    auto all = values(keys, maxChars);
    return all.empty() ? std::string() : std::move(all.front());
  }
  // Several values as one text, as a tag shows them.
  std::string joined(std::initializer_list<const char *> keys) {
    std::string out;
    for (const auto &v : values(keys)) {
      if (!out.empty())
        out += "; ";
      out += v;
    }
    return storableText(out, kMaxNameChars, cut);
  }
  // Every value split at the separators, trimmed, without blanks or repeats.
  std::vector<std::string> split(std::initializer_list<const char *> keys) {
    std::vector<std::string> out;
    auto add = [&](std::string_view piece) {
      piece = text::trimSpace(piece);
      if (piece.empty() || std::ranges::find(out, piece) != out.end())
        return;
      if (out.size() == kMaxListValues) {
        cut = true;
        return;
      }
      out.emplace_back(piece);
    };
    for (const auto &value : values(keys)) {
      std::string_view rest = value;
      for (;;) {
        std::size_t at = std::string_view::npos, len = 0;
        for (const auto &sep : options_.genreSeparators) {
          if (sep.empty())
            continue;
          if (auto p = rest.find(sep); p < at) {
            at = p;
            len = sep.size();
          }
        }
        if (at == std::string_view::npos) {
          add(rest);
          break;
        }
        add(rest.substr(0, at));
        rest.remove_prefix(at + len);
      }
    }
    return out;
  }
  // The number of a position ("3/12" gives 3; its total, 12, to total).
  int position(const char *key, int &total) {
    auto v = first({key});
    if (auto slash = v.find('/'); slash != std::string::npos)
      total = positionNumber(std::string_view(v).substr(slash + 1));
    return positionNumber(v);
  }
  int number(std::initializer_list<const char *> keys) { return positionNumber(first(keys)); }
  bool flag(const char *key) {
    if (!props_.contains(key))
      return false;
    const std::string v = text::asciiLower(text::trimSpace(first({key})));
    return v == "1" || v == "true" || v == "yes";
  }
  std::optional<double> gain(const char *key) { return parseGain(first({key})); }

private:
  const TagLib::PropertyMap &props_;
  const TagOptions &options_;
};

int bitsPerSample(const TagLib::AudioProperties *audio) {
  if (const auto *p = dynamic_cast<const TagLib::FLAC::Properties *>(audio))
    return p->bitsPerSample();
  // TagLib's MP4 sample size is real for ALAC only (AAC has none; see
  // mp4Properties for the rest).
  if (const auto *p = dynamic_cast<const TagLib::MP4::Properties *>(audio))
    return p->codec() == TagLib::MP4::Properties::ALAC ? p->bitsPerSample() : 0;
  return 0;
}

// TagLib takes an AAC file's channels from its sample entry, which ISO
// files fill with a fixed 2: what the codec configuration states wins, and
// a lossy codec has no bit depth.
void mp4Properties(Tags &tags, int fd) {
  const auto audio = readMp4Audio(fd);
  if (!audio)
    return;
  if (audio->channels > 0)
    tags.channels = audio->channels;
  if (audio->sampleRate > 0)
    tags.sampleRate = audio->sampleRate;
  switch (audio->codec) {
  case Mp4Codec::Alac:
  case Mp4Codec::Flac:
    if (audio->bitDepth > 0)
      tags.bitDepth = audio->bitDepth;
    break;
  case Mp4Codec::Aac:
  case Mp4Codec::Lossy:
    tags.bitDepth = 0;
    break;
  case Mp4Codec::Other:
    break;
  }
}

// Lyrics of an ID3v2 tag when no frame has a plain description: TagLib
// names the others "LYRICS:description".
std::string id3Lyrics(const TagLib::PropertyMap &props, Reader &r) {
  for (const auto &[key, values] : props)
    if (key.startsWith("LYRICS") && !values.isEmpty())
      return r.text(values.front(), kMaxTextChars);
  return {};
}

// The disc subtitle of an ID3v2 tag: TagLib 1.13 leaves its TSST frame out
// of the property map.
std::string id3DiscSubtitle(const TagLib::ID3v2::Tag *id3, Reader &r) {
  if (id3 == nullptr)
    return {};
  const auto &frames = id3->frameListMap()["TSST"];
  return frames.isEmpty() ? std::string() : r.text(frames.front()->toString());
}

// The iTunes free-form atoms ("----:com.apple.iTunes:NAME") that TagLib
// 1.13 leaves out of an MP4 file's property map, ReplayGain among them,
// added under their names in capitals unless the map has those already.
void addMP4FreeForm(TagLib::PropertyMap &props, const TagLib::MP4::Tag *mp4) {
  if (mp4 == nullptr)
    return;
  static const TagLib::String prefix("----:com.apple.iTunes:");
  const auto items = mp4->itemMap();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!it->first.startsWith(prefix))
      continue;
    const TagLib::String name = it->first.substr(prefix.size()).upper();
    if (!name.isEmpty() && !props.contains(name))
      props.insert(name, it->second.toStringList());
  }
}

Result<Tags> collect(TagLib::File &file, AudioFormat format, const TagOptions &options,
                     bool hasTagBlock, const TagLib::ID3v2::Tag *id3 = nullptr,
                     const TagLib::MP4::Tag *mp4 = nullptr) {
  if (!file.isValid())
    return fail("invalid or truncated audio data");
  if (!hasTagBlock)
    return fail("no tags found");
  const TagLib::Tag *tag = file.tag();
  if (tag == nullptr)
    return fail("no tags found");
  TagLib::PropertyMap props = file.properties();
  addMP4FreeForm(props, mp4);
  Reader r(props, options);
  Tags out;
  out.format = format;
  out.title = r.text(tag->title());
  out.album = r.text(tag->album());

  out.artists = r.values({"ARTISTS"});
  const auto artistValues = r.values({"ARTIST"});
  if (out.artists.empty())
    out.artists = artistValues;
  out.artist = r.joined({"ARTIST"});
  if (out.artist.empty() && !out.artists.empty())
    out.artist = r.joined({"ARTISTS"});
  out.albumArtists = r.values({"ALBUMARTISTS"});
  if (out.albumArtists.empty())
    out.albumArtists = r.values({"ALBUMARTIST"});
  out.albumArtist = r.joined({"ALBUMARTIST"});
  if (out.albumArtist.empty() && !out.albumArtists.empty())
    out.albumArtist = r.joined({"ALBUMARTISTS"});
  // ffmpeg writes the flag as a TXXX frame named for the iTunes one.
  out.compilation = r.flag("COMPILATION") || r.flag("TCMP");

  if (auto date = r.first({"DATE", "YEAR"}); !date.empty()) {
    out.date = parseTagDate(date);
    out.year = out.date ? static_cast<int>(out.date->Value.year()) : 0;
  } else {
    out.year = static_cast<int>(tag->year());
  }
  out.originalDate = parseTagDate(r.first({"ORIGINALDATE", "ORIGINALYEAR"}));

  out.genres = r.split({"GENRE"});
  if (!out.genres.empty())
    out.genre = out.genres.front();
  out.track = r.position("TRACKNUMBER", out.trackTotal);
  out.disc = r.position("DISCNUMBER", out.discTotal);
  if (int total = r.number({"TRACKTOTAL", "TOTALTRACKS"}); total > 0)
    out.trackTotal = total;
  if (int total = r.number({"DISCTOTAL", "TOTALDISCS"}); total > 0)
    out.discTotal = total;
  out.discSubtitle = r.first({"DISCSUBTITLE"});
  if (out.discSubtitle.empty())
    out.discSubtitle = id3DiscSubtitle(id3, r);

  out.titleSort = r.first({"TITLESORT"});
  out.albumSort = r.first({"ALBUMSORT"});
  out.artistSorts = r.values({"ARTISTSORT"});
  out.albumArtistSorts = r.values({"ALBUMARTISTSORT"});
  out.artistSort = out.artistSorts.empty() ? "" : out.artistSorts.front();
  out.albumArtistSort = out.albumArtistSorts.empty() ? "" : out.albumArtistSorts.front();
  out.releaseTypes = r.values({"RELEASETYPE", "MUSICBRAINZ ALBUM TYPE", "MUSICBRAINZ_ALBUMTYPE"});
  out.labels = r.values({"LABEL", "ORGANIZATION", "PUBLISHER"});

  out.mbRecordingID = r.first({"MUSICBRAINZ_TRACKID"});
  out.mbReleaseTrackID = r.first({"MUSICBRAINZ_RELEASETRACKID"});
  out.mbReleaseID = r.first({"MUSICBRAINZ_ALBUMID"});
  out.mbReleaseGroupID = r.first({"MUSICBRAINZ_RELEASEGROUPID"});
  out.mbArtistIDs = r.values({"MUSICBRAINZ_ARTISTID"});
  out.mbAlbumArtistIDs = r.values({"MUSICBRAINZ_ALBUMARTISTID"});
  out.isrc = r.first({"ISRC"});
  if (auto bpm = parseGain(r.first({"BPM"})); bpm && *bpm >= 1 && *bpm < 10000)
    out.bpm = static_cast<int>(*bpm + 0.5);
  out.comment = r.first({"COMMENT", "DESCRIPTION"}, kMaxTextChars);
  out.lyrics = r.first({"LYRICS", "UNSYNCEDLYRICS"}, kMaxTextChars);
  if (out.lyrics.empty() && format == AudioFormat::MPEG)
    out.lyrics = id3Lyrics(props, r);
  out.replayGainTrackGain = r.gain("REPLAYGAIN_TRACK_GAIN");
  out.replayGainTrackPeak = r.gain("REPLAYGAIN_TRACK_PEAK");
  out.replayGainAlbumGain = r.gain("REPLAYGAIN_ALBUM_GAIN");
  out.replayGainAlbumPeak = r.gain("REPLAYGAIN_ALBUM_PEAK");

  if (const auto *audio = file.audioProperties()) {
    out.lengthMs = std::max(0, audio->lengthInMilliseconds());
    out.bitrateKbps = std::max(0, audio->bitrate());
    out.sampleRate = std::max(0, audio->sampleRate());
    out.channels = std::max(0, audio->channels());
    out.bitDepth = std::max(0, bitsPerSample(audio));
  }
  out.cut = r.cut;
  return out;
}

// TagLib's FileStream closes the descriptor it is given, so it gets a
// duplicate; the caller's descriptor stays open.
class DupStream {
public:
  explicit DupStream(int fd) : fd_(::dup(fd)) {
    if (fd_ >= 0)
      stream_.emplace(fd_, true);
    if (stream_ && !stream_->isOpen()) {
      stream_.reset();
      ::close(fd_); // fdopen failed, so the stream never took it over
    }
  }
  DupStream(const DupStream &) = delete;
  DupStream &operator=(const DupStream &) = delete;
  TagLib::FileStream *get() { return stream_ ? &*stream_ : nullptr; }

private:
  int fd_;
  std::optional<TagLib::FileStream> stream_;
};

} // namespace

Result<AudioFormat> sniffAudioFormat(int fd) {
  return sniff(fd);
}

std::string_view contentType(AudioFormat format) {
  switch (format) {
  case AudioFormat::MPEG:
    return "audio/mpeg";
  case AudioFormat::FLAC:
    return "audio/flac";
  case AudioFormat::OggVorbis:
  case AudioFormat::OggOpus:
  case AudioFormat::OggFLAC:
    return "audio/ogg";
  case AudioFormat::MP4:
    return "audio/mp4";
  }
  return "application/octet-stream";
}

std::string storableText(std::string_view in, std::size_t maxChars, bool &cut) {
  if (auto nul = in.find('\0'); nul != std::string_view::npos)
    in = in.substr(0, nul);
  std::string out;
  out.reserve(std::min(in.size(), maxChars * 4));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < in.size(); ++chars) {
    if (chars == maxChars) {
      cut = true;
      break;
    }
    char32_t code = 0;
    const std::size_t n = text::decodeUtf8(in, i, code);
    if (n == 0) {
      text::appendUtf8(out, U'\uFFFD');
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<PartialDate> parseTagDate(std::string_view s) {
  s = text::trimSpace(s);
  // The digits at the start, and where they end.
  std::size_t at = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9')
    ++at;
  auto number = [&](std::size_t from, std::size_t n) {
    unsigned value = 0;
    for (std::size_t i = from; i < from + n; ++i)
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
    return value;
  };
  auto twoDigits = [&](std::size_t from, unsigned &value) {
    if (from + 2 > s.size() || s[from] < '0' || s[from] > '9' || s[from + 1] < '0' ||
        s[from + 1] > '9')
      return false;
    value = number(from, 2);
    return true;
  };
  unsigned y = 0, m = 1, d = 1;
  auto precision = DatePrecision::Year;
  if (at == 8) { // the basic form, YYYYMMDD
    y = number(0, 4);
    m = number(4, 2);
    d = number(6, 2);
    precision = DatePrecision::Day;
  } else if (at >= 1 && at <= 4) {
    y = number(0, at);
    // Months and days follow a year written with all four digits only.
    if (at == 4 && at < s.size() && s[at] == '-') {
      if (!twoDigits(at + 1, m))
        return std::nullopt;
      at += 3;
      precision = DatePrecision::Month;
      if (at < s.size() && s[at] == '-') {
        if (!twoDigits(at + 1, d))
          return std::nullopt;
        at += 3;
        precision = DatePrecision::Day;
      }
    }
  } else {
    return std::nullopt;
  }
  if (at < s.size() && s[at] != 'T' && s[at] != ' ')
    return std::nullopt;
  const Date date{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                  std::chrono::day(d)};
  if (y < 1 || !date.ok())
    return std::nullopt;
  return PartialDate{date, precision};
}

std::optional<double> parseGain(std::string_view s) {
  s = text::trimSpace(s);
  if (s.starts_with('+'))
    s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || !std::isfinite(value) || std::abs(value) > 1e6)
    return std::nullopt;
  return value;
}

int positionNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  long long value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7fffffff)
      return 0;
  }
  return digits == 0 ? 0 : static_cast<int>(value);
}

// Marks tags read from a file that embeds a picture. TagLib has parsed the
// picture frames with the rest of the tag, so this costs no extra read.
Result<Tags> withPicture(Result<Tags> tags, bool hasPicture) {
  if (tags)
    tags->hasPicture = hasPicture;
  return tags;
}

bool xiphPicture(TagLib::Ogg::XiphComment *xiph) {
  return xiph != nullptr && !xiph->pictureList().isEmpty();
}

Result<Tags> readTags(int fd, const TagOptions &options) {
  auto format = sniff(fd);
  if (!format)
    return fail(format.error());
  DupStream stream(fd);
  if (stream.get() == nullptr)
    return fail(std::string("open stream: ") + std::strerror(errno));
  constexpr auto style = TagLib::AudioProperties::Accurate;
  auto *frames = TagLib::ID3v2::FrameFactory::instance();
  switch (*format) {
  case AudioFormat::MPEG: {
    TagLib::MPEG::File f(stream.get(), frames, true, style);
    // A tag without any audio frame behind it is not a playable file.
    if (f.isValid() && f.firstFrameOffset() < 0)
      return fail("no MPEG audio frames");
    const TagLib::ID3v2::Tag *id3 = f.isValid() && f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr;
    return withPicture(
        collect(f, *format, options, f.isValid() && (f.hasID3v2Tag() || f.hasID3v1Tag()), id3),
        id3 != nullptr && !id3->frameListMap()["APIC"].isEmpty());
  }
  case AudioFormat::FLAC: {
    TagLib::FLAC::File f(stream.get(), frames, true, style);
    return withPicture(
        collect(f, *format, options,
                f.isValid() && (f.hasXiphComment() || f.hasID3v2Tag() || f.hasID3v1Tag())),
        f.isValid() && !f.pictureList().isEmpty());
  }
  case AudioFormat::OggVorbis: {
    TagLib::Ogg::Vorbis::File f(stream.get(), true, style);
    return withPicture(collect(f, *format, options, f.isValid() && f.tag() != nullptr),
                       f.isValid() && xiphPicture(f.tag()));
  }
  case AudioFormat::OggOpus: {
    TagLib::Ogg::Opus::File f(stream.get(), true, style);
    return withPicture(collect(f, *format, options, f.isValid() && f.tag() != nullptr),
                       f.isValid() && xiphPicture(f.tag()));
  }
  case AudioFormat::OggFLAC: {
    TagLib::Ogg::FLAC::File f(stream.get(), true, style);
    return withPicture(collect(f, *format, options, f.isValid() && f.hasXiphComment()),
                       f.isValid() && xiphPicture(f.tag()));
  }
  case AudioFormat::MP4: {
    TagLib::MP4::File f(stream.get(), true, style);
    const bool tagged = f.isValid() && f.hasMP4Tag();
    auto tags = withPicture(
        collect(f, *format, options, tagged, nullptr, tagged ? f.tag() : nullptr),
        tagged && f.tag()->contains("covr") && !f.tag()->item("covr").toCoverArtList().isEmpty());
    if (tags)
      mp4Properties(*tags, fd);
    return tags;
  }
  }
  return fail("unrecognised audio format");
}

} // namespace tamberlo::library
