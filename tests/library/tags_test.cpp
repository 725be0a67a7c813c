#include "audio_fixture.h"
#include "common/text.h"
#include "library/tags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <unistd.h>

namespace tamberlo {

// "2015-06 (month)" in failure messages.
void PrintTo(const PartialDate &d, std::ostream *os) {
  *os << static_cast<int>(d.Value.year()) << '-' << static_cast<unsigned>(d.Value.month()) << '-'
      << static_cast<unsigned>(d.Value.day()) << " ("
      << (d.Precision == DatePrecision::Year    ? "year"
          : d.Precision == DatePrecision::Month ? "month"
                                                : "day")
      << ')';
}

} // namespace tamberlo

namespace tamberlo::library {
namespace {

using testing::audioFiles;
using testing::TempDir;
namespace fs = std::filesystem;

Result<Tags> readPath(const fs::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail("open failed");
  auto tags = readTags(fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
  ::close(fd);
  return tags;
}

TEST(ReadTags, AllFourFormats) {
  const auto &a = audioFiles();
  const std::pair<fs::path, AudioFormat> cases[] = {{a.mp3, AudioFormat::MPEG},
                                                    {a.flac, AudioFormat::FLAC},
                                                    {a.ogg, AudioFormat::OggVorbis},
                                                    {a.m4a, AudioFormat::MP4}};
  for (const auto &[path, format] : cases) {
    SCOPED_TRACE(path);
    auto tags = readPath(path);
    ASSERT_TRUE(tags) << tags.error().message();
    EXPECT_EQ(tags->format, format);
    EXPECT_EQ(tags->title, "Song " + path.extension().string().substr(1));
    EXPECT_EQ(tags->artist, "The Testers");
    EXPECT_EQ(tags->album, "First Light");
    EXPECT_EQ(tags->year, 2019);
    EXPECT_EQ(tags->genre, "Rock");
    EXPECT_EQ(tags->track, 3);
    EXPECT_EQ(tags->disc, 2);
    EXPECT_NEAR(tags->lengthMs, 1500, 60);
  }
}

// The reader notes an embedded picture in each format; it never reads one.
TEST(ReadTags, EmbeddedPictureIsNoted) {
  const auto &a = audioFiles();
  TempDir dir;
  for (const auto &source : {a.mp3, a.flac, a.ogg, a.m4a}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(readPath(source)->hasPicture);
    auto file = dir.copy(source, "pictured" + source.extension().string());
    testing::addPicture(file, "\xff\xd8\xff\xe0 not really a JPEG");
    auto tags = readPath(file);
    ASSERT_TRUE(tags) << tags.error().message();
    EXPECT_TRUE(tags->hasPicture);
  }
}

// Every field the reader knows, as TagLib writes it into each format.
TEST(ReadTags, FullTagsInEveryFormat) {
  const auto &a = audioFiles();
  using namespace std::chrono;
  const std::tuple<fs::path, std::string_view, int> cases[] = {{a.richMp3, "audio/mpeg", 0},
                                                               {a.richFlac, "audio/flac", 16},
                                                               {a.richOgg, "audio/ogg", 0},
                                                               {a.richM4a, "audio/mp4", 0}};
  for (const auto &[path, type, bits] : cases) {
    SCOPED_TRACE(path);
    auto t = readPath(path);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(contentType(t->format), type);
    EXPECT_EQ(t->artist, "The Testers") << "the tag's own text";
    EXPECT_EQ(t->artists, (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(t->albumArtist, "The Band");
    EXPECT_EQ(t->albumArtists, std::vector<std::string>{"The Band"});
    EXPECT_TRUE(t->compilation);
    EXPECT_EQ(t->date, (PartialDate{year(2019) / May / 3, DatePrecision::Day}));
    EXPECT_EQ(t->year, 2019);
    EXPECT_EQ(t->originalDate, (PartialDate{year(1999) / February / 1, DatePrecision::Day}));
    EXPECT_EQ(t->genres, (std::vector<std::string>{"Rock", "Pop", "Jazz"}));
    EXPECT_EQ(t->genre, "Rock");
    EXPECT_EQ(std::tie(t->track, t->trackTotal, t->disc, t->discTotal),
              std::make_tuple(3, 12, 2, 3));
    EXPECT_EQ(t->titleSort, "Rich, The");
    EXPECT_EQ(t->albumSort, "Light, First");
    EXPECT_EQ(t->artistSorts, (std::vector<std::string>{"Ann S", "Bob S"}));
    EXPECT_EQ(t->albumArtistSort, "Band, The");
    EXPECT_EQ(t->releaseTypes, (std::vector<std::string>{"album", "live"}));
    EXPECT_EQ(t->labels, std::vector<std::string>{"Label One"});
    EXPECT_EQ(t->mbRecordingID, "rec-1");
    EXPECT_EQ(t->mbReleaseTrackID, "reltrack-1");
    EXPECT_EQ(t->mbReleaseID, "release-1");
    EXPECT_EQ(t->mbReleaseGroupID, "group-1");
    EXPECT_EQ(t->mbArtistIDs, (std::vector<std::string>{"artist-ann", "artist-bob"}));
    EXPECT_EQ(t->mbAlbumArtistIDs, std::vector<std::string>{"artist-band"});
    EXPECT_EQ(t->isrc, "USABC1234567");
    EXPECT_EQ(t->bpm, 120);
    EXPECT_EQ(t->comment, "Nice");
    EXPECT_EQ(t->lyrics, "La la");
    EXPECT_EQ(t->replayGainTrackGain, -6.5);
    EXPECT_EQ(t->replayGainTrackPeak, 0.9);
    EXPECT_EQ(t->replayGainAlbumGain, -7.25);
    EXPECT_EQ(t->replayGainAlbumPeak, 0.95);
    EXPECT_EQ(t->sampleRate, 44100);
    EXPECT_GT(t->channels, 0);
    EXPECT_GT(t->bitrateKbps, 0);
    EXPECT_EQ(t->bitDepth, bits);
    EXPECT_FALSE(t->cut);
  }
  // ID3v2's own disc subtitle frame (TSST), as ffmpeg wrote it.
  EXPECT_EQ(readPath(a.richMp3)->discSubtitle, "Side A");
}

// Channels, rate and sample size as the codec states them: an MP4 sample
// entry says 2 channels and 16 bits whatever it holds, and a lossy codec
// has no sample size at all.
TEST(ReadTags, StreamPropertiesAsTheCodecStatesThem) {
  TempDir dir;
  struct Case {
    std::string file, encode;
    int channels, sampleRate, bitDepth;
  };
  const std::vector<Case> cases = {
      {"mono.m4a", "-ac 1 -ar 44100 -c:a aac", 1, 44100, 0},
      {"stereo.m4a", "-ac 2 -ar 48000 -c:a aac", 2, 48000, 0},
      {"surround.m4a", "-ac 6 -ar 48000 -c:a aac", 6, 48000, 0},
      {"alac24.m4a", "-ac 2 -ar 96000 -c:a alac -sample_fmt s32p", 2, 96000, 24},
      {"alac16.m4a", "-ac 1 -ar 44100 -c:a alac -sample_fmt s16p", 1, 44100, 16},
      {"flac.m4a", "-ac 2 -ar 48000 -c:a flac -sample_fmt s32 -strict -2 -f mp4", 2, 48000, 24},
      {"opus.m4a", "-ac 1 -c:a libopus -strict -2 -f mp4", 1, 48000, 0},
      {"mono.mp3", "-ac 1 -ar 44100 -c:a libmp3lame", 1, 44100, 0},
      {"stereo.ogg", "-ac 2 -ar 44100 -c:a libvorbis", 2, 44100, 0},
      {"stereo.opus", "-ac 2 -c:a libopus", 2, 48000, 0},
      {"24.flac", "-ac 2 -ar 48000 -c:a flac -sample_fmt s32", 2, 48000, 24},
      {"16.flac", "-ac 1 -ar 44100 -c:a flac -sample_fmt s16", 1, 44100, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = dir.path() / c.file;
    testing::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 " + c.encode +
                " -metadata title=Tone '" + file.string() + "'");
    auto t = readPath(file);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->channels, c.channels);
    EXPECT_EQ(t->sampleRate, c.sampleRate);
    EXPECT_EQ(t->bitDepth, c.bitDepth);
  }
}

// Bad values are bounded or dropped, never stored as they came.
TEST(ReadTags, BadValues) {
  TempDir dir;
  std::vector<std::string> manyGenres;
  for (int i = 0; i < 10000; ++i)
    manyGenres.push_back("g" + std::to_string(i));
  const std::string longName(1'000'000, 'x');
  const std::string accent = "\xc3\xa9"; // é: a cut must not split it
  auto file = dir.copy(audioFiles().flac, "bad.flac");
  testing::setTags(file, {{"GENRE", manyGenres},
                          {"ARTIST", {std::string(999, 'a') + accent + "tail"}},
                          {"ALBUMARTIST", {longName}},
                          {"TITLE", {std::string("Ti\0tle", 6)}},
                          {"ALBUM", {"Bad \xff\xfe bytes"}},
                          {"DISCNUMBER", {"-3"}},
                          {"TRACKNUMBER", {"99999999999"}},
                          {"DATE", {"0000-13-45"}},
                          {"BPM", {"fast"}},
                          {"REPLAYGAIN_TRACK_GAIN", {"loud"}}});
  auto t = readPath(file);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->cut);
  EXPECT_EQ(t->genres.size(), kMaxListValues);
  EXPECT_EQ(t->artist, std::string(999, 'a') + accent);
  EXPECT_EQ(t->albumArtist, std::string(kMaxNameChars, 'x'));
  EXPECT_TRUE(text::storable(t->title)) << t->title;
  EXPECT_TRUE(text::storable(t->album)) << t->album;
  EXPECT_EQ(t->disc, 0);
  EXPECT_EQ(t->track, 0);
  EXPECT_FALSE(t->date);
  EXPECT_EQ(t->year, 0);
  EXPECT_EQ(t->bpm, 0);
  EXPECT_FALSE(t->replayGainTrackGain);
}

TEST(ReadTags, GenreSeparatorsAreOptions) {
  TempDir dir;
  auto file = dir.copy(audioFiles().ogg, "g.ogg");
  testing::setTags(file, {{"GENRE", {"Rock / Pop; Jazz", "Rock"}}});
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{";"}, {"Rock / Pop", "Jazz", "Rock"}},
      {{";", "/"}, {"Rock", "Pop", "Jazz"}},
      {{}, {"Rock / Pop; Jazz", "Rock"}},
  };
  for (const auto &[separators, want] : cases) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto t = readTags(fd, {.genreSeparators = separators});
    ::close(fd);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->genres, want);
  }
}

