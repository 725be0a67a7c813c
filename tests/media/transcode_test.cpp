#include "media/file_cache.h"
#include "media/transcode.h"
#include "media/transcoder.h"

#include "harness/harness.h"
#include "harness/live_server.h"
#include "http/content.h"
#include "http/http.h"
#include "library/audio_fixture.h"
#include "support/read_all.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamberlo::media {
namespace {

using library::testing::sh;
using library::testing::TempDir;

// The file as the front ends hand it to the transcoder: opened (-1 when it
// cannot be).
UniqueFd input(const std::filesystem::path &path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// An empty kbps stands for a file of unknown bit rate. The default length of 200 s lies beyond the
// finite offsets in the first table, so none of them is refused as past the end.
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
      // A word that names no codec made here asks for nothing: players name
      // their file's own format, or one they would take as it is.
      {"flac asked of a flac", {"flac", {}, 0}, trackOf("flac", 900), {}},
      {"FLAC in capitals", {"FLAC", {}, 0}, trackOf("flac", 900), {}},
      {"m4a asked of an m4a", {"m4a", {}, 0}, trackOf("m4a", 256), {}},
      {"a format not made here", {"wav", {}, 0}, trackOf("flac", 900), {}},
      {"a path is no format", {"../../x", {}, 0}, trackOf("flac", 900), {}},
      {"a long word is no format", {std::string(300, 'f'), {}, 0}, trackOf("flac", 900), {}},
      {"own format, limit above its rate", {"flac", 1000, 0}, trackOf("flac", 900), {}},
      {"own format, limit below: default format",
       {"flac", 128, 0},
       trackOf("flac", 900),
       Transcode{Codec::Mp3, 128, 0}},
      {"not made here, with an offset: default format",
       {"wav", {}, 3},
       trackOf("flac", 900),
       Transcode{Codec::Mp3, 192, 3}},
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

TEST(PlanStream, FormatsSetAsideAreThoseNamingNoCodecMadeHere) {
  for (const auto &[format, setAside] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {{}, false},
           {"", false},
           {"raw", false},
           {"Raw", false},
           {"mp3", false},
           {"OGG", false},
           {"flac", true},
           {"m4a", true},
           {"wav", true},
           {"../../x", true},
           {"mp3 ", true},
       }) {
    SCOPED_TRACE(format.value_or("-"));
    EXPECT_EQ(formatSetAside(StreamRequest{format, {}, 0}), setAside);
  }
}

TEST(PlanStream, RefusesOffsetsPastTheEnd) {
  for (const auto &[request, message] : std::vector<std::pair<StreamRequest, std::string>>{
           {{"wav", {}, 200}, "Offset past the end"},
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

// Joins arguments into one shell command line in which every argument is single-quoted, so spaces
// and other special characters reach the program unchanged. A quote inside an argument closes the
// quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::vector<std::string> &args) {
  std::string line;
  for (const auto &a : args) {
    // The separating space goes in only once something has been written, so the line does not
    // start with one.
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
  // Prints one line per audio packet, holding its start time and its duration in seconds.
  const std::string csv = sh("ffprobe -v error -select_streams a:0 -show_entries "
                             "packet=pts_time,duration_time -of csv=p=0 " +
                             quoted({file.string()}));
  double end = 0;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, duration = 0;
    // A line such as 1.5,0.5 moves the end to 2.0. Lines without two numbers are skipped, so
    // output with no usable packet gives 0. Taking the maximum means the packets need not come in
    // order of time.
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
  // Noise is hard to compress, which keeps encoders with a variable rate close to the rate asked
  // for. A pure tone could come out far smaller and miss the 10% margin below.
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
    // The list is run as a complete command, so its first element has to be the program itself,
    // and the audio has to come out on standard output.
    sh(quoted(ffmpegArguments(source.string(), c.t)) + " > " + quoted({out.string()}));
    const auto probe = nlohmann::json::parse(
        sh("ffprobe -v error -show_format -show_streams -of json " + quoted({out.string()})));
    EXPECT_EQ(probe["format"]["format_name"], c.formatName);
    EXPECT_EQ(probe["streams"][0]["codec_name"], c.codecName);
    const double seconds = decodedSeconds(out);
    EXPECT_NEAR(seconds, 10 - c.t.offsetSeconds, 0.1);
    // Bytes to kbit/s, container overhead included: 96000 bytes over the 6 s left after an offset
    // of 4 s make 128.
    const double kbps = std::filesystem::file_size(out) * 8 / seconds / 1000;
    EXPECT_NEAR(kbps, c.t.bitRateKbps, c.t.bitRateKbps * 0.1);
    if (c.codecName == "aac") // ADTS has no place for tags
      continue;
    // Mp3 tags belong to the file as a whole, while in Ogg they belong to the stream, so ffprobe
    // lists them in different places.
    const auto &tags = c.codecName == "mp3" ? probe["format"]["tags"] : probe["streams"][0]["tags"];
    // The key may be in lower or upper case depending on the container, so either one is accepted.
    EXPECT_EQ(tags.value("title", tags.value("TITLE", "")), "Tone");
  }
}

// ffmpeg processes this test process started that are still there.
int ffmpegChildren() {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, and processes that end during the scan, yield no readable
    // fields and drop out at the test below.
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    // The state is read just to get to the parent's pid. A killed child that nobody has waited for
    // still has its entry and is counted, so a count of zero proves that children were reaped as
    // well as stopped.
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(ffmpeg)")
      ++count;
  }
  return count;
}

// Polls for up to 200 times 10 ms, about 2 s, since a child may take a moment to go after its
// owner has let go. The final count decides, so running out of time gives false.
bool noFfmpegLeft() {
  for (int i = 0; i < 200 && ffmpegChildren() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ffmpegChildren() == 0;
}

class TranscoderTest : public ::testing::Test {
protected:
  // Declared before the two paths, because members are initialised in order of declaration and
  // both paths are built from it.
  TempDir dir;
  std::filesystem::path tone = dir.path() / "tone.flac";
  std::filesystem::path broken = dir.path() / "broken.flac";
  void SetUp() override {
    sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=3 " + quoted({tone.string()}));
    // Begins with the FLAC marker, but what follows cannot be decoded. The unnamed stream closes
    // at the end of the statement, so the content is on disk before a test uses it.
    std::ofstream(broken) << "fLaC but not really a stream of audio";
  }
};

TEST_F(TranscoderTest, HandsOverAfterFirstBytesAndStopsWithItsOwner) {
  Transcoder transcoder({});
  {
    auto t = transcoder.start({}, input(tone).get(), {Codec::Mp3, 128, 1});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(t->first.empty());
    EXPECT_EQ(transcoder.running(), 1);
    const auto out = dir.path() / "out.mp3";
    std::ofstream(out, std::ios::binary) << testsupport::readToEnd(*t->producer, t->first);
    const auto probe = nlohmann::json::parse(
        sh("ffprobe -v error -show_format -of json " + quoted({out.string()})));
    EXPECT_EQ(probe["format"]["format_name"], "mp3");
    EXPECT_NEAR(decodedSeconds(out), 2, 0.1);
  }
  EXPECT_EQ(transcoder.running(), 0);

  // Let go half way: ffmpeg is killed and reaped.
  auto t = transcoder.start({}, input(tone).get(), {Codec::Vorbis, 128, 0});
  ASSERT_TRUE(t);
  *t = {};
  EXPECT_EQ(transcoder.running(), 0);
  EXPECT_TRUE(noFfmpegLeft());
}

// ffmpeg reads the file it was handed, whatever its path names by the time
// it starts: a file turned into a link elsewhere since it was opened is not
// what is transcoded.
TEST_F(TranscoderTest, ReadsTheOpenedFileNotItsPath) {
  Transcoder transcoder({});
  const UniqueFd source = input(tone);
  ASSERT_GE(source.get(), 0);
  const auto moved = dir.path() / "moved.flac";
  std::filesystem::rename(tone, moved);
  std::filesystem::create_symlink(broken, tone);
  auto t = transcoder.start({}, source.get(), {Codec::Mp3, 128, 0});
  ASSERT_TRUE(t) << t.error().message();
  const auto out = dir.path() / "out.mp3";
  std::ofstream(out, std::ios::binary) << testsupport::readToEnd(*t->producer, t->first);
  EXPECT_NEAR(decodedSeconds(out), 3, 0.1);
}

// A format set aside is told to the operator at debug, the word shown only
// when it is a plain one.
TEST_F(TranscoderTest, AFormatSetAsideIsLoggedAtDebug) {
  std::string log;
  Transcoder transcoder(
      {}, nullptr,
      std::make_shared<const logging::Logger>([&log](std::string_view line) { log += line; },
                                              logging::Level::Debug, logging::Format::Text));
  store::Track track = trackOf("flac", 900, 3000);
  track.FilePath = tone.string();
  struct Case {
    StreamRequest request;
    std::string logged; // empty: nothing
  };
  for (const auto &c : std::vector<Case>{
           {{"flac", {}, 0}, "format=flac file_format=flac transcode=false"},
           {{"../../x", {}, 0}, "format=\"(not a format word)\" file_format=flac"},
           {{"wav", 96, 0}, "format=wav file_format=flac transcode=true"},
           {{"raw", {}, 0}, ""},
           {{{}, {}, 0}, ""},
       }) {
    SCOPED_TRACE(c.request.format.value_or("-"));
    log.clear();
    auto answer = transcoder.answer({}, track, input(track.FilePath).get(), c.request);
    ASSERT_TRUE(answer) << answer.error().message();
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find("level=DEBUG msg=\"stream: format not made here, taken as none\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST_F(TranscoderTest, AFileFfmpegCannotReadFailsWithItsErrors) {
  Transcoder transcoder({});
  for (const auto &path : {broken, dir.path() / "gone.flac"}) {
    auto t = transcoder.start({}, input(path).get(), {Codec::Mp3, 128, 0});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message().starts_with("ffmpeg: exit status ")) << t.error().message();
    EXPECT_GT(t.error().message().size(), std::string("ffmpeg: exit status 1: ").size());
  }
  EXPECT_EQ(transcoder.running(), 0);
  EXPECT_TRUE(noFfmpegLeft());
}

TEST_F(TranscoderTest, AtMostTheSetNumberRunAndOthersWaitThenAreBusy) {
  Transcoder transcoder({.maxConcurrent = 1, .waitForSlot = std::chrono::milliseconds(300)});
  auto first = transcoder.start({}, input(tone).get(), {Codec::Mp3, 128, 0});
  ASSERT_TRUE(first);
  auto busy = transcoder.start({}, input(tone).get(), {Codec::Mp3, 128, 0});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Server busy");
  EXPECT_EQ(busy.error().kind(), ErrorKind::Unavailable);

  std::stop_source giveUp;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    giveUp.request_stop();
  });
  auto cancelled = transcoder.start(giveUp.get_token(), input(tone).get(), {Codec::Mp3, 128, 0});
  later.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  // One may wait (the set number); the next is busy at once rather than
  // holding one more request thread.
  Transcoder queued({.maxConcurrent = 1, .waitForSlot = std::chrono::seconds(5), .maxWaiting = 1});
  auto held = queued.start({}, input(tone).get(), {Codec::Mp3, 128, 0});
  ASSERT_TRUE(held);
  std::thread waiter([&] { (void)queued.start({}, input(tone).get(), {Codec::Mp3, 128, 0}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(queued.start({}, input(tone).get(), {Codec::Mp3, 128, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  *held = {};
  waiter.join();

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *first = {};
  });
  auto next = transcoder.start({}, input(tone).get(), {Codec::Mp3, 128, 0}); // waits for the slot
  release.join();
  EXPECT_TRUE(next);
  *next = {};
  EXPECT_TRUE(noFfmpegLeft());
}

// Whole transcodes are kept and shared: the first request follows ffmpeg
// writing into the cache, later ones get the kept file; a re-tagged file
// gets a new transcode; the cap evicts the least recently used.
class TranscodeCacheTest : public TranscoderTest {
protected:
  std::shared_ptr<FileCache> cache;
  store::Track track;
  void SetUp() override {
    TranscoderTest::SetUp();
    open(64 << 20);
    track.FilePath = tone.string();
    track.FileFormat = "flac";
    track.DurationMs = 3000;
    track.Bitrate = 900;
  }
  void open(std::int64_t cap, FileCacheOptions options = {}) {
    auto opened = FileCache::open(dir.path() / "cache", cap, transcodeTypes(), "transcode cache",
                                  std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    cache = std::move(*opened);
  }
  static StreamRequest mp3(int kbps) { return {"mp3", kbps, 0}; }
  // The answer's bytes, whichever way it came.
  static std::string bytesOf(StreamAnswer &a) {
    if (a.cached) {
      std::string all(static_cast<std::size_t>(a.cached->size), '\0');
      EXPECT_EQ(::pread(a.cached->fd.get(), all.data(), all.size(), 0),
                static_cast<ssize_t>(all.size()));
      return all;
    }
    return testsupport::readToEnd(*a.live.producer, a.live.first);
  }
  // The cache once the transcodes that ended are kept (a moment after
  // their followers see the end).
  std::size_t keptCount() const {
    for (int i = 0; i < 200 && transcodesBeingKept(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cache->count();
  }
  bool transcodesBeingKept() const {
    for (const auto &e : std::filesystem::directory_iterator(dir.path() / "cache"))
      if (e.path().filename().string().starts_with(".tmp-"))
        return true;
    return false;
  }
  std::size_t filesIn(const std::filesystem::path &folder) const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(TranscodeCacheTest, KeepsWholeTranscodesAndServesThemAgain) {
  Transcoder transcoder({}, cache);
  auto first = transcoder.answer({}, track, input(track.FilePath).get(), mp3(128));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->cached);
  ASSERT_TRUE(first->live.producer && first->live.producer->isFile());
  const std::string made = bytesOf(*first);
  *first = {};
  ASSERT_EQ(keptCount(), 1u);

  auto again = transcoder.answer({}, track, input(track.FilePath).get(), mp3(128));
  ASSERT_TRUE(again && again->cached);
  EXPECT_EQ(bytesOf(*again), made);
  const auto out = dir.path() / "kept.mp3";
  std::ofstream(out, std::ios::binary) << made;
  EXPECT_NEAR(decodedSeconds(out), 3, 0.1);

  // A seek is made for its request alone and kept nowhere.
  auto seek = transcoder.answer({}, track, input(track.FilePath).get(), {"mp3", 128, 1});
  ASSERT_TRUE(seek && !seek->cached && !seek->live.producer->isFile());
  *seek = {};
  EXPECT_EQ(keptCount(), 1u);

  // Re-tagged (rewritten in place): the kept transcode is not the file's.
  sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=3 -metadata title=New " +
     quoted({(dir.path() / "new.flac").string()}) + " && cat " +
     quoted({(dir.path() / "new.flac").string()}) + " > " + quoted({tone.string()}));
  auto retagged = transcoder.answer({}, track, input(track.FilePath).get(), mp3(128));
  ASSERT_TRUE(retagged);
  EXPECT_FALSE(retagged->cached);
  bytesOf(*retagged);
  *retagged = {};
  EXPECT_EQ(keptCount(), 2u);
  EXPECT_TRUE(noFfmpegLeft());
}

TEST_F(TranscodeCacheTest, TheCapEvictsTheLeastRecentlyUsed) {
  open(70 * 1024); // about one 3-second transcode at 128 kbit/s and one at 64
  Transcoder transcoder({}, cache);
  for (int kbps : {128, 64, 128}) {
    auto a = transcoder.answer({}, track, input(track.FilePath).get(), mp3(kbps));
    ASSERT_TRUE(a);
    bytesOf(*a);
    keptCount();
  }
  EXPECT_LE(cache->totalBytes(), 70 * 1024);
  auto latest = transcoder.answer({}, track, input(track.FilePath).get(), mp3(128));
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->cached);
  const auto kept = keptCount();
  EXPECT_EQ(filesIn(dir.path() / "cache"), kept);
}

TEST_F(TranscodeCacheTest, ClientsOfOneTranscodeShareOneFfmpeg) {
  // Long enough that ffmpeg is still writing when the second client asks.
  const auto longer = dir.path() / "long.flac";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1200:sample_rate=8000 " +
     quoted({longer.string()}));
  track.FilePath = longer.string();
  track.DurationMs = 1200 * 1000;
  Transcoder transcoder({}, cache);
  auto leader = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
  auto follower = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
  ASSERT_TRUE(leader && follower);
  ASSERT_TRUE(leader->live.producer && follower->live.producer) << "still being made";
  EXPECT_EQ(ffmpegChildren(), 1);
  EXPECT_EQ(transcoder.running(), 1);

  // The leader leaving does not stop the follower's transcode; the last
  // one leaving does, and nothing half made is kept.
  *leader = {};
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ffmpegChildren(), 1);
  *follower = {};
  EXPECT_TRUE(noFfmpegLeft());
  for (int i = 0; i < 100 && transcoder.running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(transcoder.running(), 0);
  EXPECT_EQ(keptCount(), 0u);
  EXPECT_EQ(filesIn(dir.path() / "cache"), 0u);

  // Both clients read the same whole transcode.
  auto a = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
  auto b = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
  ASSERT_TRUE(a && b);
  const std::string fromA = bytesOf(*a);
  EXPECT_EQ(bytesOf(*b), fromA);
  EXPECT_GT(fromA.size(), 1200u * 32000 / 8 * 9 / 10);
  *a = {};
  *b = {};
  EXPECT_EQ(keptCount(), 1u);
}

// The client that started a transcode leaving before ffmpeg could start
// does not end the requests that joined it.
TEST_F(TranscodeCacheTest, AFollowerOutlivesALeaderThatGaveUpWaiting) {
  Transcoder transcoder({.maxConcurrent = 1, .waitForSlot = std::chrono::seconds(5)}, cache);
  auto held = transcoder.start({}, input(tone).get(), {Codec::Mp3, 128, 1}); // the one slot
  ASSERT_TRUE(held);
  std::stop_source leaderLeaves;
  std::optional<Result<StreamAnswer>> leader, follower;
  std::thread leading([&] {
    leader =
        transcoder.answer(leaderLeaves.get_token(), track, input(track.FilePath).get(), mp3(128));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread following(
      [&] { follower = transcoder.answer({}, track, input(track.FilePath).get(), mp3(128)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  leaderLeaves.request_stop();
  leading.join();
  EXPECT_EQ(leader->error().kind(), ErrorKind::Cancelled);
  *held = {};
  following.join();
  ASSERT_TRUE(*follower) << (*follower).error().message();
  const auto out = dir.path() / "followed.mp3";
  std::ofstream(out, std::ios::binary) << bytesOf(**follower);
  EXPECT_NEAR(decodedSeconds(out), 3, 0.1);
}

// A cache folder whose writes fail as a disk that fills does: it takes room
// bytes, then says ENOSPC. With hold, it takes all of the first write, and
// those after it wait until the test lets them go, so that every follower
// can join before the disk fills.
struct FillingDisk {
  std::int64_t room = 0;
  bool hold = false;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int calls = 0;

  ssize_t write(int fd, const void *data, std::size_t size) {
    std::unique_lock lock(mu);
    if (hold && ++calls == 1)
      return ::write(fd, data, size);
    cv.wait(lock, [&] { return go || !hold; });
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(size), room);
    if (n <= 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t w = ::write(fd, data, static_cast<std::size_t>(n));
    if (w > 0)
      room -= w;
    return w;
  }
  void letGo() {
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
  }
};

// Lines a logger was given, from any thread.
struct LogLines {
  std::mutex mu;
  std::string text;
  logging::LoggerPtr logger() {
    return std::make_shared<const logging::Logger>(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          text += line;
        },
        logging::Level::Info, logging::Format::Text);
  }
  int count(std::string_view what) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }
};

// A cache that cannot take a whole transcode, when its file cannot be made,
// at its first write or half way, costs only the keeping: each client gets
// the whole transcode, those sharing one as well, and nothing of it is kept
// or served later as whole. Each failure is counted; one line a minute
// tells the operator.
TEST_F(TranscodeCacheTest, ACacheThatCannotTakeATranscodeCostsOnlyTheKeeping) {
  const auto longer = dir.path() / "long.flac";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=120:sample_rate=8000 " +
     quoted({longer.string()}));
  track.FilePath = longer.string();
  track.DurationMs = 120 * 1000;
  std::string whole;
  {
    Transcoder plain({});
    auto made = plain.start({}, input(longer).get(), {Codec::Mp3, 32, 0});
    ASSERT_TRUE(made) << made.error().message();
    whole = testsupport::readToEnd(*made->producer, made->first);
  }
  ASSERT_GT(whole.size(), 400'000u);

  struct Case {
    std::string name;
    bool folderGone = false; // the file cannot be made
    std::int64_t room = 0;   // after the first write
    bool shared = false;     // a second client joins before the disk fills
  };
  for (const auto &c : std::vector<Case>{{"file cannot be made", true},
                                         {"full at the first write", false, 0},
                                         {"full half way, shared", false, 150'000, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() / "cache");
    FillingDisk disk{.room = c.room, .hold = c.shared};
    LogLines log;
    open(64 << 20,
         {.log = log.logger(), .write = [&disk](int fd, const void *data, std::size_t size) {
            return disk.write(fd, data, size);
          }});
    if (c.folderGone)
      std::filesystem::remove_all(dir.path() / "cache");
    Transcoder transcoder({}, cache);
    auto a = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
    ASSERT_TRUE(a) << a.error().message();
    auto b = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_TRUE(a->live.producer && b->live.producer);
    if (c.shared) {
      EXPECT_EQ(ffmpegChildren(), 1);
    }
    disk.letGo();
    // Read side by side: past the full disk, the slower sets the pace.
    std::string fromB;
    std::thread readB([&] { fromB = bytesOf(*b); });
    const std::string fromA = bytesOf(*a);
    readB.join();
    EXPECT_EQ(fromA.size(), whole.size());
    EXPECT_TRUE(fromA == whole);
    EXPECT_EQ(fromB.size(), whole.size());
    EXPECT_TRUE(fromB == whole);
    *a = {};
    *b = {};
    EXPECT_TRUE(noFfmpegLeft());

    if (!c.folderGone) {
      EXPECT_EQ(keptCount(), 0u);
      EXPECT_EQ(filesIn(dir.path() / "cache"), 0u) << "what the disk took is not left there";
    }
    EXPECT_EQ(cache->count(), 0u);
    auto later = transcoder.answer({}, track, input(track.FilePath).get(), mp3(32));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE(later->cached);
    EXPECT_TRUE(bytesOf(*later) == whole);
    *later = {};

    EXPECT_EQ(transcoder.cacheWriteErrors(), c.shared ? 2u : 3u);
    EXPECT_EQ(log.count("level=WARN msg=\"cache write failed, answering without keeping\""), 1)
        << log.text;
    EXPECT_NE(log.text.find("dir=" + (dir.path() / "cache").string()), std::string::npos)
        << log.text;
    EXPECT_NE(log.text.find(c.folderGone ? "no such file or directory" : "no space left on device"),
              std::string::npos)
        << log.text;
  }
}

// ---- over HTTP: clients that misbehave, files that break, shutdown ----

// The stream answer as the front ends give it, without their wire formats.
http::Response streamAnswer(const Transcoder &transcoder, http::Request &req,
                            const store::Track &track) {
  const auto q = req.query();
  const UniqueFd source = input(track.FilePath);
  auto a = transcoder.answer(
      req.stop, track, source.get(),
      streamRequestFrom(q.get("format"), q.get("maxBitRate"), q.get("timeOffset")));
  if (!a)
    return http::Response::text(isBusy(a.error()) ? 503 : 500, a.error().message());
  std::string type(contentTypeOf(a->transcode->codec));
  if (a->cached)
    return http::serveTagged(req, a->cached->fd.release(), a->cached->size, a->cached->modified,
                             type, a->cached->etag);
  return http::Response::streamed(type, std::move(a->live.producer), std::move(a->live.first));
}

// A connection that reads only as much as the test says.
class RawClient {
public:
  RawClient(unsigned short port, const std::string &target, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive window TCP offers is settled while the connection
    // is set up. A small buffer makes a slow reader felt sooner at the server.
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Closing with data still unread is how a test plays a client that leaves.
  ~RawClient() { ::close(fd_); }
  // Up to n bytes of the answer, head included.
  std::string read(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      // One call may return less than asked for, hence the loop. It blocks until n bytes are
      // there, and returns what it has if the connection closes or fails.
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0)
        break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

private:
  int fd_ = -1;
};

// Bytes the process has written so far.
std::int64_t bytesWrittenBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:")
      return value;
  return -1;
}

// Matches the same processes as ffmpegChildren, but returns their pids so a test can look into one
// of them.
std::vector<pid_t> ffmpegPids() {
  std::vector<pid_t> pids;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(ffmpeg)")
      pids.push_back(std::stoi(pid));
  }
  return pids;
}

class TranscodeOverHttpTest : public TranscodeCacheTest {
protected:
  void SetUp() override {
    TranscodeCacheTest::SetUp();
    // Ten minutes: far more output than the pipe and the sockets hold.
    sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=600:sample_rate=22050 " +
       quoted({longer.string()}));
    track.FilePath = longer.string();
    // Has to agree with the new file, since offsets are checked against the track's length and not
    // the audio.
    track.DurationMs = 600 * 1000;
  }
  std::filesystem::path longer = dir.path() / "long.flac";
};

TEST_F(TranscodeOverHttpTest, AClientThatStopsReadingHoldsFfmpegBack) {
  Transcoder transcoder({}, cache);
  // Declared after the transcoder, so it is destroyed first; its handler refers to the transcoder
  // and the track.
  harness::LiveServer server(
      [&](http::Request &req) { return streamAnswer(transcoder, req, track); });
  // A seek: the pipe path, where the reader sets the pace.
  RawClient slow(server.port(), "/?format=mp3&maxBitRate=320&timeOffset=1", 4096);
  EXPECT_FALSE(slow.read(1024).empty());
  // Time for the pipe and the socket buffers to fill up, after which ffmpeg's next write blocks.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto pids = ffmpegPids();
  ASSERT_EQ(pids.size(), 1u);
  const std::int64_t before = bytesWrittenBy(pids[0]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Paused by the full pipe: nothing more written, far from the 24 MB the
  // whole transcode comes to.
  EXPECT_EQ(bytesWrittenBy(pids[0]), before);
  EXPECT_LT(before, 8 << 20);
}

TEST_F(TranscodeOverHttpTest, ClientsThatLeaveEarlyLeaveNoFfmpeg) {
  Transcoder transcoder({}, cache);
  harness::LiveServer server(
      [&](http::Request &req) { return streamAnswer(transcoder, req, track); });
  // One request for each path: the first makes a whole transcode in the cache, the second is a
  // seek through a pipe.
  for (const std::string target : {"/?format=mp3", "/?format=opus&timeOffset=5"}) {
    SCOPED_TRACE(target);
    {
      RawClient leaving(server.port(), target);
      EXPECT_EQ(leaving.read(1024).size(), 1024u);
    }
    EXPECT_TRUE(noFfmpegLeft());
  }
  EXPECT_EQ(keptCount(), 0u) << "a transcode its client left is not kept";
}

TEST_F(TranscodeOverHttpTest, ManyClientsAtOnceStayWithinTheLimit) {
  Transcoder transcoder({.maxConcurrent = 2, .waitForSlot = std::chrono::milliseconds(500)}, cache);
  harness::LiveServer server(
      [&](http::Request &req) { return streamAnswer(transcoder, req, track); });
  std::atomic<int> most{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      // Only this thread writes the maximum, so reading and then storing it loses no update.
      most = std::max(most.load(), static_cast<int>(ffmpegPids().size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // 200 seeks, each its own transcode, and 200 asking for one whole one.
  for (const std::string target : {"/?format=mp3&timeOffset=3", "/?format=mp3&maxBitRate=64"}) {
    SCOPED_TRACE(target);
    std::vector<std::unique_ptr<RawClient>> clients;
    // All 200 connect and send before any answer is read, so they really compete for the two
    // slots.
    for (int i = 0; i < 200; ++i)
      clients.push_back(std::make_unique<RawClient>(server.port(), target));
    int ok = 0, busy = 0;
    for (auto &c : clients) {
      // Twelve bytes are exactly the protocol version and the status code.
      const std::string head = c->read(12);
      ok += head == "HTTP/1.1 200";
      busy += head == "HTTP/1.1 503";
    }
    EXPECT_EQ(ok + busy, 200);
    EXPECT_GE(ok, 1);
    // Closing every connection has to come before the check below, as a transcode goes on while it
    // still has a reader.
    clients.clear();
    EXPECT_TRUE(noFfmpegLeft());
  }
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), 2);
}

TEST_F(TranscodeOverHttpTest, BrokenFilesAndShutdownLeaveNoFfmpeg) {
  const auto truncated = dir.path() / "truncated.flac";
  sh("head -c 100000 " + quoted({longer.string()}) + " > " + quoted({truncated.string()}));
  Transcoder transcoder({}, cache);
  // Held by a pointer so that the test can stop the server while a client is still connected.
  auto server = std::make_unique<harness::LiveServer>([&](http::Request &req) {
    // Each request works on its own copy of the track, with the file named by the path:
    // /broken.flac is broken.flac in the test folder.
    store::Track t = track;
    t.FilePath = (dir.path() / req.path.substr(1)).string();
    return streamAnswer(transcoder, req, t);
  });
  const auto port = server->port();
  // Cut short, ffmpeg makes what it can of it.
  auto cut = harness::request(port, "GET", "/truncated.flac?format=mp3");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_LT(cut->body.size(), 2u << 20); // of the 14 MB the whole file makes
  auto broken = harness::request(port, "GET", "/broken.flac?format=mp3");
  ASSERT_TRUE(broken);
  // ffmpeg fails before giving any bytes, so the status line has not been sent and can still
  // report the failure.
  EXPECT_EQ(broken->status, 500);
  EXPECT_TRUE(noFfmpegLeft());

  // Deleted while being transcoded: ffmpeg has it open and finishes.
  {
    RawClient reader(port, "/long.flac?format=opus&timeOffset=1");
    EXPECT_FALSE(reader.read(1024).empty());
    std::filesystem::remove(longer);
    // Removing a name leaves the data available to a process that has the file open, so ffmpeg
    // keeps running until its client goes.
    EXPECT_EQ(ffmpegPids().size(), 1u);
  }
  EXPECT_TRUE(noFfmpegLeft());

  // Stopping the server stops the transcodes of the clients still there.
  sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=600:sample_rate=22050 " +
     quoted({longer.string()}));
  RawClient still(port, "/long.flac?format=mp3&timeOffset=1");
  EXPECT_FALSE(still.read(1024).empty());
  EXPECT_EQ(ffmpegPids().size(), 1u);
  // The client is still connected at this point, so what ends its transcode is the server's
  // shutdown and not a closed socket.
  server.reset();
  EXPECT_TRUE(noFfmpegLeft());
}

// A small filesystem of the test's own, mounted in a mount namespace of
// its own (so that nothing of it outlives the process, however it ends)
// and unmounted when it goes. Threads started after it see it too.
class SmallDisk {
public:
  // Why it could not be made; empty when it was.
  std::string refused;

  SmallDisk(const std::filesystem::path &at, std::string_view size) : at_(at) {
    if (::geteuid() != 0) {
      refused = "mounting a small filesystem takes root";
      return;
    }
    std::filesystem::create_directories(at);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::string(size);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refused = std::string("mount refused: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallDisk(const SmallDisk &) = delete;
  ~SmallDisk() {
    if (mounted_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }

  // Fills it with one file, then leaves free bytes of it (rounded to pages).
  void fillLeaving(std::int64_t free) const {
    const auto filler = at_ / "filler";
    UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    const std::string block(4096, 'x');
    std::int64_t size = 0;
    for (ssize_t n; (n = ::write(fd.get(), block.data(), block.size())) > 0;)
      size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd.get(), std::max<std::int64_t>(0, size - free)), 0);
  }

private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// The transcode cache on a disk the test makes and fills, full or nearly:
// whole transcodes, far longer than the room left, still reach their
// clients over HTTP to the last byte, decodable to their whole length;
// nothing of them is left on the disk.
TEST_F(TranscodeCacheTest, OnAFullCacheDiskWholeTranscodesStillReachTheirClients) {
  const auto minute = dir.path() / "minute.flac";
  sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=60 " + quoted({minute.string()}));
  track.FilePath = minute.string();
  track.DurationMs = 60 * 1000;
  std::string whole;
  {
    Transcoder plain({});
    auto made = plain.start({}, input(minute).get(), {Codec::Mp3, 128, 0});
    ASSERT_TRUE(made) << made.error().message();
    whole = testsupport::readToEnd(*made->producer, made->first);
  }
  ASSERT_GT(whole.size(), 900'000u); // of a disk of 256 KiB

  const auto mountPoint = dir.path() / "disk";
  SmallDisk disk(mountPoint, "256k");
  if (!disk.refused.empty())
    GTEST_SKIP() << disk.refused;
  for (const std::int64_t free : {std::int64_t{0}, std::int64_t{96 * 1024}}) {
    SCOPED_TRACE("free bytes: " + std::to_string(free));
    disk.fillLeaving(free);
    auto opened = FileCache::open(mountPoint, 64 << 20, transcodeTypes(), "transcode cache");
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<FileCache> full = std::move(*opened);
    Transcoder transcoder({}, full);
    harness::LiveServer server(
        [&](http::Request &req) { return streamAnswer(transcoder, req, track); });
    std::optional<harness::HttpReply> first, second;
    std::thread other(
        [&] { second = harness::request(server.port(), "GET", "/?format=mp3&maxBitRate=128"); });
    first = harness::request(server.port(), "GET", "/?format=mp3&maxBitRate=128");
    other.join();
    for (const auto *reply : {&first, &second}) {
      ASSERT_TRUE(*reply);
      EXPECT_EQ((*reply)->status, 200);
      EXPECT_EQ((*reply)->body.size(), whole.size());
      EXPECT_TRUE((*reply)->body == whole);
    }
    const auto received = dir.path() / "received.mp3";
    std::ofstream(received, std::ios::binary) << first->body;
    EXPECT_NEAR(decodedSeconds(received), 60, 0.1);

    EXPECT_TRUE(noFfmpegLeft());
    EXPECT_GE(full->writeErrors(), 1u);
    EXPECT_EQ(full->count(), 0u);
    EXPECT_EQ(filesIn(mountPoint), 1u) << "the filler alone";
  }
}

} // namespace
} // namespace tamberlo::media
