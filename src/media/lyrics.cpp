#include "media/lyrics.h"

#include "common/text.h"
#include "common/unique_fd.h"
#include "library/tags.h"

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tfilestream.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tamberlo::media {
namespace {

// Candidates getLyrics looks through for one with lyrics.
constexpr std::int32_t kMaxLyricsCandidates = 20;

// Metadata tags of LRC files: a line that is one of these is never lyrics.
constexpr std::array<std::string_view, 15> kLrcMetadataKeys = {
    "ar", "al", "ti",   "au", "lr",   "by", "length", "offset",
    "re", "ve", "tool", "la", "lang", "id", "#"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Leading decimal digits of s (at most maxDigits) as a number; the count
// read goes to n.
std::int64_t digits(std::string_view s, std::size_t maxDigits, std::size_t &n) {
  std::int64_t value = 0;
  n = 0;
  while (n < s.size() && n < maxDigits && isDigit(s[n]))
    value = value * 10 + (s[n++] - '0');
  return value;
}

// "mm:ss", "mm:ss.x", "mm:ss.xx" or "mm:ss.xxx" (":" before the fraction
// too) in milliseconds.
std::optional<std::int64_t> parseTime(std::string_view s) {
  std::size_t n = 0;
  const std::int64_t minutes = digits(s, 6, n);
  if (n == 0 || n == s.size() || s[n] != ':')
    return std::nullopt;
  s.remove_prefix(n + 1);
  const std::int64_t seconds = digits(s, 2, n);
  if (n != 2 || seconds > 59)
    return std::nullopt;
  s.remove_prefix(n);
  std::int64_t ms = (minutes * 60 + seconds) * 1000;
  if (s.empty())
    return ms;
  if (s[0] != '.' && s[0] != ':')
    return std::nullopt;
  s.remove_prefix(1);
  const std::int64_t fraction = digits(s, 3, n);
  if (n == 0 || n != s.size())
    return std::nullopt;
  static constexpr std::array<std::int64_t, 4> scale = {0, 100, 10, 1};
  return ms + fraction * scale[n];
}

// "+500", "-250" or "120".
std::optional<std::int64_t> parseOffset(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t n = 0;
  const std::int64_t value = digits(s, 9, n);
  if (n == 0 || n != s.size())
    return std::nullopt;
  return negative ? -value : value;
}

// A language code as tags write it: a few ASCII letters (and hyphens).
std::optional<std::string> languageCode(std::string_view s) {
  s = text::trimSpace(s);
  if (s.empty() || s.size() > 16)
    return std::nullopt;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return std::nullopt;
  return std::string(s);
}

// One line of LRC text as read.
struct LrcLine {
  std::vector<std::int64_t> times;
  std::string_view text; // after the time tags
  bool metadata = false; // a whole-line tag of kLrcMetadataKeys
};

LrcLine readLine(std::string_view line, Lyrics &out) {
  LrcLine read;
  std::string_view rest = text::trimSpace(line);
  while (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos)
      break;
    auto time = parseTime(rest.substr(1, close - 1));
    if (!time)
      break;
    read.times.push_back(*time);
    rest.remove_prefix(close + 1);
  }
  read.text = text::trimSpace(rest);
  if (!read.times.empty() || !rest.starts_with('[') || !rest.ends_with(']'))
    return read;
  const std::string_view inner = rest.substr(1, rest.size() - 2);
  const auto colon = inner.find(':');
  if (colon == std::string_view::npos)
    return read;
  const std::string key = text::asciiLower(text::trimSpace(inner.substr(0, colon)));
  if (std::ranges::find(kLrcMetadataKeys, key) == kLrcMetadataKeys.end())
    return read;
  read.metadata = true;
  const std::string_view value = text::trimSpace(inner.substr(colon + 1));
  if (key == "offset") {
    if (auto offset = parseOffset(value))
      out.OffsetMs = *offset;
  } else if (key == "la" || key == "lang") {
    if (auto lang = languageCode(value))
      out.Lang = std::move(*lang);
  }
  return read;
}

// Adds a line within the bounds of one set of lyrics.
Status addLine(Lyrics &out, std::size_t &bytes, std::int64_t start, std::string_view text) {
  bytes += text.size();
  if (out.Lines.size() == kMaxLyricsLines || bytes > kMaxLyricsTextBytes)
    return fail("lyrics: more than " + std::to_string(kMaxLyricsLines) + " lines or " +
                    std::to_string(kMaxLyricsTextBytes) + " bytes",
                ErrorKind::Invalid);
  out.Lines.push_back({start, std::string(text)});
  return {};
}

// Lines of timed lyrics in the order of their start, equal starts as
// written.
void sortLines(Lyrics &lyrics) {
  std::ranges::stable_sort(lyrics.Lines, {}, &LyricLine::StartMs);
}

// The ID3v2 tag at the start of fd is within kMaxEmbeddedTagBytes.
bool boundedID3v2(int fd) {
  std::array<unsigned char, 10> head{};
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
    return false;
  if (std::memcmp(head.data(), "ID3", 3) != 0)
    return false;
  std::size_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (head[i] & 0x80)
      return false;
    size = (size << 7) | head[i];
  }
  const std::size_t footer = (head[5] & 0x10) ? 10 : 0;
  return 10 + size + footer <= kMaxEmbeddedTagBytes;
}

std::string frameLanguage(const TagLib::ByteVector &code) {
  const std::string text(code.data(), code.size());
  auto lang = languageCode(text);
  if (!lang || text::asciiLower(*lang) == kUnknownLanguage)
    return std::string(kUnknownLanguage);
  return *lang;
}

// The SYLT frames of the ID3v2 tag at the start of the file, timed in
// milliseconds, holding lyrics or their transcription. Takes fd over.
std::vector<Lyrics> embeddedLyrics(UniqueFd &fd) {
  if (!boundedID3v2(fd.get()))
    return {};
  // The stream closes the descriptor it is given.
  TagLib::FileStream stream(fd.get(), true);
  if (!stream.isOpen())
    return {};
  fd.release();
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file.isValid() || !file.hasID3v2Tag())
    return {};
  const auto &frames = file.ID3v2Tag()->frameListMap();
  auto it = frames.find("SYLT");
  if (it == frames.end())
    return {};
  using Frame = TagLib::ID3v2::SynchronizedLyricsFrame;
  std::vector<Lyrics> out;
  for (const auto *frame : it->second) {
    const auto *sylt = dynamic_cast<const Frame *>(frame);
    if (sylt == nullptr || sylt->timestampFormat() != Frame::AbsoluteMilliseconds)
      continue;
    if (sylt->type() != Frame::Other && sylt->type() != Frame::Lyrics &&
        sylt->type() != Frame::TextTranscription)
      continue;
    Lyrics lyrics{.Synced = true, .Lang = frameLanguage(sylt->language())};
    std::size_t bytes = 0;
    bool within = true;
    for (const auto &entry : sylt->synchedText()) {
      bool cut = false;
      std::string line = library::storableText(entry.text.to8Bit(true), kMaxLyricsTextBytes, cut);
      const auto first = line.find_first_not_of("\r\n");
      line = first == std::string::npos
                 ? std::string()
                 : line.substr(first, line.find_last_not_of("\r\n") + 1 - first);
      if (!addLine(lyrics, bytes, entry.time, line)) {
        within = false;
        break;
      }
    }
    if (!within || lyrics.Lines.empty())
      continue;
    sortLines(lyrics);
    out.push_back(std::move(lyrics));
  }
  return out;
}

