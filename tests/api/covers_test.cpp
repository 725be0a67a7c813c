// GET /api/albums/{id}/cover, /api/tracks/{id}/cover and
// /api/artists/{id}/image over sidecar files written here.
#include "testing.h"

#include "support/tempdir.h"

namespace tamberlo::api::testing {
namespace {

// One album has an image beside its tracks and the other has none. The first is asked for by album
// and by track, then again with its validator; the second feeds the failures.
TEST_F(ApiTest, CoversAndTheirValidators) {
  testsupport::TempDir dir;
  const auto by = artist("Painter");
  const auto shown = album("Shown", by);
  const auto bare = album("Bare", by);
  const auto withCover = track("Framed", shown, by, 1, 1, 1000);
  const auto without = track("Blank", bare, by, 1, 1, 1000);
  // Starts with the PNG signature, and the rest is no image at all, so an answer that decoded it
  // would fail. The text must contain no zero byte, which would end the string early.
  const std::string cover = "\x89PNG\r\n\x1a\n not decoded when sent as it is";
  dir.write("shown/cover.png", cover);
  // Only the path is stored; no audio file is written. The image is found through the directory
  // that the path names.
  exec("UPDATE tracks SET file_path = '" + (dir / "shown/01.flac") + "' WHERE id = '" +
       uuidToString(withCover.ID) + "'");
  exec("UPDATE tracks SET file_path = '" + (dir / "bare/01.flac") + "' WHERE id = '" +
       uuidToString(without.ID) + "'");

  for (const auto &path : {"/api/albums/" + uuidToString(shown.ID) + "/cover",
                           "/api/tracks/" + uuidToString(withCover.ID) + "/cover"}) {
    SCOPED_TRACE(path);
    auto res = get(path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(cover.size()));
    // Copied into a string of its own, with a missing header turned into an empty one for the
    // check below to catch.
    const std::string etag(res.headers.get("ETag").value_or(""));
    ASSERT_FALSE(etag.empty());
    // Goes through serve to add If-None-Match, so the token has to be given by hand.
    auto again =
        serve("GET", path, {{"Authorization", "Bearer " + token_}, {"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.headers.get("ETag"), etag);
  }

  const std::string missing = "00000000-0000-4000-8000-000000000000";
  // A track's identifier on the album route and an unknown album both answer "no image", like an
  // album without one. Only a malformed identifier gives 400. The nested pairs become JSON
  // objects, because each inner list is a string key with its value.
  const std::vector<std::tuple<std::string, int, nlohmann::json>> failures = {
      {"/api/albums/" + uuidToString(bare.ID) + "/cover",
       404,
       {{"error", {{"code", "not_found"}, {"message", "no image"}}}}},
      {"/api/tracks/" + uuidToString(without.ID) + "/cover",
       404,
       {{"error", {{"code", "not_found"}, {"message", "no image"}}}}},
      {"/api/albums/" + uuidToString(withCover.ID) + "/cover",
       404,
       {{"error", {{"code", "not_found"}, {"message", "no image"}}}}},
      {"/api/albums/" + missing + "/cover",
       404,
       {{"error", {{"code", "not_found"}, {"message", "no image"}}}}},
      {"/api/artists/" + uuidToString(by.ID) + "/image",
       404,
       {{"error", {{"code", "not_found"}, {"message", "no image"}}}}},
      {"/api/albums/nope/cover",
       400,
       {{"error", {{"code", "bad_request"}, {"message", "invalid id"}}}}},
  };
  for (const auto &[path, status, body] : failures) {
    SCOPED_TRACE(path);
    auto res = get(path);
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(parse(res), body);
  }
}

} // namespace
} // namespace tamberlo::api::testing
