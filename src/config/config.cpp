#include "config/config.h"
#include "common/text.h"

#include "common/oserror.h"
#include "logging/logging.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>

namespace tamberlo::config {
namespace {

// ---- reading the file -------------------------------------------------------

// The whole file; an empty optional when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return fail(pathError("open", path, errno));
  }
  std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { ::close(*f); });
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(pathError("read", path, errno));
    if (n == 0)
      return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// ---- decoding the YAML document ---------------------------------------------

std::string position(const YAML::Mark &mark) {
  if (mark.is_null())
    return {};
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": ";
}

std::string position(const YAML::Node &node) {
  return position(node.Mark());
}

std::string_view kindName(const YAML::Node &node) {
  switch (node.Type()) {
  case YAML::NodeType::Map:
    return "a mapping";
  case YAML::NodeType::Sequence:
    return "a sequence";
  case YAML::NodeType::Scalar:
    return "a scalar";
  case YAML::NodeType::Null:
    return "null";
  case YAML::NodeType::Undefined:
    break;
  }
  return "nothing";
}

std::unexpected<Error> mismatch(const YAML::Node &node, std::string_view key,
                                std::string_view want) {
  return fail(position(node) + std::string(key) + ": want " + std::string(want) + ", found " +
              std::string(kindName(node)));
}

// A null value leaves a text field alone.
Status decodeText(const YAML::Node &node, std::string_view key, std::string &out) {
  if (node.IsNull())
    return {};
  if (!node.IsScalar())
    return mismatch(node, key, "text");
  out = node.Scalar();
  return {};
}

// The YAML 1.2 words and, as YAML 1.1 files commonly use them, yes/no/on/off.
std::optional<bool> yamlBool(std::string_view word) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                             "Yes",  "YES",  "on",   "On", "ON"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                            "No",    "NO",    "off",   "Off", "OFF"};
  if (std::ranges::find(yes, word) != std::end(yes))
    return true;
  if (std::ranges::find(no, word) != std::end(no))
    return false;
  return std::nullopt;
}

// A null value leaves a boolean field alone.
Status decodeBool(const YAML::Node &node, std::string_view key, bool &out) {
  if (node.IsNull())
    return {};
  if (!node.IsScalar())
    return mismatch(node, key, "a boolean");
  auto value = yamlBool(node.Scalar());
  if (!value)
    return fail(position(node) + std::string(key) + ": " + logging::quote(node.Scalar()) +
                " is not a boolean");
  out = *value;
  return {};
}

// A null value empties the list; a list replaces the previous one whole and
// its null elements add nothing.
Status decodeList(const YAML::Node &node, std::string_view key, std::vector<std::string> &out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsSequence())
    return mismatch(node, key, "a list of text");
  std::vector<std::string> items;
  for (const auto &item : node) {
    if (item.IsNull())
      continue;
    if (!item.IsScalar())
      return mismatch(item, key, "text");
    items.push_back(item.Scalar());
  }
  out = std::move(items);
  return {};
}

using Decoder = std::function<Status(const YAML::Node &, const std::string &key)>;

struct Field {
  std::string_view key;
  Decoder decode;
};

// A mapping of known keys: null changes nothing, unknown keys are ignored, and
// a key given twice is refused so that the file never means two things.
Decoder mapping(std::vector<Field> fields) {
  return [fields = std::move(fields)](const YAML::Node &node, const std::string &path) -> Status {
    if (node.IsNull())
      return {};
    if (!node.IsMap())
      return mismatch(node, path.empty() ? "document" : path, "a mapping");
    std::set<std::string> seen;
    for (const auto &entry : node) {
      const YAML::Node &key = entry.first;
      if (!key.IsScalar())
        continue;
      const std::string &name = key.Scalar();
      auto child = path.empty() ? name : path + "." + name;
      if (!seen.insert(name).second)
        return fail(position(key) + "duplicate key " + logging::quote(child));
      auto field = std::ranges::find(fields, name, &Field::key);
      if (field == fields.end())
        continue;
      if (auto st = field->decode(entry.second, child); !st)
        return st;
    }
    return {};
  };
}

