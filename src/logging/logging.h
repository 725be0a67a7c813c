// Structured logging: one record per line, text (key=value) or JSON, written
// with a single call to the sink so concurrent records never interleave.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tamberlo::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view levelName(Level level);

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char *v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const Error &e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string k, I v)
      : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<std::int64_t>(v);
    else
      value = static_cast<std::uint64_t>(v);
  }
};

// Receives one complete line (with its line feed) per record.
using Sink = std::function<void(std::string_view)>;
Sink fdSink(int fd);

enum class Format { Text, JSON, Default };

class Logger {
public:
  Logger(Sink sink, Level minimum, Format format);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }
  bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(minimum_); }

private:
  Sink sink_;
  Level minimum_;
  Format format_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

// Builds the process logger. Errors: "unknown log level %q",
// "unknown log format %q (want text|json)".
Result<LoggerPtr> New(Sink sink, std::string_view level, std::string_view format);
Result<Level> parseLevel(std::string_view word);

// The process-wide default logger: plain lines on standard error at info and
// above, whatever the configuration says.
const Logger &Default();

// A logger that drops everything (tests, optional collaborators).
LoggerPtr Discard();

// Go-style %q: the text in double quotes with backslash escapes.
std::string quote(std::string_view text);

} // namespace tamberlo::logging
