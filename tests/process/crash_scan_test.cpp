// The real binary killed with SIGKILL in the middle of its first scan, then
// started again: a scan through the administrator endpoint completes the
// catalogue, with exactly one row per file, per artist name and per album.
#include "harness/harness.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tamberlo {
namespace {

using harness::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 37 and 3 share no factor, so the pair (i % 37, i % 3) runs through all 37 * 3 = 111 artist and
// album combinations before repeating. With 400 files each album gets three or four tracks, and
// the row counts checked at the end are exact. Changing one number means checking that this still
// holds.
constexpr int kFiles = 400;
constexpr int kArtists = 37;
constexpr int kAlbumsPerArtist = 3;

std::string artistName(int i) {
  return "Artist " + std::to_string(i % kArtists);
}
std::string albumTitle(int i) {
  return "Album " + std::to_string(i % kAlbumsPerArtist);
}

// ASSERT_EQ returns from this helper alone, not from its caller. A caller that must not go on has
// to look at HasFatalFailure() or at the command's result itself.
void run(const std::string &command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A file that can't be opened gives an empty string rather than an error, which makeLibrary checks
// for.
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An ID3v2.3 tag with text frames in ISO-8859-1 (plain ASCII here).
std::string id3v23(const std::vector<std::pair<std::string, std::string>> &frames) {
  // Plain 32-bit big-endian, as version 2.3 frame sizes are written. The tag's own size in the
  // header uses another encoding.
  auto bigEndian = [](std::size_t n) {
    return std::string{static_cast<char>(n >> 24 & 0xff), static_cast<char>(n >> 16 & 0xff),
                       static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
  };
  // Each frame is the id, a size, two zero flag bytes, a zero encoding byte and the text. The size
  // counts the encoding byte too, hence the + 1: "Song 7" is stored with size 7.
  std::string body;
  for (const auto &[id, text] : frames)
    body += id + bigEndian(text.size() + 1) + std::string(2, '\0') + std::string(1, '\0') + text;
  const std::size_t n = body.size();
  std::string header = "ID3";
  // Version and flags are appended as single chars, because a string literal "\0" would append
  // nothing.
  header += '\x03';
  header += '\0';
  header += '\0';
  // The tag size leaves out this ten-byte header and carries seven bits per byte, so no size byte
  // has its top bit set. A body of 200 bytes gives 0, 0, 1, 72, since 1 * 128 + 72 = 200.
  header += {static_cast<char>(n >> 21 & 0x7f), static_cast<char>(n >> 14 & 0x7f),
             static_cast<char>(n >> 7 & 0x7f), static_cast<char>(n & 0x7f)};
  return header + body;
}

// kFiles MP3 files: one short encoded tone, each copy behind its own tag.
void makeLibrary(const fs::path &dir) {
  // The tone lies beside the music folder, not in it, so it is outside the scanned path. ffmpeg is
  // told to write no tags of its own, which leaves the tag put in front of each copy as the sole
  // one.
  const fs::path tone = dir / "tone.raw.mp3";
  run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=0.2:sample_rate=8000 "
      "-ac 1 -c:a libmp3lame -b:a 8k -map_metadata -1 -id3v2_version 0 -write_id3v1 0 "
      "-fflags +bitexact '" +
      tone.string() + "'");
  const std::string audio = readFile(tone);
  ASSERT_FALSE(audio.empty());
  fs::remove(tone);
  for (int i = 0; i < kFiles; ++i) {
    // The folder names repeat the artist and album tags. The last join of the test relies on this
    // to compare a track's path with the rows it points at.
    const fs::path folder = dir / "music" / artistName(i) / albumTitle(i);
    fs::create_directories(folder);
    std::ofstream out(folder / ("track " + std::to_string(i) + ".mp3"), std::ios::binary);
    out << id3v23({{"TIT2", "Song " + std::to_string(i)},
                   {"TPE1", artistName(i)},
                   {"TALB", albumTitle(i)},
                   {"TRCK", std::to_string(i % 20 + 1)}})
        << audio;
  }
}

// A failed query or an empty result gives -1, which can't equal an expected count and reads as
// "not there yet" in the polling loop.
std::int64_t count(db::Pool &pool, const std::string &sql) {
  auto rows = pool.Query(std::stop_token{}, sql);
  if (!rows || rows->empty())
    return -1;
  return std::stoll(std::string(rows->text(0, 0)));
}

// One database and one folder outlive both runs of the binary, so the second process finds what
// the killed one left behind.
class CrashScanTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto tdb = testdb::TestDB::Create();
    ASSERT_TRUE(tdb) << tdb.error().message();
    db_ = std::move(*tdb);
    dir_ = fs::temp_directory_path() / ("tamberlo-crash-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by an earlier run is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Both runs get the same database, key file and music folder; the start-up scan is the one
  // setting that differs.
  std::unique_ptr<Process> start(bool scanOnStartup) {
    std::map<std::string, std::string> env = {
        {"VOLUTRA_CONFIG", ""},
        {"VOLUTRA_DATABASE_URL", db_->url()},
        {"VOLUTRA_SERVER_ADDRESS", "127.0.0.1:0"}, // the "bound" record names the port
        {"VOLUTRA_AUTH_SECRET_KEY_FILE", (dir_ / "secret.key").string()},
        {"VOLUTRA_AUTH_ADMIN_USERNAME", "admin"},
        {"VOLUTRA_AUTH_ADMIN_PASSWORD", "correct horse battery"},
        {"VOLUTRA_LIBRARY_SCAN_PATHS", (dir_ / "music").string()},
        {"VOLUTRA_LIBRARY_SCAN_ON_STARTUP", scanOnStartup ? "true" : "false"},
    };
    return std::make_unique<Process>(std::vector<std::string>{TAMBERLO_BINARY_PATH}, env);
  }

  std::int64_t tracks() { return count(db_->pool(), "SELECT count(*) FROM tracks"); }

  std::unique_ptr<testdb::TestDB> db_;
  fs::path dir_;
};

TEST_F(CrashScanTest, KilledDuringFirstScanThenRescanCompletesWithoutDuplicates) {
  makeLibrary(dir_);
  ASSERT_FALSE(HasFatalFailure());

  // First run: scans at start-up and is killed part-way through.
  auto first = start(true);
  std::string token;
  std::int64_t atKill = 0;
  // Polls until a quarter of the files, 100 rows, are stored. Running out of time just ends the
  // loop; the check on atKill comes after the kill, when the process's output can be shown.
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    atKill = tracks();
    if (atKill >= kFiles / 4)
      break;
    std::this_thread::sleep_for(5ms);
  }
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(10s).has_value());
  ASSERT_GE(atKill, kFiles / 4) << "the first scan did not get going\n"
                                << first->out() << first->err();
  // Counted again once the process is gone, because it may have stored more rows between the last
  // poll and the signal. The rescan starts from this number.
  const std::int64_t afterKill = tracks();
  ASSERT_LT(afterKill, kFiles) << "the first scan finished before it was killed";
  {
    // The banner of the first start is the only place the API token shows.
    const std::string err = first->err();
    auto at = err.find("api_token: ");
    ASSERT_NE(at, std::string::npos) << err;
    // 11 is the length of "api_token: ", so the token runs from there to the end of the line.
    token = err.substr(at + 11, err.find('\n', at) - at - 11);
  }

