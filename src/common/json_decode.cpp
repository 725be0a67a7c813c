// Existing clients send bodies that Go's encoding/json Decoder accepts, so
// this decodes exactly as it does (first value only, case-folded keys, U+FFFD
// for broken text, lone surrogates and numbers of any size in ignored values,
// a depth limit of 10000); a general JSON library is stricter in some of
// these places and looser in others. It never recurses: nesting is tracked
// on an explicit stack.
#include "common/json_decode.h"
#include "common/hex.h"
#include "common/text.h"

#include <vector>

namespace tamberlo::json {
namespace {

constexpr std::size_t kMaxNestingDepth = 10000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The key folded for case-insensitive matching: ASCII letters in upper case,
// and the four non-ASCII letters whose case mappings lead to ASCII (long s,
// Kelvin sign, dotted and dotless i) replaced by that letter. Every other
// character stays as it is and so never matches an ASCII field name.
std::string foldName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    char32_t cp = 0;
    std::size_t len = text::decodeUtf8(key, i, cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (cp >= 'a' && cp <= 'z')
      out += static_cast<char>(cp - 'a' + 'A');
    else if (cp == 0x17F)
      out += 'S';
    else if (cp == 0x212A)
      out += 'K';
    else if (cp == 0x130 || cp == 0x131)
      out += 'I';
    else
      out.append(key.substr(i, len));
    i += len;
  }
  return out;
}

class Decoder {
public:
  Decoder(std::string_view in, std::span<const Field> fields) : in_(in), fields_(fields) {}

  bool decode() {
    skipSpace();
    if (eof())
      return false;
    // Only an object or null can fill the record; any other value fails,
    // well-formed or not, so it need not be read.
    if (peek() == 'n')
      return literal("null");
    if (peek() != '{')
      return false;
    ++pos_;
    skipSpace();
    if (!eof() && peek() == '}')
      return true; // whatever follows the value is not read
    for (;;) {
      std::string key;
      if (eof() || peek() != '"' || !string(&key))
        return false;
      skipSpace();
      if (eof() || peek() != ':')
        return false;
      ++pos_;
      skipSpace();
      if (eof())
        return false;
      if (const Field *field = fieldFor(key)) {
        if (!fieldValue(*field))
          return false;
      } else if (!skipValue(1)) {
        return false;
      }
      skipSpace();
      if (eof())
        return false;
      if (peek() == '}')
        return true;
      if (peek() != ',')
        return false;
      ++pos_;
      skipSpace();
    }
  }

private:
  bool eof() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  void skipSpace() {
    while (!eof() && isSpace(peek()))
      ++pos_;
  }

  // An exact match wins; otherwise the first field equal under case folding,
  // as Go matches struct fields.
  const Field *fieldFor(const std::string &key) const {
    for (const Field &f : fields_)
      if (f.name == key)
        return &f;
    const std::string folded = foldName(key);
    for (const Field &f : fields_)
      if (foldName(f.name) == folded)
        return &f;
    return nullptr;
  }

  // null leaves the target as it is; any other value must be of the
  // field's type.
  bool fieldValue(const Field &field) {
    if (peek() == 'n')
      return literal("null");
    if (auto *text = std::get_if<std::optional<std::string> *>(&field.target)) {
      if (peek() != '"')
        return false; // a number, boolean, list or object for a text field
      std::string value;
      if (!string(&value))
        return false;
      **text = std::move(value);
      return true;
    }
    if (auto *integer = std::get_if<std::optional<std::int64_t> *>(&field.target))
      return integerValue(**integer);
    if (auto *list = std::get_if<std::optional<std::vector<std::string>> *>(&field.target))
      return textList(**list);
    auto *flag = std::get<std::optional<bool> *>(field.target);
    if (literal("true"))
      *flag = true;
    else if (literal("false"))
      *flag = false;
    else
      return false;
    return true;
  }