Decoder text(std::string &out) {
  return [&out](const YAML::Node &n, const std::string &key) { return decodeText(n, key, out); };
}
Decoder boolean(bool &out) {
  return [&out](const YAML::Node &n, const std::string &key) { return decodeBool(n, key, out); };
}
Decoder duration(std::chrono::nanoseconds &out) {
  return [&out](const YAML::Node &n, const std::string &key) -> Status {
    if (n.IsNull())
      return {};
    if (!n.IsScalar())
      return mismatch(n, key, "a duration");
    auto value = parseDuration(n.Scalar());
    if (!value)
      return fail(position(n) + key + ": " + value.error().message());
    out = *value;
    return {};
  };
}
Decoder byteSize(std::int64_t &out) {
  return [&out](const YAML::Node &n, const std::string &key) -> Status {
    if (n.IsNull())
      return {};
    if (!n.IsScalar())
      return mismatch(n, key, "a size");
    auto value = parseByteSize(n.Scalar());
    if (!value)
      return fail(position(n) + key + ": " + value.error().message());
    out = *value;
    return {};
  };
}
Decoder number(int &out) {
  return [&out](const YAML::Node &n, const std::string &key) -> Status {
    if (n.IsNull())
      return {};
    int value = 0;
    const std::string &text = n.IsScalar() ? n.Scalar() : std::string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!n.IsScalar() || text.empty() || ec != std::errc() || end != text.data() + text.size())
      return mismatch(n, key, "a whole number");
    out = value;
    return {};
  };
}
Decoder list(std::vector<std::string> &out) {
  return [&out](const YAML::Node &n, const std::string &key) { return decodeList(n, key, out); };
}

Status decodeConfig(const YAML::Node &root, Config &cfg) {
  auto decode = mapping({
      {"server", mapping({{"address", text(cfg.Server.Address)},
                          {"trusted_proxies", list(cfg.Server.TrustedProxies)},
                          {"cors_origins", list(cfg.Server.CorsOrigins)}})},
      {"database", mapping({{"url", text(cfg.Database.URL)}})},
      {"log", mapping({{"level", text(cfg.Log.Level)},
                       {"format", text(cfg.Log.Format)},
                       {"access", boolean(cfg.Log.Access)}})},
      {"auth", mapping({{"admin_bootstrap",
                         mapping({{"username", text(cfg.Auth.AdminBootstrap.Username)},
                                  {"password", text(cfg.Auth.AdminBootstrap.Password)}})},
                        {"secret_key_file", text(cfg.Auth.SecretKeyFile)}})},
      {"library", mapping({{"scan_paths", list(cfg.Library.ScanPaths)},
                           {"scan_on_startup", boolean(cfg.Library.ScanOnStartup)},
                           {"watch", boolean(cfg.Library.Watch)},
                           {"scan_interval", duration(cfg.Library.ScanInterval)}})},
      {"subsonic",
       mapping({{"allow_plaintext_password", boolean(cfg.Subsonic.AllowPlaintextPassword)}})},
      {"cache",
       mapping({{"dir", text(cfg.Cache.Dir)}, {"max_bytes", byteSize(cfg.Cache.MaxBytes)}})},
      {"web", mapping({{"dir", text(cfg.Web.Dir)}})},
      {"transcoding", mapping({{"default_format", text(cfg.Transcoding.DefaultFormat)},
                               {"max_concurrent", number(cfg.Transcoding.MaxConcurrent)},
                               {"cache_max_bytes", byteSize(cfg.Transcoding.CacheMaxBytes)}})},
      {"metrics", mapping({{"address", text(cfg.Metrics.Address)}})},
  });
  return decode(root, "");
}

Status decodeYaml(const std::string &content, Config &cfg) {
  try {
    if (auto decoded = decodeConfig(YAML::Load(content), cfg); !decoded)
      return fail(std::move(decoded.error()).wrap("yaml"));
    return {};
  } catch (const YAML::Exception &e) {
    return fail("yaml: " + position(e.mark) + e.msg);
  }
}

// ---- environment ------------------------------------------------------------

std::optional<std::string> lookupEnv(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

// "a, b c": the words between commas and blanks.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of(", \t", start);
    const std::string_view word = text.substr(start, end - start);
    if (!word.empty())
      out.emplace_back(word);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return out;
}

std::optional<bool> envBool(std::string_view word) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(yes, word) != std::end(yes))
    return true;
  if (std::ranges::find(no, word) != std::end(no))
    return false;
  return std::nullopt;
}

} // namespace

