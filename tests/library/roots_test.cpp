// Opening a file the library holds: never through a link that leads out of
// the music folders, by the kernel's confined lookup and by the real path
// (what is used where the kernel has no openat2).
#include "audio_fixture.h"
#include "library/roots.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::library {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// What an open gave: the file's text, "<folder>" for a folder, or the kind
// of error.
std::string outcome(const Result<UniqueFd> &opened) {
  if (!opened) {
    switch (opened.error().kind()) {
    case ErrorKind::Invalid:
      return "<outside>";
    case ErrorKind::NotFound:
      return "<absent>";
    default:
      return "<error>";
    }
  }
  struct stat st {};
  EXPECT_EQ(::fstat(opened->get(), &st), 0);
  if (S_ISDIR(st.st_mode))
    return "<folder>";
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  EXPECT_EQ(::pread(opened->get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

class RootsTest : public ::testing::TestWithParam<Roots::Lookup> {
protected:
  void SetUp() override {
    base_.write("music/a/file.txt", "inside");
    base_.write("music/b/folder.jpg", "folder");
    base_.write("other/x.txt", "other root");
    base_.write("elsewhere/secret", "secret");
    fs::create_directories(base_.path() / "music/adir");
    const auto music = base_.path() / "music";
    fs::create_symlink("../b/folder.jpg", music / "a/cover.jpg");
    fs::create_symlink(music / "b/folder.jpg", music / "abs-in");
    fs::create_symlink(base_.path() / "elsewhere/secret", music / "out");
    fs::create_symlink("../elsewhere/secret", music / "climb");
    fs::create_directory_symlink(base_.path() / "elsewhere", music / "outdir");
    fs::create_directory_symlink("b", music / "indir");
    fs::create_directory_symlink(music / "b", music / "abs-indir");
    fs::create_symlink(base_.path() / "other/x.txt", music / "to-other");
    fs::create_symlink(music / "nothing", music / "dangling");
    fs::create_symlink("loop", music / "loop");
  }
  std::string path(const std::string &name) const { return base_ / name; }

  TempDir base_;
};

TEST_P(RootsTest, LinksAreFollowedOnlyInsideTheFolders) {
  const Roots roots({path("music"), path("other/")}, GetParam());
  struct Case {
    std::string path;
    int flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {path("music/a/file.txt"), 0, "inside"},
      {path("music/a/cover.jpg"), 0, "folder"},      // a link in, relative
      {path("music/abs-in"), 0, "folder"},           // a link in, absolute
      {path("music/indir/folder.jpg"), 0, "folder"}, // through a folder linked in
      {path("music/abs-indir/folder.jpg"), 0, "folder"},
      {path("music/to-other"), 0, "other root"},                // into another folder
      {path("music/out"), 0, "<outside>"},                      // a link out, absolute
      {path("music/climb"), 0, "<outside>"},                    // a link out, climbing
      {path("music/outdir/secret"), 0, "<outside>"},            // through a folder linked out
      {path("music/a/../../elsewhere/secret"), 0, "<outside>"}, // ".." in the text
      {path("elsewhere/secret"), 0, "<outside>"},               // not under a folder at all
      {"relative/file.txt", 0, "<outside>"},
      {path("music/dangling"), 0, "<absent>"},
      {path("music/a/none.txt"), 0, "<absent>"},
      {path("music/loop"), 0, "<error>"},
      {path("music/adir"), 0, "<folder>"},
      {path("music/indir"), 0, "<folder>"},       // a link to a folder
      {path("music"), 0, "<folder>"},             // the folder itself
      {path("music/./a//file.txt"), 0, "inside"}, // cleaned first
      // O_NOFOLLOW refuses a link at the end only.
      {path("music/a/cover.jpg"), O_NOFOLLOW, "<error>"},
      {path("music/indir/folder.jpg"), O_NOFOLLOW, "folder"},
      {path("music/abs-indir/folder.jpg"), O_NOFOLLOW, "folder"},
      {path("music/outdir/secret"), O_NOFOLLOW, "<outside>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + (c.flags ? " O_NOFOLLOW" : ""));
    auto opened = roots.open(c.path, c.flags);
    EXPECT_EQ(outcome(opened), c.want) << (opened ? "" : opened.error().message());
    EXPECT_EQ(!opened && leadsOutside(opened.error()), c.want == "<outside>");
  }
  EXPECT_TRUE(roots.holdsRegularFile(path("music/a/cover.jpg")));
  EXPECT_FALSE(roots.holdsRegularFile(path("music/indir")));
  EXPECT_FALSE(roots.holdsRegularFile(path("music/out")));

  const auto refused = roots.open(path("music/out"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), path("music/out") + " leads outside the music folders");
  const auto absent = roots.open(path("music/a/none.txt"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "open " + path("music/a/none.txt") + ": no such file or directory");
}

// A link turned outwards after it was found is refused at the open itself.
TEST_P(RootsTest, ALinkTurnedOutwardsIsRefused) {
  const Roots roots({path("music")}, GetParam());
  EXPECT_EQ(outcome(roots.open(path("music/a/cover.jpg"))), "folder");
  fs::remove(base_.path() / "music/a/cover.jpg");
  fs::create_symlink(base_.path() / "elsewhere/secret", base_.path() / "music/a/cover.jpg");
  EXPECT_EQ(outcome(roots.open(path("music/a/cover.jpg"))), "<outside>");
  // A folder on the way turned into a link out.
  fs::rename(base_.path() / "music/a", base_.path() / "music/a-was");
  fs::create_directory_symlink(base_.path() / "elsewhere", base_.path() / "music/a");
  base_.write("elsewhere/file.txt", "outside");
  EXPECT_EQ(outcome(roots.open(path("music/a/file.txt"))), "<outside>");
}

TEST_P(RootsTest, NoFoldersHoldNothing) {
  const Roots none({}, GetParam());
  EXPECT_EQ(outcome(none.open(path("music/a/file.txt"))), "<outside>");
  // A root given as a file opens as itself.
  const Roots file({path("music/a/file.txt")}, GetParam());
  EXPECT_EQ(outcome(file.open(path("music/a/file.txt"))), "inside");
  EXPECT_EQ(outcome(file.open(path("music/a/cover.jpg"))), "<outside>");
}

INSTANTIATE_TEST_SUITE_P(Lookups, RootsTest,
                         ::testing::Values(Roots::Lookup::Confined, Roots::Lookup::RealPath),
                         [](const auto &info) {
                           return info.param == Roots::Lookup::Confined ? "Confined" : "RealPath";
                         });

} // namespace
} // namespace tamberlo::library
