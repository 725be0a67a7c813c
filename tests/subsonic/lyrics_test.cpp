// getLyrics and getLyricsBySongId over a real MP3 (made with ffmpeg) carrying
// a SYLT frame, a sidecar LRC file beside it and lyrics tags in the
// catalogue.
#include "clients_fixture.h"

#include "library/audio_fixture.h"
#include "subsonic/handlers.h"

#include <fstream>
#include <sstream>

namespace tamberlo::subsonic::testing {
namespace {

class SubsonicLyricsTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    std::ifstream in(library::testing::audioFiles().mp3, std::ios::binary);
    std::stringstream mp3;
    mp3 << in.rdbuf();
    // Beta Band's "Sung": sidecar, SYLT frame and tag, with no artist as
    // tagged (its artist's name is matched).
    sung_ = addTrack(first_, "Sung", "Rock", 3, 1500, nullptr, mp3.str());
    library::testing::addSyncedLyrics(sung_.FilePath, "eng", {{2000, "Two"}, {500, "One"}});
    std::filesystem::path lrc(sung_.FilePath);
    std::ofstream(lrc.replace_extension(".lrc")) << "[offset:-100]\n[00:01.00]From the file\n";
    exec("UPDATE tracks SET lyrics = E'Plain one\\nPlain two' WHERE id = $1", {sung_.ID});
    // Gamma's "Only": a timed tag and an artist as tagged.
    exec("UPDATE tracks SET lyrics = E'[00:02]second\\n[00:01]first', "
         "artist_display = 'Gamma & Co' WHERE id = $1",
         {s1_.ID});
  }

  store::Track sung_;
};

ordered_json timedLine(std::int64_t start, const std::string &value) {
  return {{"start", start}, {"value", value}};
}

TEST_F(SubsonicLyricsTest, BySongIdListsEverySourceInOrder) {
  const ordered_json expected = {
      {"structuredLyrics",
       {{{"displayArtist", "Beta Band"},
         {"displayTitle", "Sung"},
         {"lang", "xxx"},
         {"offset", -100},
         {"synced", true},
         {"line", {timedLine(1000, "From the file")}}},
        {{"displayArtist", "Beta Band"},
         {"displayTitle", "Sung"},
         {"lang", "eng"},
         {"offset", 0},
         {"synced", true},
         {"line", {timedLine(500, "One"), timedLine(2000, "Two")}}},
        {{"displayArtist", "Beta Band"},
         {"displayTitle", "Sung"},
         {"lang", "xxx"},
         {"offset", 0},
         {"synced", false},
         {"line", {{{"value", "Plain one"}}, {{"value", "Plain two"}}}}}}}};
  expectAnswer("getLyricsBySongId", "id=" + id(sung_.ID), "lyricsList", expected);
  expectAnswer("getLyricsBySongId", "id=" + id(a1_.ID), "lyricsList",
               {{"structuredLyrics", ordered_json::array()}});

  expectFailure("getLyricsBySongId", "id=00000000-0000-4000-8000-000000000000", 70,
                kMsgSongNotFound);
  expectFailure("getLyricsBySongId", "id=nope", 70, kMsgSongNotFound);
  expectFailure("getLyricsBySongId", "", 10, kMsgMissingID);
}

TEST_F(SubsonicLyricsTest, ByArtistAndTitle) {
  const ordered_json sung = {
      {"artist", "Beta Band"}, {"title", "Sung"}, {"value", "Plain one\nPlain two"}};
  const ordered_json only = {
      {"artist", "Gamma & Co"}, {"title", "Only"}, {"value", "first\nsecond"}};
  const ordered_json none = ordered_json::object();
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      // The unsynced set comes first; letter case does not matter.
      {"artist=beta%20BAND&title=sUNG", sung},
      {"title=Sung", sung},
      // Timed lyrics only: their lines as text. The artist as tagged counts.
      {"artist=gamma%20%26%20co&title=only", only},
      {"artist=Gamma&title=Only", none},
      {"artist=Alpha&title=Sung", none},
      {"artist=Beta%20Band&title=Sun", none},
      // A match without lyrics is no match.
      {"artist=Beta%20Band&title=Start", none},
      {"artist=Beta%20Band", none},
      {"", none},
  };
  for (const auto &[query, expected] : cases)
    expectAnswer("getLyrics", query, "lyrics", expected);
}

} // namespace
} // namespace tamberlo::subsonic::testing
