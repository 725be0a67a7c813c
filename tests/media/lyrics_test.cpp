#include "media/lyrics.h"

#include "library/audio_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlo::media {
namespace {

namespace fs = std::filesystem;
using library::testing::addSyncedLyrics;
using library::testing::audioFiles;
using library::testing::TempDir;

using Lines = std::vector<std::pair<std::int64_t, std::string>>;

Lines linesOf(const Lyrics &lyrics) {
  Lines out;
  for (const auto &line : lyrics.Lines)
    out.emplace_back(line.StartMs, line.Text);
  return out;
}

struct LrcCase {
  std::string name;
  std::string text;
  bool synced;
  Lines lines;
  std::int64_t offset = 0;
  std::string lang = "xxx";
};

TEST(Lrc, ParsesTimesTagsAndPlainText) {
  const std::vector<LrcCase> cases = {
      {"time forms, minutes past 59",
       "[00:01.50]a\n[01:02]b\n[00:00.123]c\n[100:00.5]d\n[00:03:25]e",
       true,
       {{123, "c"}, {1500, "a"}, {3250, "e"}, {62000, "b"}, {6000500, "d"}}},
      {"several tags give the line once each",
       "[00:02.00][00:01.00]x\n[00:03.00]y",
       true,
       {{1000, "x"}, {2000, "x"}, {3000, "y"}}},
      {"offset kept, starts as written", "[offset:-250]\n[00:01.00]a", true, {{1000, "a"}}, -250},
      {"positive offset", "[offset:+500]\n[00:01.00]a", true, {{1000, "a"}}, 500},
      {"metadata ignored, language kept",
       "[ar:Artist]\n[ti:Title]\n[al:Album]\n[by:me]\n[length: 03:12]\n[la:eng]\n[00:01.00]a",
       true,
       {{1000, "a"}},
       0,
       "eng"},
      {"invalid lines skipped",
       "[00:01.00]a\nnot timed\n[xx:yy]bad\n[00:61.00]bad seconds\n[00:01.1234]too fine\n"
       "[offset:soon]\n[00:02.00]b\n\n",
       true,
       {{1000, "a"}, {2000, "b"}}},
      {"sorted by start, stable",
       "[00:05.00]e\n[00:01.00]first\n[00:01.00]second",
       true,
       {{1000, "first"}, {1000, "second"}, {5000, "e"}}},
      {"empty timed line kept, CRLF",
       "[00:01.00]\r\n[00:02.00] b \r\n",
       true,
       {{1000, ""}, {2000, "b"}}},
      {"no time tag: unsynced lines, metadata and outer blanks dropped",
       "\n[ar:Someone]\nLine one\r\n\n[Chorus: All]\nLine two\n\n",
       false,
       {{0, "Line one"}, {0, ""}, {0, "[Chorus: All]"}, {0, "Line two"}}},
      {"invalid UTF-8 replaced, BOM dropped",
       "\xEF\xBB\xBF[00:01.00]caf\xE9",
       true,
       {{1000, "caf\xEF\xBF\xBD"}}},
      {"nothing", "", false, {}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    auto lyrics = parseLrc(tc.text);
    ASSERT_TRUE(lyrics) << lyrics.error().message();
    EXPECT_EQ(lyrics->Synced, tc.synced);
    EXPECT_EQ(linesOf(*lyrics), tc.lines);
    EXPECT_EQ(lyrics->OffsetMs, tc.offset);
    EXPECT_EQ(lyrics->Lang, tc.lang);
  }
}

TEST(Lrc, RefusesOversizeAndGarbage) {
  std::string manyTags;
  for (std::size_t i = 0; i <= kMaxLyricsLines; ++i)
    manyTags += "[00:01]";
  std::string repeated;
  for (int i = 0; i < 100; ++i)
    repeated += "[00:01]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"over the byte bound", std::string(kMaxLrcBytes + 1, 'a')},
      {"binary", std::string("[00:01.00]a\0\x01\x02", 14)},
      {"more lines than the bound", manyTags + "x"},
      // Each of the 100 tags repeats 50 kB: past the text bound.
      {"repeated text past the bound", repeated + std::string(50000, 'x')},
  };
  for (const auto &[name, text] : cases) {
    SCOPED_TRACE(name);
    auto lyrics = parseLrc(text);
    ASSERT_FALSE(lyrics);
    EXPECT_TRUE(lyrics.error().is(ErrorKind::Invalid));
  }
}

// ---- files ----

class FileLyrics : public ::testing::Test {
protected:
  TempDir dir_;
  TempDir elsewhere_; // outside the music folders
  library::Roots roots_{{dir_.path().string()}};
};

TEST_F(FileLyrics, SidecarThenSyltFrames) {
  const auto song = dir_.copy(audioFiles().mp3, "song.mp3");
  addSyncedLyrics(song, "eng", {{2000, "\nTwo"}, {500, "One"}});
  addSyncedLyrics(song, "XXX", {{100, "frames"}}, false); // MPEG frames: not read
  dir_.write("song.lrc", "[la:deu]\n[00:01.00]Eins");

  auto all = fileLyrics(roots_, song.string());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].Synced);
  EXPECT_EQ(all[0].Lang, "deu");
  EXPECT_EQ(linesOf(all[0]), (Lines{{1000, "Eins"}}));
  EXPECT_TRUE(all[1].Synced);
  EXPECT_EQ(all[1].Lang, "eng");
  EXPECT_EQ(linesOf(all[1]), (Lines{{500, "One"}, {2000, "Two"}}));
}

