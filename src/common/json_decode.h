// Reads the fields of a request body's top-level JSON object the way Go's
// encoding/json Decoder fills a struct, which is what existing clients were
// written against: the first value only, keys matched exactly or else by
// case folding, unknown keys skipped (at any depth, without recursion), null
// leaving a field as it was, and broken text decoded to U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlo::json {

// An integer field takes what Go's int64 takes: a number without fraction
// or exponent in range. A list of texts takes an array of strings (a null
// element becomes "", as in Go).
struct Field {
  std::string_view name;
  std::variant<std::optional<std::string> *, std::optional<bool> *, std::optional<std::int64_t> *,
               std::optional<std::vector<std::string>> *>
      target;
};

// False when the body is not JSON, not an object or null, or gives a field
// a value of another type; the targets may then be partly filled.
bool decodeObject(std::string_view body, std::span<const Field> fields);

} // namespace tamberlo::json
