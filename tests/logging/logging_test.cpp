#include "logging/logging.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamberlo::logging {
namespace {

// Collects the records a logger writes, one string per call of the sink.
struct Capture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Sink sink() const {
    return [lines = lines](std::string_view line) { lines->emplace_back(line); };
  }
};

LoggerPtr mustNew(const Capture &capture, std::string_view level, std::string_view format) {
  auto logger = New(capture.sink(), level, format);
  if (!logger)
    ADD_FAILURE() << logger.error().message();
  return logger ? *logger : Discard();
}

const std::string kTimeRFC3339 = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}))";

TEST(ParseLevel, Words) {
  struct Case {
    std::string word;
    Level want;
  };
  const std::vector<Case> cases = {
      {"", Level::Info},        {"   ", Level::Info},       {"info", Level::Info},
      {"INFO", Level::Info},    {" Debug\t", Level::Debug}, {"debug", Level::Debug},
      {"warn", Level::Warn},    {"WARN", Level::Warn},      {"warning", Level::Warn},
      {"WARNING", Level::Warn}, {"error", Level::Error},    {"\n Error \n", Level::Error},
  };
  for (const auto &tc : cases) {
    auto got = parseLevel(tc.word);
    ASSERT_TRUE(got) << "word '" << tc.word << "': " << got.error().message();
    EXPECT_EQ(*got, tc.want) << "word '" << tc.word << "'";
  }
}

TEST(ParseLevel, UnknownWordsQuotedAsGiven) {
  struct Case {
    std::string word;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"verbose", R"(unknown log level "verbose")"},
      {" bogus ", R"(unknown log level " bogus ")"},
      {"TRACE\n", R"(unknown log level "TRACE\n")"},
      {"warn ing", R"(unknown log level "warn ing")"},
      {"fatal\"", R"(unknown log level "fatal\"")"},
      {"4", R"(unknown log level "4")"},
  };
  for (const auto &tc : cases) {
    auto got = parseLevel(tc.word);
    ASSERT_FALSE(got) << tc.word;
    EXPECT_EQ(got.error().message(), tc.message);
  }
}

TEST(New, Errors) {
  struct Case {
    std::string level, format, message;
  };
  const std::vector<Case> cases = {
      {"loud", "text", R"(unknown log level "loud")"},
      {"loud", "xml", R"(unknown log level "loud")"}, // the level is checked first
      {"info", " json", R"(unknown log format " json" (want text|json))"},
      {"info", "json ", R"(unknown log format "json " (want text|json))"},
      {"info", "XML", R"(unknown log format "XML" (want text|json))"},
      {"info", "logfmt", R"(unknown log format "logfmt" (want text|json))"},
  };
  for (const auto &tc : cases) {
    auto got = New(Capture{}.sink(), tc.level, tc.format);
    ASSERT_FALSE(got) << tc.level << "/" << tc.format;
    EXPECT_EQ(got.error().message(), tc.message);
  }
}

TEST(New, FormatWordsInEitherCase) {
  struct Case {
    std::string format;
    bool json;
  };
  for (const auto &tc : std::vector<Case>{{"", false},
                                          {"text", false},
                                          {"TEXT", false},
                                          {"json", true},
                                          {"JSON", true},
                                          {"Json", true}}) {
    Capture capture;
    mustNew(capture, "info", tc.format)->info("hi");
    ASSERT_EQ(capture.lines->size(), 1u) << tc.format;
    EXPECT_EQ(capture.lines->front().starts_with("{"), tc.json) << tc.format;
  }
}

TEST(TextFormat, RecordLayout) {
  Capture capture;
  auto log = mustNew(capture, "debug", "text");
  log->warn("hello world", {{"count", 3},
                            {"ok", true},
                            {"err", Error("db: ping: refused")},
                            {"ratio", 0.5},
                            {"nil", nullptr},
                            {"neg", -7},
                            {"big", std::numeric_limits<std::uint64_t>::max()},
                            {"count", 4}});
  ASSERT_EQ(capture.lines->size(), 1u);
  const auto &line = capture.lines->front();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("time=(" + kTimeRFC3339 + ") (.*)\n"))) << line;
  EXPECT_EQ(m[3].str(), R"(level=WARN msg="hello world" count=3 ok=true err="db: ping: refused" )"
                        R"(ratio=0.5 nil=<nil> neg=-7 big=18446744073709551615 count=4)");
}

