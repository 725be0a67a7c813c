// The readers of the per-user state routes: integer and text-list fields of
// a JSON body, RFC 3339 times and the client's name.
#include "api/handlers.h"

#include <gtest/gtest.h>

namespace tamberlo::api {
namespace {

// Each case is decoded against both fields, so a body that lacks a key, or holds null for it, must
// leave that optional empty while the decode still succeeds. The accepted rows also fix that key
// matching ignores case ("N", "IDS"), that an empty array gives an empty list and not nullopt, and
// that a null inside a list becomes "".
TEST(StateBody, IntegerAndListFields) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::int64_t> number;
    std::optional<std::vector<std::string>> list;
  };
  using List = std::vector<std::string>;
  // The integer rows sit on the edges of 64 bits: 9223372036854775807 is read and one more is
  // refused. Refused too are 1.0 and 1e3, though both are whole numbers, and 01, which JSON does
  // not allow.
  const std::vector<Case> cases = {
      {R"({"n":42,"ids":["a","b"]})", true, 42, List{"a", "b"}},
      {R"({"N":-7,"IDS":[]})", true, -7, List{}},
      {R"({"n":-0})", true, 0, std::nullopt},
      {R"({"n":9223372036854775807})", true, INT64_MAX, std::nullopt},
      {R"({"n":-9223372036854775808})", true, INT64_MIN, std::nullopt},
      {R"({"n":null,"ids":null})", true, std::nullopt, std::nullopt},
      {R"({"ids":[ "x" , null ,"\u00e9"]})", true, std::nullopt, List{"x", "", "\xC3\xA9"}},
      {R"({"n":9223372036854775808})", false, std::nullopt, std::nullopt},
      {R"({"n":1.0})", false, std::nullopt, std::nullopt},
      {R"({"n":1e3})", false, std::nullopt, std::nullopt},
      {R"({"n":01})", false, std::nullopt, std::nullopt},
      {R"({"n":"1"})", false, std::nullopt, std::nullopt},
      {R"({"n":-})", false, std::nullopt, std::nullopt},
      {R"({"ids":"a"})", false, std::nullopt, std::nullopt},
      {R"({"ids":[1]})", false, std::nullopt, std::nullopt},
      {R"({"ids":[["a"]]})", false, std::nullopt, std::nullopt},
      {R"({"ids":["a",]})", false, std::nullopt, std::nullopt},
      {R"({"ids":["a")", false, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    // Declared inside the loop, so a value decoded from one body cannot pass for the result of the
    // next.
    std::optional<std::int64_t> number;
    std::optional<std::vector<std::string>> list;
    const json::Field fields[] = {{"n", &number}, {"ids", &list}};
    EXPECT_EQ(json::decodeObject(c.body, fields), c.ok);
    // After a refused body the two optionals are not compared, so the test leaves open what a
    // failed decode writes to them.
    if (!c.ok)
      continue;
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(list, c.list);
  }
}

TEST(StateBody, RFC3339) {
  auto at = [](const char *text) { return parseRFC3339(text); };
  // The accepted spellings below name this same instant: 14:30 at +02:30 and 11:00 at -01:00 are
  // both 12:00 UTC.
  const auto noon =
      Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + std::chrono::hours(12);
  EXPECT_EQ(at("2024-05-01T12:00:00Z"), noon);
  EXPECT_EQ(at("2024-05-01t12:00:00z"), noon);
  EXPECT_EQ(at("2024-05-01T14:30:00+02:30"), noon);
  EXPECT_EQ(at("2024-05-01T11:00:00-01:00"), noon);
  // The seventh fraction digit is cut off, not rounded: .1234567 gives 123456 microseconds where
  // rounding would give 123457.
  EXPECT_EQ(at("2024-05-01T12:00:00.1234567Z"), noon + std::chrono::microseconds(123456));
  EXPECT_EQ(at("2024-02-29T00:00:00Z"),
            Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)));
  for (const char *bad :
       {"", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-05-01T12:00Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T12:60:00Z", "2024-05-01T12:00:60Z", "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00Zx",
        "+2024-05-01T12:00:00Z", "2024-5-01T12:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(at(bad), std::nullopt);
  }
}

TEST(StateBody, ClientName) {
  struct Case {
    std::optional<std::string> agent;
    std::string want;
  };
  const std::string a200(200, 'a');
  // The limit is 200 bytes, not characters. With 199 letters the two-byte character would end at
  // byte 201 and is dropped whole; with 198 it ends at byte 200 and stays. An invalid UTF-8 byte
  // or a NUL ends the name there.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"  Player/2 ", "Player/2"},
      {a200 + "b", a200},
      {std::string(199, 'a') + "\xC3\xA9", std::string(199, 'a')}, // no half character
      {std::string(198, 'a') + "\xC3\xA9", std::string(198, 'a') + "\xC3\xA9"},
      {"ok\xFFrest", "ok"},
      {std::string("ok\0rest", 7), "ok"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    http::Request req;
    if (c.agent)
      req.headers.add("User-Agent", *c.agent);
    EXPECT_EQ(clientName(req), c.want);
  }
}

} // namespace
} // namespace tamberlo::api
