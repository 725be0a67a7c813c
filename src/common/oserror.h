// Operating-system failures worded the way operators know them from other
// tools: "open /etc/x.yaml: permission denied".
#pragma once

#include "common/error.h"

#include <cctype>
#include <string>
#include <string_view>
#include <system_error>

namespace tamberlo {

// The C library's text for errno, starting with a lower-case letter.
inline std::string errnoMessage(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "<op> <path>: <reason>", the path unquoted.
inline std::string pathError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += errnoMessage(err);
  return out;
}

// The same as an error value.
inline Error osError(std::string_view op, std::string_view path, int err) {
  return Error(pathError(op, path, err));
}

} // namespace tamberlo
