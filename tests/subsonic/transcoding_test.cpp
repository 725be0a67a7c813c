// getTranscodeDecision and getTranscodeStream against a real PostgreSQL and
// a FLAC file made with ffmpeg; the handlers are called directly with built
// requests.
#include "library/audio_fixture.h"
#include "media/transcode_decision.h"
#include "store/store.h"
#include "subsonic/authentication.h"
#include "subsonic/handlers.h"
#include "support/read_all.h"
#include "support/seed.h"
#include "support/testdb.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tamberlo::subsonic {
namespace {

using library::testing::sh;
using testing::validJSON;

struct Failure {
  int code = -1;
  std::string message;
  bool operator==(const Failure &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Failure &f) {
  return os << f.code << " " << f.message;
}

Failure failureOf(const http::Response &res) {
  if (res.stream || res.file)
    return {};
  auto doc = validJSON(res.body)["subsonic-response"];
  if (doc["status"] != "failed" || !doc.contains("error"))
    return {};
  return {doc["error"]["code"].get<int>(), doc["error"]["message"].get<std::string>()};
}

// A client that plays MP3 files and takes MP3 transcodes.
constexpr std::string_view kMp3Client =
    R"({"name":"Phone","platform":"Android","maxTranscodingAudioBitrate":128000,
        "directPlayProfiles":[{"containers":["mp3"],"audioCodecs":["mp3"],"protocols":["http"]}],
        "transcodingProfiles":[{"container":"mp3","audioCodec":"mp3","protocol":"http"}]})";
// A client that plays FLAC files as well.
constexpr std::string_view kFlacClient =
    R"({"directPlayProfiles":[{"containers":["mp3"]},{"containers":["flac"],"maxAudioChannels":2}],
        "transcodingProfiles":[{"container":"mp3"}]})";

class TranscodingTest : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    handlers_ = newHandlers(poolPtr(), nullptr);
    handlers_.roots =
        std::make_shared<library::Roots>(std::vector<std::string>{dir_.path().string()});
    const auto artist = testdb::seedArtist(pool(), {"The Band", "Band, The", std::nullopt});
    const auto album = testdb::seedAlbum(
        pool(), {"Record", "Record", artist.ID, std::nullopt, std::nullopt, std::nullopt});
    const std::string flac = dir_.path() / "tone.flac";
    sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4 -ac 2 '" + flac + "'");
    store::TrackFields p;
    p.Title = "Tone";
    p.AlbumID = album.ID;
    p.ArtistID = artist.ID;
    p.DurationMs = 4000;
    p.Bitrate = 900;
    p.SampleRate = 44100;
    p.BitDepth = 16;
    p.Channels = 2;
    p.FilePath = flac;
    p.FileFormat = "flac";
    tone_ = testdb::seedTrack(pool(), p);
  }

  // A request of a listener who may stream unless told otherwise.
  static http::Request request(std::string rawQuery, std::string body = {}, bool canStream = true) {
    auto req = testing::requestWith(std::move(rawQuery));
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = std::move(body);
    store::User user;
    user.ID = *Uuid::parse("0123456789abcdef0123456789abcdef");
    user.Username = "alice";
    user.CanStream = canStream;
    setUser(req, user);
    return req;
  }
  std::string song() const { return "mediaType=song&mediaId=" + tone_.ID.toString(); }

  nlohmann::json decision(std::string_view client) const {
    auto req = request(song(), std::string(client));
    auto res = handlers_.getTranscodeDecision(req);
    auto doc = validJSON(res.body)["subsonic-response"];
    EXPECT_EQ(doc["status"], "ok") << res.body;
    return nlohmann::json::parse(doc["transcodeDecision"].dump());
  }

  // What ffprobe makes of a streamed answer: its format name and length.
  std::pair<std::string, double> probe(const http::Response &res) const {
    EXPECT_TRUE(res.stream);
    if (!res.stream)
      return {};
    const std::string out = dir_.path() / "out";
    std::ofstream(out, std::ios::binary)
        << testsupport::readToEnd(*res.stream->producer, res.stream->first);
    const auto format =
        validJSON(sh("ffprobe -v error -show_format -of json '" + out + "'"))["format"];
    return {format["format_name"], std::stod(format["duration"].get<std::string>())};
  }

  library::testing::TempDir dir_;
  Handlers handlers_;
  store::Track tone_;
};