TEST(TextFormat, ValueQuoting) {
  struct Case {
    std::string value, shown;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"/music/a.flac", "/music/a.flac"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"(back\slash)"},
      {"tab\there", R"("tab\there")"},
      {"two\nlines", R"("two\nlines")"},
      {"caf\u00e9", "caf\u00e9"},
      {"\U0001F3B5", "\U0001F3B5"},
      {"\xff", R"("\xff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},         // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // surrogate
      {"a\u202eb", R"("a\u202eb")"},         // right-to-left override
      {"\u00a0", R"("\u00a0")"},
      {"\x7f", R"("\x7f")"},
      {"\x01", R"("\x01")"},
  };
  for (const auto &tc : cases) {
    Capture capture;
    mustNew(capture, "info", "text")->info("m", {{"v", tc.value}});
    ASSERT_EQ(capture.lines->size(), 1u);
    const auto &line = capture.lines->front();
    auto at = line.find(" msg=m v=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at + 9), tc.shown + "\n") << "value " << quote(tc.value);
  }

  // Keys and messages follow the same rule; numbers without a JSON form keep
  // their usual words.
  Capture capture;
  mustNew(capture, "info", "text")
      ->info("scan done", {{"odd key", "x"},
                           {"nan", std::nan("")},
                           {"inf", std::numeric_limits<double>::infinity()},
                           {"ninf", -std::numeric_limits<double>::infinity()}});
  ASSERT_EQ(capture.lines->size(), 1u);
  EXPECT_TRUE(
      capture.lines->front().ends_with(R"( msg="scan done" "odd key"=x nan=NaN inf=+Inf ninf=-Inf)"
                                       "\n"))
      << capture.lines->front();
}

TEST(JsonFormat, RecordLayout) {
  Capture capture;
  auto log = mustNew(capture, "info", "json");
  log->error("scan <failed> & stopped", {{"count", 3},
                                         {"ok", false},
                                         {"err", Error("walk: permission denied")},
                                         {"ratio", 0.25},
                                         {"nil", nullptr},
                                         {"big", std::numeric_limits<std::uint64_t>::max()},
                                         {"name", "caf\u00e9\n\"x\"\u2028"},
                                         {"nan", std::nan("")}});
  ASSERT_EQ(capture.lines->size(), 1u);
  const auto &line = capture.lines->front();
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";

  auto doc = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto &item : doc.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "count", "ok", "err", "ratio",
                                            "nil", "big", "name", "nan"}));
  EXPECT_TRUE(std::regex_match(doc["time"].get<std::string>(), std::regex(kTimeRFC3339)))
      << doc["time"];
  EXPECT_EQ(doc["level"], "ERROR");
  EXPECT_EQ(doc["msg"], "scan <failed> & stopped");
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["err"], "walk: permission denied");
  EXPECT_EQ(doc["ratio"], 0.25);
  EXPECT_TRUE(doc["nil"].is_null());
  EXPECT_EQ(doc["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc["name"], "caf\u00e9\n\"x\"\u2028");
  EXPECT_TRUE(doc["nan"].is_null());

  // The escapes themselves: HTML-significant characters and the line
  // separators that break JavaScript are never written raw.
  EXPECT_NE(line.find(R"("msg":"scan \u003cfailed\u003e \u0026 stopped")"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("name":"café\n\"x\"\u2028")"), std::string::npos) << line;
}

TEST(Logger, LevelFiltering) {
  struct Case {
    std::string configured;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"", {"INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"warning", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto &tc : cases) {
    for (std::string format : {"text", "json"}) {
      Capture capture;
      auto log = mustNew(capture, tc.configured, format);
      log->debug("d");
      log->info("i");
      log->warn("w");
      log->error("e");
      std::vector<std::string> levels;
      for (const auto &line : *capture.lines) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"re(level=(\w+)|"level":"(\w+)")re")))
          levels.push_back(m[1].matched ? m[1].str() : m[2].str());
      }
      EXPECT_EQ(levels, tc.written) << tc.configured << "/" << format;
    }
  }
}

// Runs fn with standard error sent to a file and returns what it wrote.
template <typename Fn> std::string captureStderr(Fn fn) {
  auto path = std::filesystem::path(::testing::TempDir()) / "tamberlo-stderr-XXXXXX";
  std::string name = path.string();
  int fd = ::mkstemp(name.data());
  EXPECT_GE(fd, 0);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(name.c_str());
  return out;
}

TEST(Default, PlainLinesOnStandardErrorFromInfo) {
  auto out = captureStderr([] {
    Default().debug("hidden");
    Default().info("session lookup", {{"path", "/api/me"}, {"note", "two words"}});
    Default().error("session guard failed", {{"err", Error("db: closed")}});
  });
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(
      out, std::regex(stamp + R"( INFO session lookup path=/api/me note="two words"\n)" + stamp +
                      R"( ERROR session guard failed err="db: closed"\n)")))
      << out;
}

TEST(Quote, GoStyle) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"/etc/tamberlo.yaml", R"("/etc/tamberlo.yaml")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \U0001F3B5", "\"h\u00e9llo \U0001F3B5\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"}, // cut short
      {"\xe2\x82"
       "a",
       R"("\xe2\x82a")"},                            // cut short before ASCII
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // beyond U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\u00ad\u2028\ufeff", R"("\u00ad\u2028\ufeff")"},
      {" json", R"(" json")"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(quote(tc.text), tc.want);
}

} // namespace
} // namespace tamberlo::logging