Result<Config> Load(std::string_view path) {
  Config cfg;
  if (!path.empty()) {
    std::string p(path);
    auto file = readWholeFile(p);
    if (!file)
      return fail(std::move(file.error()).wrap("read config " + logging::quote(p)));
    if (*file) {
      if (auto st = decodeYaml(**file, cfg); !st)
        return fail(std::move(st.error()).wrap("parse config " + logging::quote(p)));
    }
  }
  applyEnv(cfg);
  return cfg;
}

void applyEnv(Config &cfg) {
  if (auto v = lookupEnv("VOLUTRA_SERVER_ADDRESS"))
    cfg.Server.Address = *v;
  if (auto v = lookupEnv("VOLUTRA_DATABASE_URL"))
    cfg.Database.URL = *v;
  if (auto v = lookupEnv("VOLUTRA_LOG_LEVEL"))
    cfg.Log.Level = text::asciiLower(*v);
  if (auto v = lookupEnv("VOLUTRA_LOG_FORMAT"))
    cfg.Log.Format = text::asciiLower(*v);
  if (auto v = lookupEnv("VOLUTRA_AUTH_ADMIN_USERNAME"))
    cfg.Auth.AdminBootstrap.Username = *v;
  if (auto v = lookupEnv("VOLUTRA_AUTH_ADMIN_PASSWORD"))
    cfg.Auth.AdminBootstrap.Password = *v;
  if (auto v = lookupEnv("VOLUTRA_AUTH_SECRET_KEY_FILE"))
    cfg.Auth.SecretKeyFile = *v;
  if (auto v = lookupEnv("VOLUTRA_LIBRARY_SCAN_PATHS"))
    cfg.Library.ScanPaths = splitPaths(*v);
  if (auto v = lookupEnv("VOLUTRA_LIBRARY_SCAN_ON_STARTUP"))
    if (auto b = envBool(*v))
      cfg.Library.ScanOnStartup = *b;
  if (auto v = lookupEnv("VOLUTRA_LIBRARY_WATCH"))
    if (auto b = envBool(*v))
      cfg.Library.Watch = *b;
  if (auto v = lookupEnv("VOLUTRA_LIBRARY_SCAN_INTERVAL"))
    if (auto d = parseDuration(*v))
      cfg.Library.ScanInterval = *d;
  if (auto v = lookupEnv("VOLUTRA_SUBSONIC_ALLOW_PLAINTEXT_PASSWORD"))
    if (auto b = envBool(*v))
      cfg.Subsonic.AllowPlaintextPassword = *b;
  if (auto v = lookupEnv("VOLUTRA_WEB_DIR"))
    cfg.Web.Dir = *v;
  if (auto v = lookupEnv("VOLUTRA_CACHE_DIR"))
    cfg.Cache.Dir = *v;
  if (auto v = lookupEnv("VOLUTRA_CACHE_MAX_BYTES"))
    if (auto n = parseByteSize(*v))
      cfg.Cache.MaxBytes = *n;
  if (auto v = lookupEnv("VOLUTRA_TRANSCODING_DEFAULT_FORMAT"))
    cfg.Transcoding.DefaultFormat = *v;
  if (auto v = lookupEnv("VOLUTRA_TRANSCODING_MAX_CONCURRENT")) {
    int n = 0;
    if (std::from_chars(v->data(), v->data() + v->size(), n).ec == std::errc())
      cfg.Transcoding.MaxConcurrent = n;
  }
  if (auto v = lookupEnv("VOLUTRA_TRANSCODING_CACHE_MAX_BYTES"))
    if (auto n = parseByteSize(*v))
      cfg.Transcoding.CacheMaxBytes = *n;
  if (auto v = lookupEnv("VOLUTRA_LOG_ACCESS"))
    if (auto b = envBool(*v))
      cfg.Log.Access = *b;
  if (auto v = lookupEnv("VOLUTRA_SERVER_TRUSTED_PROXIES"))
    cfg.Server.TrustedProxies = splitList(*v);
  if (auto v = lookupEnv("VOLUTRA_SERVER_CORS_ORIGINS"))
    cfg.Server.CorsOrigins = splitList(*v);
  if (auto v = lookupEnv("VOLUTRA_METRICS_ADDRESS"))
    cfg.Metrics.Address = *v;
}

