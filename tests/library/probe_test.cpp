#include "audio_fixture.h"
#include "library/probe.h"
#include "library/tags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlo::library {
namespace {

using namespace std::chrono_literals;
using testing::audioFiles;
using testing::CapturedLog;
using testing::PathOverride;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(ParseProbeOutput, Conversions) {
  const std::pair<const char *, std::int32_t> ok[] = {
      {"215.146939\n", 215146},   {"0.0004", 0},        {"  1.5  ", 1500}, {"+2e1", 20000},
      {"2147483.647", INT32_MAX}, {"1e300", INT32_MAX},
  };
  for (auto [out, want] : ok) {
    auto got = parseProbeOutput(out);
    ASSERT_TRUE(got) << out << ": " << got.error().message();
    EXPECT_EQ(*got, want) << out;
  }
  const std::pair<const char *, const char *> bad[] = {
      {"N/A\n", "parse ffprobe output \"N/A\\n\": parsing \"N/A\": invalid syntax"},
      {"", "parse ffprobe output \"\": parsing \"\": invalid syntax"},
      {"1.5 2.5", "parse ffprobe output \"1.5 2.5\": parsing \"1.5 2.5\": invalid syntax"},
      {"0x10", "parse ffprobe output \"0x10\": parsing \"0x10\": invalid syntax"},
      {"0\n", "invalid duration: 0"},
      {"-1.5", "invalid duration: -1.5"},
      {"-2000000", "invalid duration: -2e+06"},
      {"nan", "invalid duration: NaN"},
      {"inf", "invalid duration: +Inf"},
      {"-Infinity", "invalid duration: -Inf"},
      {"1e-400", "invalid duration: 0"},
  };
  for (auto [out, want] : bad) {
    auto got = parseProbeOutput(out);
    ASSERT_FALSE(got) << out;
    EXPECT_EQ(got.error().message(), want);
  }
}

// A directory holding a fake "ffprobe" made of the given shell lines, put
// first... and only: PATH holds nothing else.
class FakeProbe {
public:
  explicit FakeProbe(const std::string &body)
      : script_(dir_.write("bin/ffprobe", "#!/bin/sh\n" + body + "\n")),
        path_(script_.parent_path().string()) {
    fs::permissions(script_, fs::perms::owner_all);
  }
  const TempDir &dir() const { return dir_; }

private:
  TempDir dir_;
  fs::path script_;
  PathOverride path_;
};

std::string readFile(const fs::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProbeDurationMs, RunsTheFixedCommand) {
  TempDir out;
  FakeProbe fake("for a in \"$@\"; do echo \"$a\"; done > " + (out.path() / "args").string() +
                 "\n/usr/bin/wc -c > " + (out.path() / "stdin").string() +
                 "\necho 'noise' >&2\nprintf '215.146939\\n'");
  auto got = probeDurationMs({}, "/music/a b's.mp3");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 215146);
  EXPECT_EQ(readFile(out.path() / "args"), "-v\nerror\n-show_entries\nformat=duration\n-of\n"
                                           "default=noprint_wrappers=1:nokey=1\n"
                                           "/music/a b's.mp3\n");
  EXPECT_EQ(readFile(out.path() / "stdin"), "0\n");
}

TEST(ProbeDurationMs, Failures) {
  TempDir empty;
  {
    PathOverride path(empty.path().string());
    auto got = probeDurationMs({}, "x.mp3");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "ffprobe: exec: \"ffprobe\": executable file not found in $PATH");
  }
  {
    FakeProbe fake("echo 1.0\nexit 3");
    auto got = probeDurationMs({}, "x.mp3");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "ffprobe: exit status 3");
  }
  {
    FakeProbe fake("echo word");
    auto got = probeDurationMs({}, "x.mp3");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "parse ffprobe output \"word\\n\": parsing \"word\": invalid syntax");
  }
}