// The whole of a regular file of at most kMaxLrcBytes inside the folders,
// not itself a symbolic link; nothing otherwise.
std::optional<std::string> readSmallFile(const library::Roots &roots,
                                         const std::filesystem::path &path) {
  // Non-blocking, so a FIFO under the name cannot hang the request.
  auto opened = roots.open(path.string(), O_NOFOLLOW);
  if (!opened)
    return std::nullopt;
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxLrcBytes)
    return std::nullopt;
  // One byte more than the size seen tells a file that grew meanwhile.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string data(size + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got > size)
    return std::nullopt;
  data.resize(got);
  return data;
}

} // namespace

Result<Lyrics> parseLrc(std::string_view input) {
  if (input.size() > kMaxLrcBytes)
    return fail("lyrics: more than " + std::to_string(kMaxLrcBytes) + " bytes", ErrorKind::Invalid);
  if (input.find('\0') != std::string_view::npos)
    return fail("lyrics: not text", ErrorKind::Invalid);
  if (input.starts_with("\xEF\xBB\xBF"))
    input.remove_prefix(3);
  bool cut = false;
  const std::string clean = library::storableText(input, kMaxLrcBytes, cut);

  Lyrics out;
  std::vector<std::string_view> lines;
  std::vector<LrcLine> read;
  bool synced = false;
  for (std::string_view rest = clean;;) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    read.push_back(readLine(line, out));
    lines.push_back(line);
    synced = synced || !read.back().times.empty();
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }

  std::size_t bytes = 0;
  if (synced) {
    out.Synced = true;
    for (const auto &line : read)
      for (auto start : line.times)
        if (auto st = addLine(out, bytes, start, line.text); !st)
          return fail(st.error());
    sortLines(out);
    return out;
  }
  // Unsynced: every line that is not metadata, without blank lines at
  // either end.
  std::size_t first = 0, last = lines.size();
  auto blank = [&](std::size_t i) { return read[i].metadata || text::trimSpace(lines[i]).empty(); };
  while (first < last && blank(first))
    ++first;
  while (last > first && blank(last - 1))
    --last;
  for (std::size_t i = first; i < last; ++i)
    if (!read[i].metadata)
      if (auto st = addLine(out, bytes, 0, text::trimSpace(lines[i])); !st)
        return fail(st.error());
  return out;
}