  // A number as Go's int64 reads it: an exponent, a fraction or a value
  // out of range fails.
  bool integerValue(std::optional<std::int64_t> &out) {
    const std::size_t start = pos_;
    if (peek() != '-' && !isDigit(peek()))
      return false;
    if (!number())
      return false;
    std::string_view digits = in_.substr(start, pos_ - start);
    const bool negative = digits.front() == '-';
    if (negative)
      digits.remove_prefix(1);
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (char c : digits) {
      if (!isDigit(c))
        return false; // a fraction or an exponent
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (kMaxMagnitude - digit) / 10)
        return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == kMaxMagnitude)
      return false;
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  // An array of strings; its elements replace what the list held.
  bool textList(std::optional<std::vector<std::string>> &out) {
    if (peek() != '[')
      return false;
    ++pos_;
    std::vector<std::string> items;
    skipSpace();
    if (!eof() && peek() == ']') {
      ++pos_;
      out = std::move(items);
      return true;
    }
    for (;;) {
      skipSpace();
      if (eof())
        return false;
      std::string item;
      if (peek() == 'n') {
        if (!literal("null"))
          return false;
      } else if (peek() != '"' || !string(&item)) {
        return false;
      }
      items.push_back(std::move(item));
      skipSpace();
      if (eof())
        return false;
      if (peek() == ']') {
        ++pos_;
        out = std::move(items);
        return true;
      }
      if (peek() != ',')
        return false;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  // Four hexadecimal digits at in_[at], or -1.
  int hex4(std::size_t at) const {
    if (at + 4 > in_.size())
      return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = hex::digitValue(in_[at + k]);
      if (d < 0)
        return -1;
      v = v << 4 | d;
    }
    return v;
  }

  // A string starting at the opening quote; its decoded text goes to *out
  // when out is set.
  bool string(std::string *out) {
    ++pos_;
    auto put = [out](std::string_view s) {
      if (out)
        out->append(s);
    };
    while (!eof()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c == '\\') {
        if (pos_ + 1 >= in_.size())
          return false;
        char single = 0;
        switch (in_[pos_ + 1]) {
        case '"':
          single = '"';
          break;
        case '\\':
          single = '\\';
          break;
        case '/':
          single = '/';
          break;
        case 'b':
          single = '\b';
          break;
        case 'f':
          single = '\f';
          break;
        case 'n':
          single = '\n';
          break;
        case 'r':
          single = '\r';
          break;
        case 't':
          single = '\t';
          break;
        case 'u':
          break;
        default:
          return false;
        }
        if (single != 0) {
          put(std::string_view(&single, 1));
          pos_ += 2;
          continue;
        }
        int unit = hex4(pos_ + 2);
        if (unit < 0)
          return false;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          // A pair needs a high then a low half written as two escapes;
          // anything else becomes U+FFFD and the next escape stands alone.
          int low = -1;
          if (pos_ + 7 < in_.size() && in_[pos_ + 6] == '\\' && in_[pos_ + 7] == 'u')
            low = hex4(pos_ + 8);
          if (unit < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
            std::string s;
            text::appendUtf8(s, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(low) - 0xDC00));
            put(s);
            pos_ += 12;
            continue;
          }
          cp = 0xFFFD;
        }
        std::string s;
        text::appendUtf8(s, cp);
        put(s);
        pos_ += 6;
        continue;
      }
      char32_t cp = 0;
      std::size_t len = text::decodeUtf8(in_, pos_, cp);
      if (len == 0) {
        put(kReplacement);
        ++pos_;
      } else {
        put(in_.substr(pos_, len));
        pos_ += len;
      }
    }
    return false;
  }

  bool number() {
    if (peek() == '-')
      ++pos_;
    if (eof())
      return false;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && isDigit(peek()))
        ++pos_;
    } else {
      return false;
    }
    auto digits = [this] {
      if (eof() || !isDigit(peek()))
        return false;
      while (!eof() && isDigit(peek()))
        ++pos_;
      return true;
    };
    if (!eof() && peek() == '.') {
      ++pos_;
      if (!digits())
        return false;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-'))
        ++pos_;
      if (!digits())
        return false;
    }
    return true;
  }

  // After '{' or ',' inside an object: a key, then ':'.
  bool memberKey() {
    skipSpace();
    if (eof() || peek() != '"' || !string(nullptr))
      return false;
    skipSpace();
    if (eof() || peek() != ':')
      return false;
    ++pos_;
    return true;
  }

  // Reads one well-formed value of any kind, enclosed by `depth` containers.
  bool skipValue(std::size_t depth) {
    std::vector<char> open; // '{' or '[' per container entered here
    for (;;) {
      // A value is expected.
      skipSpace();
      if (eof())
        return false;
      const char c = peek();
      bool closed = false;
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > kMaxNestingDepth)
          return false;
        open.push_back(c);
        ++pos_;
        skipSpace();
        if (!eof() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          closed = true;
        } else if (c == '{' && !memberKey()) {
          return false;
        }
        if (!closed)
          continue;
      } else if (c == '"') {
        if (!string(nullptr))
          return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number())
          return false;
      } else if (c == 't') {
        if (!literal("true"))
          return false;
      } else if (c == 'f') {
        if (!literal("false"))
          return false;
      } else if (c == 'n') {
        if (!literal("null"))
          return false;
      } else {
        return false;
      }
      // A value ended: close containers or move to the next element.
      for (;;) {
        if (open.empty())
          return true;
        skipSpace();
        if (eof())
          return false;
        const char next = peek();
        if (next == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (next != ',')
          return false;
        ++pos_;
        if (open.back() == '{' && !memberKey())
          return false;
        break;
      }
    }
  }

  std::string_view in_;
  std::span<const Field> fields_;
  std::size_t pos_ = 0;
};

} // namespace

bool decodeObject(std::string_view body, std::span<const Field> fields) {
  return Decoder(body, fields).decode();
}

} // namespace tamberlo::json