// A date is as precise as its tag: a year alone stays a year, whatever its
// number of digits (years 1 to 9999 are years).
TEST(TagValues, DatesAndGains) {
  using namespace std::chrono;
  constexpr auto Y = DatePrecision::Year, M = DatePrecision::Month, D = DatePrecision::Day;
  const std::pair<const char *, std::optional<PartialDate>> dates[] = {
      {"2019", PartialDate{year(2019) / January / 1, Y}},
      {"2019-05", PartialDate{year(2019) / May / 1, M}},
      {"2019-05-03", PartialDate{year(2019) / May / 3, D}},
      {"2019-05-03T10:00:00Z", PartialDate{year(2019) / May / 3, D}},
      {"2015-06-07T12:00", PartialDate{year(2015) / June / 7, D}},
      {"2015-06-07 12:00", PartialDate{year(2015) / June / 7, D}},
      {"20150607", PartialDate{year(2015) / June / 7, D}},
      {" 2015 ", PartialDate{year(2015) / January / 1, Y}},
      {"1", PartialDate{year(1) / January / 1, Y}},
      {"0001", PartialDate{year(1) / January / 1, Y}},
      {"19", PartialDate{year(19) / January / 1, Y}},
      {"999", PartialDate{year(999) / January / 1, Y}},
      {"9999-12-31", PartialDate{year(9999) / December / 31, D}},
      {"0000-13-45", std::nullopt},
      {"2019-02-30", std::nullopt},
      {"2015-13", std::nullopt},
      {"2015-00", std::nullopt},
      {"2015-6", std::nullopt},
      {"20151307", std::nullopt},
      {"0000", std::nullopt},
      {"0", std::nullopt},
      {"10000", std::nullopt},
      {"201506", std::nullopt},
      {"15-06", std::nullopt},
      {"2019x", std::nullopt},
      {"-2019", std::nullopt},
      {"", std::nullopt}};
  for (const auto &[text, want] : dates)
    EXPECT_EQ(parseTagDate(text), want) << text;
  const std::pair<const char *, std::optional<double>> gains[] = {{"-6.5 dB", -6.5},
                                                                  {"+3.25 dB", 3.25},
                                                                  {"0.988", 0.988},
                                                                  {"dB", std::nullopt},
                                                                  {"", std::nullopt}};
  for (const auto &[text, want] : gains)
    EXPECT_EQ(parseGain(text), want) << text;
}