TEST_F(FileLyrics, SidecarOnlyWhenSafeAndSmall) {
  const std::string lrc = "[00:01.00]line";
  struct Case {
    std::string name;
    std::string track;
    std::function<void()> setUp;
    std::size_t found;
  };
  const std::vector<Case> cases = {
      {"beside a missing track", "a/gone.flac", [&] { dir_.write("a/gone.lrc", lrc); }, 1},
      {"track without extension", "b/track", [&] { dir_.write("b/track.lrc", lrc); }, 1},
      {"no sidecar", "c/song.mp3", [&] { dir_.write("c/other.lrc", lrc); }, 0},
      {"upper-case extension is another name", "d/song.mp3", [&] { dir_.write("d/song.LRC", lrc); },
       0},
      {"symbolic link", "e/song.mp3",
       [&] {
         dir_.write("secret.txt", lrc);
         fs::create_directories(dir_.path() / "e");
         fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "e/song.lrc");
       },
       0},
      {"a directory", "f/song.mp3", [&] { fs::create_directories(dir_.path() / "f/song.lrc"); }, 0},
      {"over the bound", "g/song.mp3",
       [&] { dir_.write("g/song.lrc", lrc + "\n" + std::string(kMaxLrcBytes, 'x')); }, 0},
      {"garbage", "h/song.mp3", [&] { dir_.write("h/song.lrc", std::string("\0\0\xff", 3)); }, 0},
      {"the track is itself .lrc", "i/song.lrc", [&] { dir_.write("i/song.lrc", lrc); }, 0},
      {"in a folder linked from outside the music folders", "j/song.mp3",
       [&] {
         elsewhere_.write("j/song.lrc", lrc);
         fs::create_directory_symlink(elsewhere_.path() / "j", dir_.path() / "j");
       },
       0},
      {"in a folder linked from inside", "k/song.mp3",
       [&] {
         dir_.write("real-k/song.lrc", lrc);
         fs::create_directory_symlink("real-k", dir_.path() / "k");
       },
       1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setUp();
    EXPECT_EQ(fileLyrics(roots_, dir_ / tc.track).size(), tc.found);
  }
}

} // namespace
} // namespace tamberlo::media
