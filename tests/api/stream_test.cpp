// GET /api/tracks/{id}/stream: the file with ranges, or an ffmpeg transcode
// when the query asks for one.
#include "testing.h"

#include "support/read_all.h"
#include "support/tempdir.h"

#include <cstdio>
#include <fstream>
#include <memory>

namespace tamberlo::api::testing {
namespace {

// A command's standard output (test set-up).
std::string run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;)
    out.append(buf, n);
  return out;
}

TEST_F(ApiTest, StreamSendsTheFileOrATranscode) {
  testsupport::TempDir dir;
  const std::string flac = dir / "tone.flac";
  ASSERT_EQ(std::system(
                ("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=3 '" + flac + "'").c_str()),
            0);
  const auto by = artist("Tester");
  const auto tone = track("Tone", album("Tones", by), by, 1, 1, 3000);
  exec("UPDATE tracks SET file_path = '" + flac + "', file_format = 'flac', bitrate = 900 " +
       "WHERE id = '" + uuidToString(tone.ID) + "'");
  const std::string path = "/api/tracks/" + uuidToString(tone.ID) + "/stream";

  auto file = get(path);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.file);
  EXPECT_EQ(file.headers.get("Content-Type"), "audio/flac");
  EXPECT_EQ(file.headers.get("Accept-Ranges"), "bytes");
  auto part = serve("GET", path, {{"Authorization", "Bearer " + token_}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);

  auto transcoded = get(path + "?format=opus&max_bitrate=64&offset_sec=1");
  ASSERT_EQ(transcoded.status, 200);
  ASSERT_TRUE(transcoded.stream);
  EXPECT_EQ(transcoded.headers.get("Content-Type"), "audio/ogg");
  const std::string out = dir / "out.ogg";
  std::ofstream(out, std::ios::binary)
      << testsupport::readToEnd(*transcoded.stream->producer, transcoded.stream->first);
  const auto probe = nlohmann::json::parse(
      run("ffprobe -v error -show_format -show_streams -of json '" + out + "'"));
  EXPECT_EQ(probe["streams"][0]["codec_name"], "opus");
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2, 0.2);

  // The file's own format, or one not made here, is the file as it is.
  for (const std::string query :
       {"?format=flac", "?format=FLAC", "?format=wav", "?format=..%2Fx"}) {
    SCOPED_TRACE(query);
    auto own = get(path + query);
    EXPECT_EQ(own.status, 200);
    EXPECT_TRUE(own.file);
    EXPECT_EQ(own.headers.get("Content-Type"), "audio/flac");
  }

  const std::vector<std::tuple<std::string, int, nlohmann::json>> failures = {
      {path + "?offset_sec=3",
       400,
       {{"error", {{"code", "bad_request"}, {"message", "Offset past the end"}}}}},
      {"/api/tracks/00000000-0000-4000-8000-000000000000/stream",
       404,
       {{"error", {{"code", "not_found"}, {"message", "track not found"}}}}},
  };
  for (const auto &[target, status, body] : failures) {
    SCOPED_TRACE(target);
    auto res = get(target);
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(nlohmann::json::parse(res.body), body);
  }

  exec("UPDATE users SET can_stream = false WHERE id = '" + uuidToString(reader_.ID) + "'");
  auto refused = get(path);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["code"], "forbidden");
}

} // namespace
} // namespace tamberlo::api::testing
