// GET /api/tracks/{id}/lyrics over a sidecar file written here and lyrics
// tags in the catalogue.
#include "testing.h"

#include "support/tempdir.h"

namespace tamberlo::api::testing {
namespace {

TEST_F(ApiTest, TrackLyricsFromTheFirstSource) {
  // Holds the sidecar for the length of the test; the path stored for the timed track points into
  // it.
  testsupport::TempDir dir;
  const auto by = artist("Singer");
  const auto on = album("Songs", by);
  const auto timed = track("Timed", on, by, 1, 1, 1000);
  const auto plain = track("Plain", on, by, 2, 1, 1000);
  const auto none = track("None", on, by, 3, 1, 1000);
  // The lines are written out of order and the answer has them at 1500 and 2000, so they are
  // sorted by time and the offset tag of 100 does not shift them.
  dir.write("timed.lrc", "[offset:100]\n[00:02.00]second\n[00:01.50]first\n");
  // The sidecar comes before the tag; the track file itself need not exist.
  exec("UPDATE tracks SET file_path = '" + (dir / "timed.flac") +
       "', lyrics = 'tagged' WHERE id = '" + uuidToString(timed.ID) + "'");
  // The doubled backslashes reach the database as \r\n inside an E'' text, which turns them into
  // real line breaks. The answer has "one" without the carriage return and no empty third line
  // after the last break.
  exec("UPDATE tracks SET lyrics = E'one\\r\\ntwo\\n' WHERE id = '" + uuidToString(plain.ID) + "'");

  const std::string base = "/api/tracks/";
  // Untimed lines carry text only, with no start_ms. The empty list is spelled json::array()
  // because an empty pair of braces would mean null.
  const std::vector<std::tuple<std::string, int, nlohmann::json>> cases = {
      {uuidToString(timed.ID),
       200,
       {{"synced", true},
        {"lines",
         {{{"start_ms", 1500}, {"text", "first"}}, {{"start_ms", 2000}, {"text", "second"}}}}}},
      {uuidToString(plain.ID),
       200,
       {{"synced", false}, {"lines", {{{"text", "one"}}, {{"text", "two"}}}}}},
      {uuidToString(none.ID), 200, {{"synced", false}, {"lines", nlohmann::json::array()}}},
      {"00000000-0000-4000-8000-000000000000",
       404,
       {{"error", {{"code", "not_found"}, {"message", "track not found"}}}}},
      {"nope", 400, {{"error", {{"code", "bad_request"}, {"message", "invalid track id"}}}}},
  };
  for (const auto &[id, status, body] : cases) {
    SCOPED_TRACE(id);
    auto res = get(base + id + "/lyrics");
    EXPECT_EQ(res.status, status);
    // Compares parsed values, so the order of the keys does not matter here.
    EXPECT_EQ(parse(res), body);
  }
}

} // namespace
} // namespace tamberlo::api::testing
