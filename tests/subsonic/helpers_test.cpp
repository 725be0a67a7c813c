#include "subsonic/protocol/params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace tamberlo::subsonic {
namespace {

TEST(Helpers, ParseUUIDAndBack) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0F8FAD5BD9CB469FA16570867728950E", true},
      // The separator positions are not looked at.
      {"0f8fad5b_d9cb_469f_a165_70867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},   // 35
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false}, // 37
      {"0f8fad5bd9cb469fa16570867728950", false},       // 31
      {"0f8fad5bd9cb469fa16570867728950e0", false},     // 33
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"-f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950}", false},
      {"abc", false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    auto id = parseUUID(c.in);
    ASSERT_EQ(id.has_value(), c.ok);
    if (id) {
      EXPECT_EQ(uuidToID(id), canonical);
    }
  }
  EXPECT_EQ(uuidToID(std::nullopt), "");
  EXPECT_EQ(uuidToID(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Helpers, AtoiDefault) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"", -1},
      {"25", 25},
      {" 25 ", 25},
      {"\t\n25\r\n", 25},
      {"\xC2\xA0"
       "25\xE3\x80\x80",
       25}, // Unicode spaces
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"9223372036854775808", -1},
      {"-9223372036854775809", -1},
      {"99999999999999999999999", -1},
      {"12a", -1},
      {"a12", -1},
      {"1.5", -1},
      {"1e3", -1},
      {"0x10", -1},
      {"1 2", -1},
      {"1_000", -1},
      {"+", -1},
      {"-", -1},
      {"+-5", -1},
      {"--5", -1},
      {"++5", -1},
      {"- 5", -1},
      {" ", -1},
      {"\xEF\xBC\x95", -1}, // a full-width digit is not a digit here
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoiDefault(c.in, -1), c.want);
  }
}

TEST(Helpers, ClampInt) {
  struct Case {
    std::int64_t v, lo, hi, want;
  } cases[] = {
      {5, 1, 500, 5}, {0, 1, 500, 1},     {-5, 1, 500, 1}, {1000, 1, 500, 500},
      {1, 1, 500, 1}, {500, 1, 500, 500}, {-1, 0, 500, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(clampInt(c.v, c.lo, c.hi), c.want) << c.v << " in " << c.lo << ".." << c.hi;
}

TEST(Helpers, BoundedIntSaturatesThenClamps) {
  struct Case {
    std::string query;
    std::int64_t want; // fallback 7 within -10..10
  } cases[] = {
      {"", 7},
      {"n=", 7},
      {"n=5", 5},
      {"n=+5+", 5}, // "+" is a space in a query
      {"n=-5", -5},
      {"n=11", 10},
      {"n=-11", -10},
      {"n=9223372036854775808", 10},
      {"n=99999999999999999999999999999999", 10},
      {"n=-9223372036854775809", -10},
      {"n=-99999999999999999999999999999999", -10},
      {"n=1x", 7},
      {"n=1e308", 7},
      {"n=0x10", 7},
      {"n=%2B-5", 7},  // two signs
      {"n=5&n=99", 5}, // the first value counts
  };
  for (const auto &c : cases)
    EXPECT_EQ(boundedInt(http::parseQuery(c.query), "n", 7, -10, 10), c.want) << c.query;
  // The fallback is brought in too.
  EXPECT_EQ(boundedInt(http::parseQuery(""), "n", 50, 0, 20), 20);
}

TEST(Helpers, FirstInvalidText) {
  const std::string_view skip[] = {"p"};
  struct Case {
    std::string query;
    std::optional<std::string_view> want;
  } cases[] = {
      {"", std::nullopt},
      {"a=caf%C3%A9&b=%E2%82%AC", std::nullopt},
      {"a=1&b=caf%E9&c=%FF", "b"},
      {"a=x%00", "a"},
      {"p=%FF&q=%FF", "q"},      // skipped by name
      {"%FF=1&a=%FF", "a"},      // a name that is not text names nothing
      {"a=ok&a=%ED%A0%80", "a"}, // every value counts
      {"a=%C0%AF", "a"},         // overlong
      {"a=%E2%82", "a"},         // cut short
      {"a=%80", "a"},            // lone continuation byte
  };
  for (const auto &c : cases) {
    const auto p = http::parseQuery(c.query);
    EXPECT_EQ(firstInvalidText(p, skip), c.want) << c.query;
  }
}

TEST(Helpers, TimestamptzToRFC3339) {
  using namespace std::chrono;
  auto at = [](year_month_day date, hours h, minutes m, seconds s, microseconds us = {}) {
    return Timestamp{sys_days{date} + h + m + s + us};
  };
  struct Case {
    std::optional<Timestamp> in;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {at(2024y / March / 9, 17h, 5min, 0s), "2024-03-09T17:05:00Z"},
      {at(2024y / March / 9, 17h, 5min, 0s, 999999us), "2024-03-09T17:05:00Z"},
      {at(2000y / February / 29, 23h, 59min, 59s), "2000-02-29T23:59:59Z"},
      {Timestamp{}, "1970-01-01T00:00:00Z"},
      {Timestamp{} - 1us, "1969-12-31T23:59:59Z"},
      {at(9999y / December / 31, 23h, 59min, 59s), "9999-12-31T23:59:59Z"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(timestamptzToRFC3339(c.in), c.want);
}

TEST(Helpers, ContentTypeForFormat) {
  struct Case {
    std::string format, want;
  } cases[] = {
      {"mp3", "audio/mpeg"},
      {"MP3", "audio/mpeg"},
      {"flac", "audio/flac"},
      {"FLAC", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/opus"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/mp4"},
      {"AAC", "audio/mp4"},
      {"wav", "audio/wav"},
      {"", "application/octet-stream"},
      {"wma", "application/octet-stream"},
      {".mp3", "application/octet-stream"},
      {"mp3 ", "application/octet-stream"},
      {"audio/mpeg", "application/octet-stream"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(contentTypeForFormat(c.format), c.want) << c.format;
}

} // namespace
} // namespace tamberlo::subsonic