TEST(ReadTags, FormatComesFromContentNotName) {
  TempDir dir;
  auto mp3AsFlac = dir.copy(audioFiles().mp3, "really-mp3.flac");
  auto flacAsMp3 = dir.copy(audioFiles().flac, "really-flac.mp3");
  auto a = readPath(mp3AsFlac);
  auto b = readPath(flacAsMp3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->format, AudioFormat::MPEG);
  EXPECT_EQ(b->format, AudioFormat::FLAC);
}

TEST(ReadTags, ID3v1AloneIsEnough) {
  auto tags = readPath(audioFiles().id3v1Mp3);
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(tags->title, "Old Title");
  EXPECT_EQ(tags->artist, "Old Artist");
  EXPECT_EQ(tags->album, "");
  EXPECT_EQ(tags->year, 1999);
  EXPECT_EQ(tags->track, 1);
}

TEST(ReadTags, EmptyTagBlockReadsAsEmptyValues) {
  auto tags = readPath(audioFiles().bareMp3);
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(tags->title, "");
  EXPECT_EQ(tags->artist, "");
  EXPECT_EQ(tags->year, 0);
  EXPECT_EQ(tags->track, 0);
}

TEST(ReadTags, Rejects) {
  const auto &a = audioFiles();
  TempDir dir;
  auto head = [&](const fs::path &from, std::size_t n, const std::string &name) {
    std::string bytes = testing::sh("head -c " + std::to_string(n) + " '" + from.string() + "'");
    return dir.write(name, bytes);
  };
  const std::pair<fs::path, const char *> cases[] = {
      {a.untaggedMp3, "no tags found"},
      {dir.write("empty.mp3", ""), "empty file"},
      {dir.write("noise.ogg", testing::sh("head -c 4096 /dev/urandom | tr '\\377OIf' 'abcd'")),
       "unrecognised audio format"},
      {head(a.mp3, 64, "cut.mp3"), "no MPEG audio frames"},
      {head(a.flac, 200, "cut.flac"), "invalid or truncated audio data"},
      {head(a.ogg, 100, "cut.ogg"), "invalid or truncated audio data"},
      {head(a.m4a, 3000, "cut.m4a"), "invalid or truncated audio data"},
  };
  for (const auto &[path, message] : cases) {
    auto tags = readPath(path);
    ASSERT_FALSE(tags) << path;
    EXPECT_EQ(tags.error().message(), message) << path;
  }
}

TEST(PositionNumber, LeadingNumberOfAPair) {
  const std::pair<const char *, int> cases[] = {{"3/12", 3}, {"7", 7},  {" 4", 4},
                                                {"0/5", 0},  {"", 0},   {"x/3", 0},
                                                {"/3", 0},   {"-2", 0}, {"99999999999", 0}};
  for (auto [text, want] : cases)
    EXPECT_EQ(positionNumber(text), want) << text;
}

} // namespace
} // namespace tamberlo::library
