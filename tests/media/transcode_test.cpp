#include "media/transcode.h"
#include "media/transcoder.h"

#include "library/audio_fixture.h"
#include "support/read_all.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tamberlo::media {
namespace {

using library::testing::sh;
using library::testing::TempDir;

store::Track trackOf(std::string format, std::optional<int> kbps, int durationMs = 200000) {
  store::Track t;
  t.FileFormat = std::move(format);
  t.Bitrate = kbps;
  t.DurationMs = durationMs;
  return t;
}

TEST(PlanStream, DecidesBetweenTheFileAndATranscode) {
  struct Case {
    std::string name;
    StreamRequest request;
    store::Track track;
    std::optional<Transcode> want; // nothing: the file as it is
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, trackOf("flac", 900), {}},
      {"raw wins over a limit and an offset", {"raw", 64, 30}, trackOf("flac", 900), {}},
      {"RAW in capitals", {"RAW", {}, 0}, trackOf("flac", 900), {}},
      {"the file's own format", {"mp3", {}, 0}, trackOf("mp3", 320), {}},
      {"own format, limit above its rate", {"mp3", 320, 0}, trackOf("mp3", 256), {}},
      {"limit 0 is no limit", {{}, 0, 0}, trackOf("flac", 900), {}},
      {"negative limit is no limit", {{}, -1, 0}, trackOf("flac", 900), {}},
      {"another format", {"opus", {}, 0}, trackOf("flac", 900), Transcode{Codec::Opus, 128, 0}},
      {"ogg is Vorbis", {"ogg", 160, 0}, trackOf("flac", 900), Transcode{Codec::Vorbis, 160, 0}},
      {"ogg file asked as ogg", {"ogg", {}, 0}, trackOf("ogg", 192), {}},
      {"m4a asked as aac gets ADTS",
       {"aac", {}, 0},
       trackOf("m4a", 256),
       Transcode{Codec::Aac, 192, 0}},
      {"limit below the rate: default format",
       {{}, 128, 0},
       trackOf("flac", 900),
       Transcode{Codec::Mp3, 128, 0}},
      {"limit below an mp3's rate",
       {"mp3", 128, 0},
       trackOf("mp3", 320),
       Transcode{Codec::Mp3, 128, 0}},
      {"limit on a file of unknown rate",
       {{}, 128, 0},
       trackOf("flac", {}),
       Transcode{Codec::Mp3, 128, 0}},
      {"limit clamped to the encoder",
       {{}, 8, 0},
       trackOf("flac", 900),
       Transcode{Codec::Mp3, 32, 0}},
      {"an offset transcodes",
       {{}, {}, 12.5},
       trackOf("mp3", 320),
       Transcode{Codec::Mp3, 192, 12.5}},
      {"an offset in the file's own format",
       {"opus", {}, 3},
       trackOf("opus", 96),
       Transcode{Codec::Opus, 128, 3}},
      {"a negative offset is the start", {{}, {}, -5}, trackOf("mp3", 320), {}},
      {"not a number is the start", {{}, {}, std::nan("")}, trackOf("mp3", 320), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto got = planStream(c.request, c.track, Codec::Mp3);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->codec, c.want->codec);
      EXPECT_EQ((*got)->bitRateKbps, c.want->bitRateKbps);
      EXPECT_EQ((*got)->offsetSeconds, c.want->offsetSeconds);
    }
  }
}

TEST(PlanStream, RefusesUnknownFormatsAndOffsetsPastTheEnd) {
  for (const auto &[request, message] : std::vector<std::pair<StreamRequest, std::string>>{
           {{"wav", {}, 0}, "Unsupported format"},
           {{"../../x", {}, 0}, "Unsupported format"},
           {{{}, {}, 200}, "Offset past the end"},
           {{"mp3", {}, 1e308}, "Offset past the end"},
           {{{}, {}, INFINITY}, ""}, // not finite: from the start
       }) {
    SCOPED_TRACE(request.format.value_or("-"));
    auto got = planStream(request, trackOf("flac", 900, 200000), Codec::Mp3);
    if (message.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
}

std::string quoted(const std::vector<std::string> &args) {
  std::string line;
  for (const auto &a : args) {
    line += line.empty() ? "'" : " '";
    for (char ch : a)
      line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    line += '\'';
  }
  return line;
}

// The end of the last packet: counted from the samples, where the header of
// a stream without an index (ADTS) only lets ffprobe guess from its size.
double decodedSeconds(const std::filesystem::path &file) {
  const std::string csv = sh("ffprobe -v error -select_streams a:0 -show_entries "
                             "packet=pts_time,duration_time -of csv=p=0 " +
                             quoted({file.string()}));
  double end = 0;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2)
      end = std::max(end, pts + duration);
  }
  return end;
}

