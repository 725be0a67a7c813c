// The one JSON writer of the system: compact output, keys in the order they
// are written, and the escapes browsers need to embed the text safely
// ("<", ">", "&", U+2028, U+2029). Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::json {

void appendString(std::string &out, std::string_view text);
void appendDouble(std::string &out, double value);

class Writer {
public:
  Writer &beginObject();
  Writer &endObject();
  Writer &beginArray();
  Writer &endArray();
  Writer &key(std::string_view name);
  Writer &string(std::string_view text);
  Writer &integer(std::int64_t v);
  Writer &unsignedInteger(std::uint64_t v);
  Writer &number(double v);
  Writer &boolean(bool v);
  Writer &null();
  // Inserts already-encoded JSON as one value.
  Writer &raw(std::string_view encoded);

  // Convenience for "key": value pairs.
  Writer &field(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer &field(std::string_view name, const char *text) { return key(name).string(text); }
  Writer &field(std::string_view name, std::int64_t v) { return key(name).integer(v); }
  Writer &field(std::string_view name, int v) { return key(name).integer(v); }
  Writer &field(std::string_view name, bool v) { return key(name).boolean(v); }

  const std::string &str() const { return out_; }
  // The finished document followed by a line feed.
  std::string finish() &&;

private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_; // one entry per open container
  bool afterKey_ = false;
};

} // namespace tamberlo::json
