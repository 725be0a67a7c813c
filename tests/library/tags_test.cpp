#include "audio_fixture.h"
#include "library/tags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