// Gone, or dead and waiting for a parent that never reaps (PID 1 in a
// container may not).
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH)
    return true;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t waitForPid(const fs::path &file) {
  for (int i = 0; i < 500; ++i) {
    std::string text = readFile(file);
    if (!text.empty() && text.back() == '\n')
      return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(ProbeDurationMs, TimeLimitKillsAndReaps) {
  TempDir out;
  auto pidFile = out.path() / "pid";
  FakeProbe fake("echo $$ > " + pidFile.string() + "\nexec /bin/sleep 30");
  auto got = probeDurationMs({}, "x.mp3", 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ffprobe: signal: killed");
  EXPECT_TRUE(got.error().is(ErrorKind::Timeout));
  pid_t pid = waitForPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid)) << "the child must be killed and reaped";
}

TEST(ProbeDurationMs, CancellationKillsTheWholeGroup) {
  TempDir out;
  auto pidFile = out.path() / "pid";
  // The shell waits on a grandchild, which must die as well.
  FakeProbe fake("/bin/sleep 30 &\necho $! > " + pidFile.string() + "\nwait");
  std::stop_source stop;
  std::optional<Result<std::int32_t>> got;
  std::thread probe([&] { got = probeDurationMs(stop.get_token(), "x.mp3"); });
  pid_t grandchild = waitForPid(pidFile);
  stop.request_stop();
  probe.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "ffprobe: signal: killed");
  EXPECT_TRUE(got->error().is(ErrorKind::Cancelled));
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 200 && !processGone(grandchild); ++i)
    std::this_thread::sleep_for(10ms); // its new parent reaps it, not us
  EXPECT_TRUE(processGone(grandchild));
}

// The stream headers and ffprobe agree closely enough that either source
// gives the same catalogue value to the eye.
TEST(ProbeDurationMs, AgreesWithHeaderLength) {
  for (const auto &path : audioFiles().fourFormats()) {
    SCOPED_TRACE(path);
    auto probed = probeDurationMs({}, path.string());
    ASSERT_TRUE(probed) << probed.error().message();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto tags = readTags(fd);
    ::close(fd);
    ASSERT_TRUE(tags);
    EXPECT_GT(tags->lengthMs, 0);
    EXPECT_NEAR(tags->lengthMs, *probed, 50);
  }
}

// Given the opened file, ffprobe reads that file, not whatever its path
// names by the time it runs.
TEST(ProbeDurationMs, ReadsTheOpenedFile) {
  TempDir dir;
  const auto file = dir.copy(audioFiles().flac, "a.flac");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/dev/null", file);
  auto probed = probeDurationMs({}, fd);
  ::close(fd);
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_NEAR(*probed, 1500, 50);
}

TEST(TrackDurationMs, HeaderLengthFirstProbeOnlyAsFallback) {
  struct Case {
    std::int32_t header;
    std::optional<std::int32_t> probeAnswer; // nullopt: the probe fails
    std::int32_t want;
    int probeCalls;
    bool warned;
  };
  const Case cases[] = {
      {1234, 999, 1234, 0, false},
      {0, 999, 999, 1, false},
      {-5, 999, 999, 1, false},
      {0, std::nullopt, 0, 1, true},
  };
  for (const auto &c : cases) {
    CapturedLog log;
    int calls = 0;
    auto probe = [&]() -> Result<std::int32_t> {
      ++calls;
      if (c.probeAnswer)
        return *c.probeAnswer;
      return fail("ffprobe: exit status 1");
    };
    EXPECT_EQ(trackDurationMs(c.header, probe, *log.logger(), "a/b.mp3"), c.want);
    EXPECT_EQ(calls, c.probeCalls);
    auto warnings = log.withMessage("library scan: ffprobe failed");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      auto rec = nlohmann::ordered_json::parse(warnings[0]);
      EXPECT_EQ(rec["level"], "WARN");
      EXPECT_EQ(rec["path"], "a/b.mp3");
      EXPECT_EQ(rec["err"], "ffprobe: exit status 1");
    }
  }
}

} // namespace
} // namespace tamberlo::library