// ffmpeg run with exactly these arguments writes a stream of the codec,
// rate and length asked for, from the offset, with the file's tags.
TEST(FfmpegArguments, TranscodeDecodesAsAsked) {
  TempDir dir;
  // A name ffmpeg would otherwise read as an option and a protocol.
  const auto source = dir.path() / "-i concat:x 'quoted'.flac";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=duration=10:color=pink:amplitude=0.5 "
     "-metadata title=Tone -metadata artist=Testers -metadata album=Tests " +
     quoted({source.string()}));
  struct Case {
    Transcode t;
    std::string formatName, codecName;
  };
  for (const auto &c : std::vector<Case>{{{Codec::Mp3, 128, 4}, "mp3", "mp3"},
                                         {{Codec::Opus, 96, 0}, "ogg", "opus"},
                                         {{Codec::Aac, 160, 2.5}, "aac", "aac"},
                                         {{Codec::Vorbis, 128, 0}, "ogg", "vorbis"}}) {
    SCOPED_TRACE(c.codecName);
    const auto out = dir.path() / ("out." + c.codecName);
    sh(quoted(ffmpegArguments(source.string(), c.t)) + " > " + quoted({out.string()}));
    const auto probe = nlohmann::json::parse(
        sh("ffprobe -v error -show_format -show_streams -of json " + quoted({out.string()})));
    EXPECT_EQ(probe["format"]["format_name"], c.formatName);
    EXPECT_EQ(probe["streams"][0]["codec_name"], c.codecName);
    const double seconds = decodedSeconds(out);
    EXPECT_NEAR(seconds, 10 - c.t.offsetSeconds, 0.1);
    const double kbps = std::filesystem::file_size(out) * 8 / seconds / 1000;
    EXPECT_NEAR(kbps, c.t.bitRateKbps, c.t.bitRateKbps * 0.1);
    if (c.codecName == "aac") // ADTS has no place for tags
      continue;
    const auto &tags = c.codecName == "mp3" ? probe["format"]["tags"] : probe["streams"][0]["tags"];
    EXPECT_EQ(tags.value("title", tags.value("TITLE", "")), "Tone");
  }
}

// ffmpeg processes this test process started that are still there.
int ffmpegChildren() {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(ffmpeg)")
      ++count;
  }
  return count;
}

bool noFfmpegLeft() {
  for (int i = 0; i < 200 && ffmpegChildren() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ffmpegChildren() == 0;
}

class TranscoderTest : public ::testing::Test {
protected:
  TempDir dir;
  std::filesystem::path tone = dir.path() / "tone.flac";
  std::filesystem::path broken = dir.path() / "broken.flac";
  void SetUp() override {
    sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=3 " + quoted({tone.string()}));
    std::ofstream(broken) << "fLaC but not really a stream of audio";
  }
};

TEST_F(TranscoderTest, HandsOverAfterFirstBytesAndStopsWithItsOwner) {
  Transcoder transcoder({});
  {
    auto t = transcoder.start({}, tone.string(), {Codec::Mp3, 128, 1});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(t->first.empty());
    EXPECT_EQ(transcoder.running(), 1);
    const auto out = dir.path() / "out.mp3";
    std::ofstream(out, std::ios::binary) << testsupport::readToEnd(t->fd, t->first);
    const auto probe = nlohmann::json::parse(
        sh("ffprobe -v error -show_format -of json " + quoted({out.string()})));
    EXPECT_EQ(probe["format"]["format_name"], "mp3");
    EXPECT_NEAR(decodedSeconds(out), 2, 0.1);
  }
  EXPECT_EQ(transcoder.running(), 0);

  // Let go half way: ffmpeg is killed and reaped.
  auto t = transcoder.start({}, tone.string(), {Codec::Vorbis, 128, 0});
  ASSERT_TRUE(t);
  *t = {};
  EXPECT_EQ(transcoder.running(), 0);
  EXPECT_TRUE(noFfmpegLeft());
}

TEST_F(TranscoderTest, AFileFfmpegCannotReadFailsWithItsErrors) {
  Transcoder transcoder({});
  for (const auto &path : {broken, dir.path() / "gone.flac"}) {
    auto t = transcoder.start({}, path.string(), {Codec::Mp3, 128, 0});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message().starts_with("ffmpeg: exit status ")) << t.error().message();
    EXPECT_GT(t.error().message().size(), std::string("ffmpeg: exit status 1: ").size());
  }
  EXPECT_EQ(transcoder.running(), 0);
  EXPECT_TRUE(noFfmpegLeft());
}

TEST_F(TranscoderTest, AtMostTheSetNumberRunAndOthersWaitThenAreBusy) {
  Transcoder transcoder({.maxConcurrent = 1, .waitForSlot = std::chrono::milliseconds(300)});
  auto first = transcoder.start({}, tone.string(), {Codec::Mp3, 128, 0});
  ASSERT_TRUE(first);
  auto busy = transcoder.start({}, tone.string(), {Codec::Mp3, 128, 0});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Server busy");
  EXPECT_EQ(busy.error().kind(), ErrorKind::Unavailable);

  std::stop_source giveUp;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    giveUp.request_stop();
  });
  auto cancelled = transcoder.start(giveUp.get_token(), tone.string(), {Codec::Mp3, 128, 0});
  later.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  // One may wait (the set number); the next is busy at once rather than
  // holding one more request thread.
  Transcoder queued({.maxConcurrent = 1, .waitForSlot = std::chrono::seconds(5), .maxWaiting = 1});
  auto held = queued.start({}, tone.string(), {Codec::Mp3, 128, 0});
  ASSERT_TRUE(held);
  std::thread waiter([&] { (void)queued.start({}, tone.string(), {Codec::Mp3, 128, 0}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(queued.start({}, tone.string(), {Codec::Mp3, 128, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  *held = {};
  waiter.join();

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *first = {};
  });
  auto next = transcoder.start({}, tone.string(), {Codec::Mp3, 128, 0}); // waits for the slot
  release.join();
  EXPECT_TRUE(next);
  *next = {};
  EXPECT_TRUE(noFfmpegLeft());
}

} // namespace
} // namespace tamberlo::media