Result<std::int64_t> parseByteSize(std::string_view text) {
  static constexpr std::pair<std::string_view, int> units[] = {
      {"", 0},    {"B", 0},    {"K", 10}, {"KB", 10}, {"KiB", 10}, {"M", 20},
      {"MB", 20}, {"MiB", 20}, {"G", 30}, {"GB", 30}, {"GiB", 30}};
  std::int64_t number = 0;
  const char *end = text.data() + text.size();
  const auto [rest, ec] = std::from_chars(text.data(), end, number);
  const std::string_view unit(rest, static_cast<std::size_t>(end - rest));
  const auto found = std::ranges::find(units, unit, &std::pair<std::string_view, int>::first);
  if (ec != std::errc() || number < 1 || found == std::end(units) ||
      number > (std::numeric_limits<std::int64_t>::max() >> found->second))
    return fail("invalid size " + logging::quote(text), ErrorKind::Invalid);
  return number << found->second;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  using namespace std::chrono;
  static constexpr std::pair<std::string_view, std::int64_t> units[] = {
      {"ns", 1},         {"us", 1'000},        {"\u00b5s", 1'000},    {"\u03bcs", 1'000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  const auto invalid = [&] {
    return fail("invalid duration " + logging::quote(text), ErrorKind::Invalid);
  };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0")
    return nanoseconds(0);
  if (rest.empty())
    return invalid();
  // Whole nanoseconds in a double are exact far past any sensible interval.
  double total = 0;
  while (!rest.empty()) {
    std::size_t digits = 0;
    double number = 0, scale = 1;
    bool fraction = false;
    for (; digits < rest.size(); ++digits) {
      const char c = rest[digits];
      if (c == '.' && !fraction) {
        fraction = true;
      } else if (c >= '0' && c <= '9') {
        if (fraction)
          scale /= 10;
        number = number * (fraction ? 1 : 10) + (c - '0') * (fraction ? scale : 1);
      } else {
        break;
      }
    }
    if (digits == 0 || rest.substr(0, digits) == ".")
      return invalid();
    rest.remove_prefix(digits);
    std::size_t unitLength = 0;
    while (unitLength < rest.size() && !(rest[unitLength] >= '0' && rest[unitLength] <= '9') &&
           rest[unitLength] != '.')
      ++unitLength;
    const auto unit = std::ranges::find(units, rest.substr(0, unitLength),
                                        &std::pair<std::string_view, std::int64_t>::first);
    if (unit == std::end(units))
      return invalid(); // a missing or unknown unit
    rest.remove_prefix(unitLength);
    total += number * static_cast<double>(unit->second);
  }
  if (total > static_cast<double>(nanoseconds::max().count()))
    return invalid();
  const auto value = nanoseconds(static_cast<std::int64_t>(total + 0.5));
  return negative ? -value : value;
}

std::vector<std::string> splitPaths(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto colon = text.find(':');
    auto piece = text.substr(0, colon);
    if (!piece.empty())
      out.emplace_back(piece);
    if (colon == std::string_view::npos)
      break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

Result<std::string> defaultSecretKeyFile() {
  // XDG asks that a relative XDG_STATE_HOME be ignored.
  if (auto state = lookupEnv("XDG_STATE_HOME"); state && state->starts_with('/'))
    return (std::filesystem::path(*state) / "tamberlo" / "secret.key").string();
  if (auto home = lookupEnv("HOME"); home && !home->empty())
    return (std::filesystem::path(*home) / ".local" / "state" / "tamberlo" / "secret.key").string();
  return fail("secret key file: neither XDG_STATE_HOME nor HOME is set", ErrorKind::Invalid);
}

Result<std::string> defaultCacheDir() {
  auto key = defaultSecretKeyFile();
  if (!key)
    return fail("cache folder: neither XDG_STATE_HOME nor HOME is set", ErrorKind::Invalid);
  return (std::filesystem::path(*key).parent_path() / "cache").string();
}

Result<std::string> cacheDir(const CacheConfig &cfg) {
  if (!cfg.Dir.empty())
    return cfg.Dir;
  return defaultCacheDir();
}

Result<std::string> secretKeyFile(const AuthConfig &cfg) {
  if (!cfg.SecretKeyFile.empty())
    return cfg.SecretKeyFile;
  auto fallback = defaultSecretKeyFile();
  if (!fallback)
    return fail(std::move(fallback.error()).wrap("load secret key"));
  return fallback;
}

} // namespace tamberlo::config
