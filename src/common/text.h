// Text rules shared by the readers and writers of several packages: UTF-8
// decoding and what counts as white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlo::text {

// Length of the valid UTF-8 sequence at text[i] (1 for ASCII), its code
// point in code; 0
// when the bytes there are not valid UTF-8 (a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF, or cut off).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t &code);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void appendUtf8(std::string &out, char32_t code);

// text with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

// text without leading and trailing white space as Go's strings.TrimSpace
// sees it: ASCII space, tab, line feed, vertical tab, form feed, carriage
// return, and the Unicode white space characters.
std::string_view trimSpace(std::string_view text);

// True when text can be stored and matched as it is: valid UTF-8 without NUL
// bytes (libpq would cut it at a NUL, the server refuses invalid UTF-8).
bool storable(std::string_view text);

} // namespace tamberlo::text
