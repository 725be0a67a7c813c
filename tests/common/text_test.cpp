#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlo::text {
namespace {

TEST(Text, TrimSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\f a b \u3000\u00a0"), "a b");
  EXPECT_EQ(trimSpace("\u2028"), "");
  EXPECT_EQ(trimSpace("\u0085x\u200a"), "x");
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");
  EXPECT_EQ(trimSpace("\u200b x"), "\u200b x") << "zero-width space is not white space";
}

TEST(Text, DecodeUtf8) {
  struct Case {
    std::string bytes;
    std::size_t length; // 0: not valid UTF-8 at the first byte
    char32_t code;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\u00e9", 2, U'\u00e9'},
      {"\u20ac", 3, U'\u20ac'},
      {"\U0001F600", 4, U'\U0001F600'},
      {"\U0010FFFF", 4, U'\U0010FFFF'},
      {"\xc0\xaf", 0, 0},         // overlong "/"
      {"\xe0\x80\xaf", 0, 0},     // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},     // surrogate U+D800
      {"\xf4\x90\x80\x80", 0, 0}, // beyond U+10FFFF
      {"\x80", 0, 0},             // stray continuation byte
      {"\xe2\x82", 0, 0},         // cut off
      {"\xe2(\xac", 0, 0},        // bad continuation byte
  };
  for (const auto &c : cases) {
    char32_t code = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, 0, code), c.length) << c.bytes;
    if (c.length) {
      EXPECT_EQ(code, c.code) << c.bytes;
    }
  }
}

} // namespace
} // namespace tamberlo::text
