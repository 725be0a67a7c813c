#include "store/decode.h"
#include "common/hex.h"
#include "logging/logging.h"

#include <charconv>
#include <cstdio>

namespace tamberlo::store::detail {

namespace {

using namespace std::chrono;

Status invalid(std::string_view what, std::string_view text) {
  return fail("invalid " + std::string(what) + " " + logging::quote(text));
}

// Reads an unsigned decimal of exactly `digits` characters (or at least
// `digits` when exact is false) from the front of s.
bool takeNumber(std::string_view &s, std::size_t digits, bool exact, int &out) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9')
    ++n;
  if (exact ? n != digits : n < digits)
    return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc())
    return false;
  s.remove_prefix(n);
  return true;
}

bool takeChar(std::string_view &s, char c) {
  if (s.empty() || s.front() != c)
    return false;
  s.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD", leaving the rest of s.
bool takeDate(std::string_view &s, Date &out) {
  int y = 0, m = 0, d = 0;
  if (!takeNumber(s, 4, false, y) || !takeChar(s, '-') || !takeNumber(s, 2, true, m) ||
      !takeChar(s, '-') || !takeNumber(s, 2, true, d))
    return false;
  out = year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)};
  return out.ok();
}

template <typename I> Status decodeInt(std::string_view text, I &out, std::string_view what) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size())
    return invalid(what, text);
  return {};
}

} // namespace

Status decode(std::string_view text, Uuid &out) {
  auto u = Uuid::parse(text);
  if (!u)
    return invalid("uuid", text);
  out = *u;
  return {};
}

Status decode(std::string_view text, std::string &out) {
  out.assign(text);
  return {};
}

Status decode(std::string_view text, std::int32_t &out) {
  return decodeInt(text, out, "int4");
}
Status decode(std::string_view text, std::int64_t &out) {
  return decodeInt(text, out, "int8");
}

Status decode(std::string_view text, double &out) {
  const auto *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc{} || ptr != end)
    return invalid("float8", text);
  return {};
}

Status decode(std::string_view text, bool &out) {
  if (text == "t")
    out = true;
  else if (text == "f")
    out = false;
  else
    return invalid("boolean", text);
  return {};
}

// ISO output of timestamptz: "2024-05-01 12:34:56.789012+00", the offset
// being the session's (UTC here, but any offset is honoured).
Status decode(std::string_view text, Timestamp &out) {
  std::string_view s = text;
  Date date;
  int hh = 0, mm = 0, ss = 0;
  if (!takeDate(s, date) || !(takeChar(s, ' ') || takeChar(s, 'T')) ||
      !takeNumber(s, 2, true, hh) || !takeChar(s, ':') || !takeNumber(s, 2, true, mm) ||
      !takeChar(s, ':') || !takeNumber(s, 2, true, ss))
    return invalid("timestamptz", text);
  std::int64_t micros = 0;
  if (takeChar(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n < 6)
        micros = micros * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0)
      return invalid("timestamptz", text);
    for (std::size_t k = n; k < 6; ++k)
      micros *= 10;
    s.remove_prefix(n);
  }
  int sign = 0;
  if (takeChar(s, '+'))
    sign = 1;
  else if (takeChar(s, '-'))
    sign = -1;
  else
    return invalid("timestamptz", text);
  int oh = 0, om = 0, os = 0;
  if (!takeNumber(s, 2, true, oh))
    return invalid("timestamptz", text);
  if (takeChar(s, ':') && !takeNumber(s, 2, true, om))
    return invalid("timestamptz", text);
  if (takeChar(s, ':') && !takeNumber(s, 2, true, os))
    return invalid("timestamptz", text);
  if (!s.empty()) // " BC", or anything else we do not expect
    return invalid("timestamptz", text);
  const auto local = sys_days(date) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);
  const auto offset = hours(oh) + minutes(om) + seconds(os);
  out = time_point_cast<microseconds>(local - sign * offset);
  return {};
}

Status decode(std::string_view text, Date &out) {
  std::string_view s = text;
  if (!takeDate(s, out) || !s.empty())
    return invalid("date", text);
  return {};
}

Status decode(std::string_view text, DatePrecision &out) {
  if (text == "year")
    out = DatePrecision::Year;
  else if (text == "month")
    out = DatePrecision::Month;
  else if (text == "day")
    out = DatePrecision::Day;
  else
    return invalid("date precision", text);
  return {};
}

Status decode(std::string_view text, std::vector<std::uint8_t> &out) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0)
    return invalid("bytea", text.substr(0, 16));
  out.clear();
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int hi = hex::digitValue(text[i]), lo = hex::digitValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return invalid("bytea", text.substr(0, 16));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return {};
}

// A one-dimensional text[] in the server's output form: {a,"b c",NULL}.
// NULL elements are left out.
Status decode(std::string_view text, std::vector<std::string> &out) {
  out.clear();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    return invalid("text[]", text.substr(0, 32));
  std::string_view s = text.substr(1, text.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    std::string element;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size())
          ++i;
        element += s[i++];
      }
      if (i >= s.size())
        return invalid("text[]", text.substr(0, 32));
      ++i; // the closing quote
      out.push_back(std::move(element));
    } else {
      const std::size_t end = std::min(s.find(',', i), s.size());
      element.assign(s.substr(i, end - i));
      if (element != "NULL")
        out.push_back(std::move(element));
      i = end;
    }
    if (i < s.size() && s[i] != ',')
      return invalid("text[]", text.substr(0, 32));
    if (i < s.size())
      ++i;
  }
  return {};
}

Status scanRow(const db::Rows &r, int i, int first, std::int64_t &n) {
  return scanColumns(r, i, first, n);
}

Status scanRow(const db::Rows &r, int i, int first, Uuid &id) {
  return scanColumns(r, i, first, id);
}

std::string encodeDate(const Date &date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

db::Arg dateArg(const std::optional<Date> &date) {
  return date ? db::Arg(encodeDate(*date)) : db::Arg();
}

db::Arg precisionArg(DatePrecision precision) {
  switch (precision) {
  case DatePrecision::Year:
    return db::Arg(std::string("year"));
  case DatePrecision::Month:
    return db::Arg(std::string("month"));
  case DatePrecision::Day:
    break;
  }
  return db::Arg(std::string("day"));
}

db::Arg doubleArg(const std::optional<double> &value) {
  if (!value)
    return db::Arg();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value);
  if (ec != std::errc())
    return db::Arg();
  return db::Arg(std::string(buf, end));
}

std::string encodeIntArray(std::span<const std::int32_t> values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i)
      out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

std::string encodeUuidArray(std::span<const Uuid> ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i)
      out += ',';
    out += ids[i].toString();
  }
  out += '}';
  return out;
}

std::string encodeTextArray(std::span<const std::string> texts) {
  std::string out = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i)
      out += ',';
    out += '"';
    for (const char c : texts[i]) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

} // namespace tamberlo::store::detail
