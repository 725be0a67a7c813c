#include "common/json.h"
#include "common/text.h"

#include <charconv>
#include <cmath>

namespace tamberlo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string &out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

} // namespace

void appendString(std::string &out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20)
          appendUnicodeEscape(out, c);
        else
          out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    std::size_t len = text::decodeUtf8(text, i, code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029)
      appendUnicodeEscape(out, code);
    else
      out.append(text.substr(i, len));
    i += len;
  }
  out += '"';
}

void appendDouble(std::string &out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  double magnitude = std::fabs(value);
  auto format = (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21))
                    ? std::chars_format::scientific
                    : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  out.append(buf, end);
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back())
      out_ += ',';
    first_.back() = false;
  }
}

Writer &Writer::beginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer &Writer::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer &Writer::beginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer &Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer &Writer::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer &Writer::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  return *this;
}
Writer &Writer::integer(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer &Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer &Writer::number(double v) {
  beforeValue();
  appendDouble(out_, v);
  return *this;
}
Writer &Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer &Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}
Writer &Writer::raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
  return *this;
}

std::string Writer::finish() && {
  out_ += '\n';
  return std::move(out_);
}

} // namespace tamberlo::json
