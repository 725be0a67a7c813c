#include "library/tags.h"

#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

std::string utf8(const TagLib::String &s) {
  return s.to8Bit(true);
}

int firstPosition(const TagLib::PropertyMap &props, const char *key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.isEmpty())
    return 0;
  return positionNumber(utf8(it->second.front()));
}

Result<Tags> collect(TagLib::File &file, AudioFormat format, bool hasTagBlock) {
  if (!file.isValid())
    return fail("invalid or truncated audio data");
  if (!hasTagBlock)
    return fail("no tags found");
  const TagLib::Tag *tag = file.tag();
  if (tag == nullptr)
    return fail("no tags found");
  Tags out;
  out.format = format;
  out.title = utf8(tag->title());
  out.album = utf8(tag->album());
  out.artist = utf8(tag->artist());
  out.year = static_cast<int>(tag->year());
  out.genre = utf8(tag->genre());
  TagLib::PropertyMap props = file.properties();
  out.track = firstPosition(props, "TRACKNUMBER");
  out.disc = firstPosition(props, "DISCNUMBER");
  if (const auto *audio = file.audioProperties())
    out.lengthMs = std::max(0, audio->lengthInMilliseconds());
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

Result<Tags> readTags(int fd) {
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
    return collect(f, *format, f.isValid() && (f.hasID3v2Tag() || f.hasID3v1Tag()));
  }
  case AudioFormat::FLAC: {
    TagLib::FLAC::File f(stream.get(), frames, true, style);
    return collect(f, *format,
                   f.isValid() && (f.hasXiphComment() || f.hasID3v2Tag() || f.hasID3v1Tag()));
  }
  case AudioFormat::OggVorbis: {
    TagLib::Ogg::Vorbis::File f(stream.get(), true, style);
    return collect(f, *format, f.isValid() && f.tag() != nullptr);
  }
  case AudioFormat::OggOpus: {
    TagLib::Ogg::Opus::File f(stream.get(), true, style);
    return collect(f, *format, f.isValid() && f.tag() != nullptr);
  }
  case AudioFormat::OggFLAC: {
    TagLib::Ogg::FLAC::File f(stream.get(), true, style);
    return collect(f, *format, f.isValid() && f.hasXiphComment());
  }
  case AudioFormat::MP4: {
    TagLib::MP4::File f(stream.get(), true, style);
    return collect(f, *format, f.isValid() && f.hasMP4Tag());
  }
  }
  return fail("unrecognised audio format");
}

} // namespace tamberlo::library