std::vector<Lyrics> fileLyrics(const library::Roots &roots, const std::string &trackPath) {
  namespace fs = std::filesystem;
  std::vector<Lyrics> out;
  const fs::path track(trackPath);
  if (!track.has_filename())
    return out;
  fs::path sidecar = track;
  sidecar.replace_extension(".lrc");
  if (sidecar != track)
    if (auto text = readSmallFile(roots, sidecar))
      if (auto lyrics = parseLrc(*text); lyrics && !lyrics->Lines.empty())
        out.push_back(std::move(*lyrics));

  if (auto fd = roots.open(trackPath)) {
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode))
      for (auto &lyrics : embeddedLyrics(*fd))
        out.push_back(std::move(lyrics));
  }
  return out;
}

Result<std::vector<Lyrics>> trackLyrics(std::stop_token stop, const store::Store &q,
                                        const library::Roots &roots, const store::Track &track) {
  auto stored = q.tracks.lyrics(stop, track.ID);
  if (!stored && !stored.error().is(ErrorKind::NotFound))
    return fail(std::move(stored.error()).wrap("read lyrics tag"));
  std::vector<Lyrics> out = fileLyrics(roots, track.FilePath);
  if (stored && *stored)
    if (auto lyrics = parseLrc(**stored); lyrics && !lyrics->Lines.empty())
      out.push_back(std::move(*lyrics));
  return out;
}

Result<std::optional<FoundLyrics>> findLyrics(std::stop_token stop, const store::Store &q,
                                              const library::Roots &roots, std::string_view artist,
                                              std::string_view title) {
  if (text::trimSpace(title).empty())
    return std::optional<FoundLyrics>();
  std::optional<std::string> byArtist;
  if (!text::trimSpace(artist).empty())
    byArtist = std::string(artist);
  auto tracks = q.tracks.byTitleAndArtist(stop, std::string(title), byArtist, kMaxLyricsCandidates);
  if (!tracks)
    return fail(std::move(tracks.error()).wrap("find tracks"));
  for (auto &track : *tracks) {
    auto all = trackLyrics(stop, q, roots, track);
    if (!all)
      return fail(std::move(all.error()));
    if (all->empty())
      continue;
    std::string name = track.ArtistDisplay.value_or("");
    if (name.empty()) {
      auto row = q.artists.byID(stop, track.ArtistID);
      if (!row)
        return fail(std::move(row.error()).wrap("read artist"));
      name = std::move(row->Name);
    }
    return std::optional<FoundLyrics>(
        FoundLyrics{std::move(track), std::move(name), std::move(*all)});
  }
  return std::optional<FoundLyrics>();
}

Lyrics withOffsetApplied(Lyrics lyrics) {
  if (lyrics.Synced)
    for (auto &line : lyrics.Lines)
      line.StartMs = std::max<std::int64_t>(0, line.StartMs - lyrics.OffsetMs);
  lyrics.OffsetMs = 0;
  return lyrics;
}

std::string plainText(const Lyrics &lyrics) {
  std::string out;
  for (const auto &line : lyrics.Lines) {
    if (&line != &lyrics.Lines.front())
      out += '\n';
    out += line.Text;
  }
  return out;
}

} // namespace tamberlo::media