  // Second run: no start-up scan; the administrator endpoint scans.
  auto second = start(false);
  auto port = harness::boundPort(*second, 20s);
  ASSERT_TRUE(port) << second->out() << second->err();
  auto reply = harness::request(*port, "POST", "/api/admin/scan", {{"X-API-Token", token}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto stats = nlohmann::json::parse(reply->body);
  EXPECT_EQ(stats["scanned"], kFiles);
  EXPECT_EQ(stats["errored"], 0);
  // The three outcomes must add up to the number of files, so a file counted twice or lost shows
  // up even when it is unclear which were updated and which skipped.
  EXPECT_EQ(stats["added"].get<std::int64_t>() + stats["updated"].get<std::int64_t>() +
                stats["skipped"].get<std::int64_t>(),
            kFiles);
  // Each file without a row needs an insert: with 120 rows left by the kill, at least 280 must be
  // added.
  EXPECT_GE(stats["added"].get<std::int64_t>(), kFiles - afterKill);

  auto &pool = db_->pool();
  EXPECT_EQ(tracks(), kFiles);
  // Together with the plain row count this rules out duplicates: 400 rows and 400 distinct paths
  // means one row per file. The artists and albums are checked in the same way.
  EXPECT_EQ(count(pool, "SELECT count(DISTINCT file_path) FROM tracks"), kFiles);
  EXPECT_EQ(count(pool, "SELECT count(*) FROM artists"), kArtists);
  EXPECT_EQ(count(pool, "SELECT count(DISTINCT name) FROM artists"), kArtists);
  EXPECT_EQ(count(pool, "SELECT count(*) FROM albums"), kArtists * kAlbumsPerArtist);
  EXPECT_EQ(count(pool, "SELECT count(*) FROM (SELECT DISTINCT artist_id, title FROM albums) a"),
            kArtists * kAlbumsPerArtist);
  // Every track points at the artist and album its tags name.
  EXPECT_EQ(count(pool, "SELECT count(*) FROM tracks t JOIN artists ar ON ar.id = t.artist_id "
                        "JOIN albums al ON al.id = t.album_id WHERE al.artist_id = ar.id "
                        "AND t.file_path LIKE '%/' || ar.name || '/' || al.title || '/%'"),
            kFiles);

  // A further scan changes nothing.
  auto again = harness::request(*port, "POST", "/api/admin/scan", {{"X-API-Token", token}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  auto same = nlohmann::json::parse(again->body);
  EXPECT_EQ(same["skipped"], kFiles) << again->body;
  EXPECT_EQ(tracks(), kFiles);

  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(15s), 0) << second->err();
  std::printf("[ metrics  ] killed with %lld of %d tracks stored; the rescan added %lld\n",
              static_cast<long long>(afterKill), kFiles,
              static_cast<long long>(stats["added"].get<std::int64_t>()));
}

} // namespace
} // namespace tamberlo