TEST_F(TranscodingTest, AClientOfMp3GetsAnMp3Transcode) {
  const auto d = decision(kMp3Client);
  const auto want = nlohmann::json::parse(R"({
    "canDirectPlay": false, "canTranscode": true, "transcodeParams": "mp3-128",
    "transcodeReason": ["ContainerNotSupported"],
    "sourceStream": {"protocol": "http", "container": "flac", "codec": "flac",
                     "audioChannels": 2, "audioBitrate": 900000, "audioSamplerate": 44100,
                     "audioBitdepth": 16},
    "transcodeStream": {"protocol": "http", "container": "mp3", "codec": "mp3",
                        "audioChannels": 2, "audioBitrate": 128000, "audioSamplerate": 44100}})");
  EXPECT_EQ(d, want);

  // The value goes into a URL as it is.
  const std::string params = d["transcodeParams"];
  for (const auto &[offset, seconds] :
       std::vector<std::pair<std::string, double>>{{"", 4}, {"&offset=1.5", 2.5}}) {
    SCOPED_TRACE(offset);
    auto req = request(song() + "&transcodeParams=" + params + offset);
    auto res = handlers_.getTranscodeStream(req);
    EXPECT_EQ(res.headers.get("Content-Type"), "audio/mpeg");
    const auto [format, duration] = probe(res);
    EXPECT_EQ(format, "mp3");
    EXPECT_NEAR(duration, seconds, 0.2);
  }
}

TEST_F(TranscodingTest, AClientOfFlacPlaysTheFile) {
  const auto d = decision(kFlacClient);
  EXPECT_EQ(d["canDirectPlay"], true);
  EXPECT_EQ(d["canTranscode"], false);
  EXPECT_EQ(d["transcodeReason"], nlohmann::json::array());
  EXPECT_FALSE(d.contains("transcodeStream"));

  auto req = request(song() + "&transcodeParams=" + d["transcodeParams"].get<std::string>());
  auto res = handlers_.getTranscodeStream(req);
  EXPECT_TRUE(res.file);
  EXPECT_EQ(res.headers.get("Content-Type"), "audio/flac");
  EXPECT_EQ(res.headers.get("Content-Length"),
            std::to_string(std::filesystem::file_size(tone_.FilePath)));
}

TEST_F(TranscodingTest, RefusesWhatCannotBeAnswered) {
  const std::string song = this->song();
  const std::string mp3 = "&transcodeParams=mp3-128";
  struct Case {
    std::string name;
    bool decision; // getTranscodeDecision, else getTranscodeStream
    std::string query;
    std::string body;
    Failure want;
    bool canStream = true;
  };
  const std::vector<Case> cases = {
      {"decision without the stream permission",
       true,
       song,
       std::string(kMp3Client),
       {50, std::string(kMsgNotAuthorized)},
       false},
      {"stream without the stream permission",
       false,
       song + mp3,
       "",
       {50, std::string(kMsgNotAuthorized)},
       false},
      {"no mediaId",
       true,
       "mediaType=song",
       std::string(kMp3Client),
       {10, "Missing required parameter: mediaId"}},
      {"no mediaType",
       false,
       "mediaId=" + tone_.ID.toString() + mp3,
       "",
       {10, "Missing required parameter: mediaType"}},
      {"a podcast",
       true,
       "mediaType=podcast&mediaId=" + tone_.ID.toString(),
       std::string(kMp3Client),
       {0, "Unsupported media type"}},
      {"a mediaId of nothing",
       false,
       "mediaType=song&mediaId=x" + mp3,
       "",
       {70, std::string(kMsgTrackNotFound)}},
      {"a mediaId of no song",
       true,
       "mediaType=song&mediaId=00000000-0000-4000-8000-000000000000",
       std::string(kMp3Client),
       {70, std::string(kMsgTrackNotFound)}},
      {"no body", true, song, "", {10, "Missing required request body: ClientInfo"}},
      {"a body that is not JSON",
       true,
       song,
       "name=Phone",
       {0, "Invalid client information: not a JSON object"}},
      {"a field of the wrong type",
       true,
       song,
       R"({"transcodingProfiles":"mp3"})",
       {0, "Invalid client information: transcodingProfiles is not an array"}},
      {"a body too large",
       true,
       song,
       R"({"name":")" + std::string(media::kMaxClientInfoBytes, 'x') + R"("})",
       {0, "Client information too large"}},
      {"no transcodeParams", false, song, "", {10, "Missing required parameter: transcodeParams"}},
      {"garbled transcodeParams",
       false,
       song + "&transcodeParams=mp3-128%20-f%20x",
       "",
       {0, "Invalid transcodeParams"}},
      {"forged transcodeParams",
       false,
       song + "&transcodeParams=flac-9000",
       "",
       {0, "Invalid transcodeParams"}},
      {"an offset past the end", false, song + mp3 + "&offset=4", "", {0, "Offset past the end"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(c.query, c.body, c.canStream);
    auto res = c.decision ? handlers_.getTranscodeDecision(req) : handlers_.getTranscodeStream(req);
    EXPECT_EQ(failureOf(res), c.want);
  }
}

} // namespace
} // namespace tamberlo::subsonic
