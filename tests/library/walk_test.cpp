/*
 * Checks the lexical path helpers on plain strings, then the directory walk on small trees built
 * in a TempDir. For the walk, walkAll turns each entry the visitor receives into a Visit, so a
 * whole traversal can be compared with an expected list, order included. Tests that need the error
 * text or an early stop call walkTree with their own visitor.
 */
#include "audio_fixture.h"
#include "library/walk.h"

#include <gtest/gtest.h>

#include <utility>

namespace tamberlo::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(CleanPath, Lexical) {
  // A ".." removes the name before it: in "a/../.." the first cancels a and the second has nothing
  // left to cancel, so it stays. At the root it is dropped instead, so "/../a" gives "/a". Nothing
  // here has to exist on disk.
  const std::pair<const char *, const char *> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/c/../../..", "/"},
      {"music/.hidden/x.mp3", "music/.hidden/x.mp3"},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(PathParts, ExtensionAndBase) {
  // The extension comes from the text after the last slash, so "x.ogg/" has none although its base
  // name is "x.ogg". A dot in a folder name does not count. Unlike std::filesystem, ".hidden" is
  // all extension.
  const std::tuple<const char *, const char *, const char *> cases[] = {
      // path, extension, base name
      {"a/song.MP3", ".MP3", "song.MP3"},
      {"a/live.at.home.flac", ".flac", "live.at.home.flac"},
      {"a.d/noext", "", "noext"},
      {"dir/.hidden", ".hidden", ".hidden"},
      {"x.ogg/", "", "x.ogg"},
      {"/", "", "/"},
  };
  for (auto [path, ext, base] : cases) {
    EXPECT_EQ(pathExtension(path), ext) << path;
    EXPECT_EQ(baseName(path), base) << path;
  }
}

struct Visit {
  std::string path;
  bool isDir;
  bool failed;
  friend bool operator==(const Visit &, const Visit &) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Visit;
// without it a mismatch would print raw bytes.
void PrintTo(const Visit &v, std::ostream *os) {
  *os << "{" << v.path << (v.isDir ? " dir" : "") << (v.failed ? " err" : "") << "}";
}

std::vector<Visit> walkAll(const std::string &root) {
  std::vector<Visit> out;
  walkTree(root, [&](const WalkEntry &e) {
    // The error is reduced to a flag, so expected lists need no message text. Returning true keeps
    // the walk going.
    out.push_back({e.path, e.isDir, e.err != nullptr});
    return true;
  });
  return out;
}

TEST(WalkTree, SortedDepthFirstWithoutFollowingLinks) {
  TempDir dir;
  dir.write("lib/b.mp3", "");
  dir.write("lib/a/z.ogg", "");
  dir.write("lib/a/.hidden/x.flac", "");
  dir.write("lib/x.flac/inner.m4a", ""); // a directory with an audio name
  dir.write("lib/B", "");                // upper case sorts first in byte order
  // If the link were followed, the contents of lib/a would show up a second time below lib/link.
  fs::create_directory_symlink(dir.path() / "lib/a", dir.path() / "lib/link");
  const std::string root = dir.path().string() + "//lib/"; // visited as written
  const std::string p = dir.path().string() + "/lib";
  // The root keeps its doubled and trailing slashes, while paths below it are built from the
  // cleaned form. A folder comes directly before its contents, so everything under a precedes
  // b.mp3.
  std::vector<Visit> want = {
      {root, true, false},
      {p + "/B", false, false},
      {p + "/a", true, false},
      {p + "/a/.hidden", true, false},
      {p + "/a/.hidden/x.flac", false, false},
      {p + "/a/z.ogg", false, false},
      {p + "/b.mp3", false, false},
      {p + "/link", false, false}, // a link is an entry, never a folder to enter
      {p + "/x.flac", true, false},
      {p + "/x.flac/inner.m4a", false, false},
  };
  EXPECT_EQ(walkAll(root), want);
}

TEST(WalkTree, RootKinds) {
  TempDir dir;
  dir.write("lib/a.mp3", "");
  fs::create_directory_symlink(dir.path() / "lib", dir.path() / "linked");
  const std::string file = (dir.path() / "lib/a.mp3").string();
  const std::string link = (dir.path() / "linked").string();
  const std::string missing = (dir.path() / "nope").string();

  EXPECT_EQ(walkAll(file), (std::vector<Visit>{{file, false, false}}));
  // A link given as the root is not entered either: it yields one entry that is not a directory.
  EXPECT_EQ(walkAll(link), (std::vector<Visit>{{link, false, false}}));
  // Starts empty, so the check below also fails if the visitor is never called for a missing root.
  std::string message;
  walkTree(missing, [&](const WalkEntry &e) {
    message = e.err ? e.err->message() : "";
    return true;
  });
  EXPECT_EQ(message, "lstat " + missing + ": no such file or directory");
}

TEST(WalkTree, VisitorEndsTheWalk) {
  TempDir dir;
  dir.write("a.mp3", "");
  dir.write("b.mp3", "");
  int visits = 0;
  // The first call, for the root, returns true; the second, for a.mp3, makes visits 2 and returns
  // false. The walk must stop there and report false, leaving b.mp3 unvisited.
  bool completed = walkTree(dir.path().string(), [&](const WalkEntry &) { return ++visits < 2; });
  EXPECT_FALSE(completed);
  EXPECT_EQ(visits, 2);
}

} // namespace
} // namespace tamberlo::library
