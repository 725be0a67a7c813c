#include "logging/logging.h"

#include "common/json.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace tamberlo::logging {
namespace {

std::string timestamp(Format format) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  if (format == Format::Default) {
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm); // +hhmm
  std::string z(zone);
  if (z.size() == 5)
    z.insert(3, ":");
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d%s", buf, static_cast<int>(millis), z.c_str());
  return out;
}

// Non-ASCII characters that print nothing visible or reorder the text around
// them (C1 controls, unusual spaces, bidi and other format characters); they
// are shown escaped so a log line or an error cannot disguise its content.
bool invisibleRune(char32_t c) {
  return (c >= 0x80 && c <= 0xa0) || c == 0xad || c == 0x1680 || c == 0x180e ||
         (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
         (c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff ||
         (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff;
}

bool needsQuoting(std::string_view s) {
  if (s.empty())
    return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f)
        return true;
      ++i;
      continue;
    }
    char32_t code;
    std::size_t len = text::decodeUtf8(s, i, code);
    if (len == 0 || invisibleRune(code))
      return true;
    i += len;
  }
  return false;
}

std::string plainValue(const Value &v) {
  return std::visit(
      [](const auto &x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return "<nil>";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) {
          // JSON has no words for these, plain text does.
          if (std::isnan(x))
            return "NaN";
          if (std::isinf(x))
            return x > 0 ? "+Inf" : "-Inf";
          std::string out;
          json::appendDouble(out, x);
          return out;
        } else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else
          return std::to_string(x);
      },
      v);
}

void appendTextPair(std::string &line, std::string_view key, std::string_view value) {
  if (!line.empty())
    line += ' ';
  line += needsQuoting(key) ? quote(key) : std::string(key);
  line += '=';
  line += needsQuoting(value) ? quote(value) : std::string(value);
}

void appendJsonValue(std::string &out, const Value &v) {
  std::visit(
      [&out](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          out += "null";
        else if constexpr (std::is_same_v<T, bool>)
          out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          json::appendDouble(out, x);
        else if constexpr (std::is_same_v<T, std::string>)
          json::appendString(out, x);
        else
          out += std::to_string(x);
      },
      v);
}

} // namespace

std::string_view levelName(Level level) {
  switch (level) {
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return "INFO";
  case Level::Warn:
    return "WARN";
  case Level::Error:
    return "ERROR";
  }
  return "INFO";
}

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\a':
      out += "\\a";
      continue;
    case '\b':
      out += "\\b";
      continue;
    case '\f':
      out += "\\f";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\v':
      out += "\\v";
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep printable characters; show stray bytes as \x escapes and
    // invisible characters as \u escapes.
    char32_t code;
    std::size_t len = text::decodeUtf8(text, i, code);
    if (len == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (invisibleRune(code)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(code >> shift) & 0xf];
      i += len - 1;
    } else {
      out.append(text.substr(i, len));
      i += len - 1;
    }
  }
  out += '"';
  return out;
}

Sink fdSink(int fd) {
  return [fd](std::string_view line) {
    static std::mutex mu; // one record at a time, whole
    std::lock_guard lock(mu);
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR)
        continue; // a signal arrived mid-record: finish the record
      if (n <= 0)
        return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

Logger::Logger(Sink sink, Level minimum, Format format)
    : sink_(std::move(sink)), minimum_(minimum), format_(format) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level) || !sink_)
    return;
  std::string line;
  switch (format_) {
  case Format::Text:
    appendTextPair(line, "time", timestamp(format_));
    appendTextPair(line, "level", levelName(level));
    appendTextPair(line, "msg", msg);
    for (const auto &a : attrs)
      appendTextPair(line, a.key, plainValue(a.value));
    break;
  case Format::Default:
    line = timestamp(format_);
    line += ' ';
    line += levelName(level);
    line += ' ';
    line += msg;
    for (const auto &a : attrs)
      appendTextPair(line, a.key, plainValue(a.value));
    break;
  case Format::JSON: {
    json::Writer w;
    w.beginObject().field("time", timestamp(format_)).field("level", levelName(level));
    w.field("msg", msg);
    std::string body = w.str();
    for (const auto &a : attrs) {
      body += ',';
      json::appendString(body, a.key);
      body += ':';
      appendJsonValue(body, a.value);
    }
    body += '}';
    line = std::move(body);
    break;
  }
  }
  line += '\n';
  sink_(line);
}

Result<Level> parseLevel(std::string_view word) {
  auto w = text::asciiLower(text::trimSpace(word));
  if (w.empty() || w == "info")
    return Level::Info;
  if (w == "debug")
    return Level::Debug;
  if (w == "warn" || w == "warning")
    return Level::Warn;
  if (w == "error")
    return Level::Error;
  return fail("unknown log level " + quote(word), ErrorKind::Invalid);
}

Result<LoggerPtr> New(Sink sink, std::string_view level, std::string_view format) {
  auto parsed = parseLevel(level);
  if (!parsed)
    return fail(parsed.error());
  auto f = text::asciiLower(format);
  Format chosen;
  if (f.empty() || f == "text")
    chosen = Format::Text;
  else if (f == "json")
    chosen = Format::JSON;
  else
    return fail("unknown log format " + quote(format) + " (want text|json)", ErrorKind::Invalid);
  return std::make_shared<const Logger>(std::move(sink), *parsed, chosen);
}

const Logger &Default() {
  static const Logger logger(fdSink(STDERR_FILENO), Level::Info, Format::Default);
  return logger;
}

LoggerPtr Discard() {
  static const LoggerPtr discard =
      std::make_shared<const Logger>(Sink{}, Level::Error, Format::Text);
  return discard;
}

} // namespace tamberlo::logging
