// Reads the fields of a request body's top-level JSON object the way Go's
// encoding/json Decoder fills a struct, which is what existing clients were
// written against: the first value only, keys matched exactly or else by
// case folding, unknown keys skipped (at any depth, without recursion), null
// leaving a field as it was, and broken text decoded to U+FFFD.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tamberlo::json {

struct Field {
  std::string_view name;
  std::variant<std::optional<std::string> *, std::optional<bool> *> target;
};

// False when the body is not JSON, not an object or null, or gives a field
// a value of another type; the targets may then be partly filled.
bool decodeObject(std::string_view body, std::span<const Field> fields);

} // namespace tamberlo::json
