// GET /api/tracks/{id}/lyrics over a sidecar file written here and lyrics
// tags in the catalogue.
#include "testing.h"

#include "support/tempdir.h"

namespace tamberlo::api::testing {
namespace {

TEST_F(ApiTest, TrackLyricsFromTheFirstSource) {
  testsupport::TempDir dir;
  const auto by = artist("Singer");
  const auto on = album("Songs", by);
  const auto timed = track("Timed", on, by, 1, 1, 1000);
  const auto plain = track("Plain", on, by, 2, 1, 1000);
  const auto none = track("None", on, by, 3, 1, 1000);
  dir.write("timed.lrc", "[offset:100]\n[00:02.00]second\n[00:01.50]first\n");
  // The sidecar comes before the tag; the track file itself need not exist.
  exec("UPDATE tracks SET file_path = '" + (dir / "timed.flac") +
       "', lyrics = 'tagged' WHERE id = '" + uuidToString(timed.ID) + "'");
  exec("UPDATE tracks SET lyrics = E'one\\r\\ntwo\\n' WHERE id = '" + uuidToString(plain.ID) + "'");

  const std::string base = "/api/tracks/";
  const std::vector<std::tuple<std::string, int, nlohmann::json>> cases = {
      // The sidecar's [offset:100] shows each line 100 ms sooner.
      {uuidToString(timed.ID),
       200,
       {{"synced", true},
        {"lines",
         {{{"start_ms", 1400}, {"text", "first"}}, {{"start_ms", 1900}, {"text", "second"}}}}}},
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
    EXPECT_EQ(parse(res), body);
  }
}

// Every start is when the line shows: the LRC offset applied (a positive one
// sooner, a negative one later), never before the track's start.
TEST_F(ApiTest, TrackLyricsApplyTheLrcOffset) {
  testsupport::TempDir dir;
  const auto by = artist("Singer");
  const auto on = album("Offsets", by);
  struct Case {
    std::string offsetTag;
    std::vector<std::int64_t> starts;
  };
  const std::vector<Case> cases = {
      {"", {0, 300, 1000, 61250}},
      {"[offset:+500]", {0, 0, 500, 60750}},
      {"[offset:-250]", {250, 550, 1250, 61500}},
      {"[offset:0]", {0, 300, 1000, 61250}},
  };
  int number = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offsetTag);
    const auto timed = track("Timed " + std::to_string(number), on, by, number, 1, 90000);
    const std::string name = "timed" + std::to_string(number++);
    dir.write(name + ".lrc",
              "[ar:Singer]\n" + c.offsetTag +
                  "\n[00:00.00]zero\n[00:00.30]one\n[00:01.00]two\n[01:01.25]three\n");
    exec("UPDATE tracks SET file_path = '" + (dir / (name + ".mp3")) + "' WHERE id = '" +
         uuidToString(timed.ID) + "'");
    auto res = get("/api/tracks/" + uuidToString(timed.ID) + "/lyrics");
    ASSERT_EQ(res.status, 200);
    const auto body = parse(res);
    EXPECT_EQ(body["synced"], true);
    std::vector<std::int64_t> starts;
    for (const auto &line : body["lines"])
      starts.push_back(line["start_ms"].get<std::int64_t>());
    EXPECT_EQ(starts, c.starts);
    EXPECT_FALSE(body.contains("offset_ms"));
  }
}

} // namespace
} // namespace tamberlo::api::testing
