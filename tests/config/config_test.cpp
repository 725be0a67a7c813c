#include "config/config.h"

#include "logging/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamberlo::config {
namespace {

namespace fs = std::filesystem;

// Every variable the package reads; each test starts with them unset and gets
// the original environment back afterwards.
const char *const kVariables[] = {
    "VOLUTRA_SERVER_ADDRESS",
    "VOLUTRA_DATABASE_URL",
    "VOLUTRA_LOG_LEVEL",
    "VOLUTRA_LOG_FORMAT",
    "VOLUTRA_AUTH_ADMIN_USERNAME",
    "VOLUTRA_AUTH_ADMIN_PASSWORD",
    "VOLUTRA_AUTH_SECRET_KEY_FILE",
    "VOLUTRA_LIBRARY_SCAN_PATHS",
    "VOLUTRA_LIBRARY_SCAN_ON_STARTUP",
    "VOLUTRA_LIBRARY_WATCH",
    "VOLUTRA_LIBRARY_SCAN_INTERVAL",
    "VOLUTRA_SUBSONIC_ALLOW_PLAINTEXT_PASSWORD",
    "VOLUTRA_CACHE_DIR",
    "VOLUTRA_CACHE_MAX_BYTES",
    "VOLUTRA_WEB_DIR",
    "VOLUTRA_TRANSCODING_DEFAULT_FORMAT",
    "VOLUTRA_TRANSCODING_MAX_CONCURRENT",
    "VOLUTRA_TRANSCODING_CACHE_MAX_BYTES",
    "VOLUTRA_LOG_ACCESS",
    "VOLUTRA_SERVER_TRUSTED_PROXIES",
    "VOLUTRA_SERVER_CORS_ORIGINS",
    "VOLUTRA_METRICS_ADDRESS",
    "XDG_STATE_HOME",
    "HOME",
};

class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *name : kVariables) {
      if (const char *v = std::getenv(name))
        saved_[name] = v;
      ::unsetenv(name);
    }
    std::string pattern = (fs::path(::testing::TempDir()) / "tamberlo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    for (const char *name : kVariables) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        ::unsetenv(name);
      else
        ::setenv(name, it->second.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void setEnv(const std::map<std::string, std::string> &vars) {
    for (const auto &[name, value] : vars)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string writeFile(const std::string &name, const std::string &content) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, DefaultsWhenNoFileAndNoVariables) {
  for (std::string path : {std::string(), (dir_ / "missing.yaml").string(),
                           (dir_ / "no-such-folder" / "tamberlo.yaml").string()}) {
    SCOPED_TRACE(path);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Server.Address, ":4533");
    EXPECT_EQ(cfg->Database.URL, "");
    EXPECT_EQ(cfg->Log.Level, "info");
    EXPECT_EQ(cfg->Log.Format, "text");
    EXPECT_EQ(cfg->Auth.AdminBootstrap.Username, "");
    EXPECT_EQ(cfg->Auth.AdminBootstrap.Password, "");
    EXPECT_EQ(cfg->Auth.SecretKeyFile, "");
    EXPECT_TRUE(cfg->Library.ScanPaths.empty());
    EXPECT_FALSE(cfg->Library.ScanOnStartup);
    EXPECT_TRUE(cfg->Library.Watch);
    EXPECT_EQ(cfg->Library.ScanInterval, std::chrono::nanoseconds(0));
    EXPECT_FALSE(cfg->Subsonic.AllowPlaintextPassword);
    EXPECT_EQ(cfg->Cache.Dir, "");
    EXPECT_EQ(cfg->Cache.MaxBytes, 1 << 30);
  }
}

struct FileCase {
  std::string name;
  std::string yaml;
  std::function<void(Config &)> expect; // applied to the defaults
};

TEST_F(ConfigTest, FileValuesOverDefaults) {
  const std::vector<FileCase> cases = {
      {"every field",
       "server:\n  address: \"127.0.0.1:8080\"\n"
       "database:\n  url: postgres://u:p@db/tamberlo\n"
       "log:\n  level: DEBUG\n  format: JSON\n"
       "auth:\n  admin_bootstrap:\n    username: root\n    password: \"s3cret: yes\"\n"
       "  secret_key_file: /var/lib/tamberlo/key\n"
       "library:\n  scan_paths:\n    - /music\n    - \"/more music\"\n  scan_on_startup: true\n"
       "subsonic:\n  allow_plaintext_password: true\n",
       [](Config &c) {
         c.Server.Address = "127.0.0.1:8080";
         c.Database.URL = "postgres://u:p@db/tamberlo";
         c.Log.Level = "DEBUG"; // stored as written
         c.Log.Format = "JSON";
         c.Auth.AdminBootstrap = {"root", "s3cret: yes"};
         c.Auth.SecretKeyFile = "/var/lib/tamberlo/key";
         c.Library.ScanPaths = {"/music", "/more music"};
         c.Library.ScanOnStartup = true;
         c.Subsonic.AllowPlaintextPassword = true;
       }},
      {"cache folder and cap", "cache:\n  dir: /var/cache/tamberlo\n  max_bytes: 512MiB\n",
       [](Config &c) {
         c.Cache.Dir = "/var/cache/tamberlo";
         c.Cache.MaxBytes = 512 << 20;
       }},
      {"web player folder", "web:\n  dir: /srv/tamberlo/web\n",
       [](Config &c) { c.Web.Dir = "/srv/tamberlo/web"; }},
      {"transcoding",
       "transcoding:\n  default_format: opus\n  max_concurrent: 3\n  cache_max_bytes: 1GiB\n",
       [](Config &c) {
         c.Transcoding = {"opus", 3, std::int64_t{1} << 30};
       }},
      {"operations",
       "server:\n  trusted_proxies: [127.0.0.1, 10.0.0.0/8]\nlog:\n  access: false\n"
       "metrics:\n  address: 127.0.0.1:9464\n",
       [](Config &c) {
         c.Server.TrustedProxies = {"127.0.0.1", "10.0.0.0/8"};
         c.Log.Access = false;
         c.Metrics.Address = "127.0.0.1:9464";
       }},
      {"web clients elsewhere",
       "server:\n  cors_origins: [\"https://player.example\", \"http://localhost:5173\"]\n",
       [](Config &c) {
         c.Server.CorsOrigins = {"https://player.example", "http://localhost:5173"};
       }},
      {"watch and scan interval", "library:\n  watch: off\n  scan_interval: 1h30m\n",
       [](Config &c) {
         c.Library.Watch = false;
         c.Library.ScanInterval = std::chrono::minutes(90);
       }},
      {"null watch and interval keep the defaults", "library:\n  watch:\n  scan_interval: ~\n",
       [](Config &) {}},
      {"empty file", "", [](Config &) {}},
      {"comments only", "# nothing here\n\n", [](Config &) {}},
      {"empty document", "---\n", [](Config &) {}},
      {"null sections", "server:\nlog: ~\nlibrary: null\n", [](Config &) {}},
      {"null values keep text and boolean defaults, empty the list",
       "server:\n  address:\nlog:\n  level: ~\n  format: null\n"
       "library:\n  scan_paths:\n  scan_on_startup:\n"
       "subsonic:\n  allow_plaintext_password: ~\n",
       [](Config &) {}},
      {"unknown keys ignored",
       "extra: {a: [1, 2]}\nserver:\n  address: x:1\n  port: 99\n"
       "auth:\n  admin_bootstrap:\n    email: a@b\n  other: [1]\n",
       [](Config &c) { c.Server.Address = "x:1"; }},
      {"scalars of any kind are text", "server:\n  address: 8080\ndatabase:\n  url: true\n",
       [](Config &c) {
         c.Server.Address = "8080";
         c.Database.URL = "true";
       }},
      {"quoted null and empty strings are text",
       "server:\n  address: \"\"\ndatabase:\n  url: '~'\n",
       [](Config &c) {
         c.Server.Address = "";
         c.Database.URL = "~";
       }},
      {"flow list, null elements add nothing", "library:\n  scan_paths: [/a, ~, /b]\n",
       [](Config &c) {
         c.Library.ScanPaths = {"/a", "/b"};
       }},
      {"empty list", "library:\n  scan_paths: []\n", [](Config &) {}},
      {"YAML 1.1 boolean words",
       "library:\n  scan_on_startup: yes\nsubsonic:\n  allow_plaintext_password: On\n",
       [](Config &c) {
         c.Library.ScanOnStartup = true;
         c.Subsonic.AllowPlaintextPassword = true;
       }},
      {"false words",
       "library:\n  scan_on_startup: FALSE\nsubsonic:\n  allow_plaintext_password: no\n",
       [](Config &) {}},
      {"anchors and aliases", "database:\n  url: &u postgres://x\nserver:\n  address: *u\n",
       [](Config &c) {
         c.Database.URL = "postgres://x";
         c.Server.Address = "postgres://x";
       }},
      {"only the first document counts", "server:\n  address: one\n---\nserver:\n  address: two\n",
       [](Config &c) { c.Server.Address = "one"; }},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = Load(writeFile("case.yaml", tc.yaml));
    ASSERT_TRUE(cfg) << cfg.error().message();
    Config want;
    tc.expect(want);
    EXPECT_EQ(*cfg, want);
  }
}

struct ParseErrorCase {
  std::string name;
  std::string yaml;
  std::optional<std::string> cause; // exact cause after "yaml: "; nullopt: parser's own words
};

TEST_F(ConfigTest, ParseErrors) {
  const std::vector<ParseErrorCase> cases = {
      {"syntax error", "server: [unclosed\n", std::nullopt},
      {"tab indentation", "server:\n\taddress: x\n", std::nullopt},
      {"list where text is expected", "server:\n  address: [a, b]\n",
       "line 2, column 12: server.address: want text, found a sequence"},
      {"mapping where text is expected", "auth:\n  admin_bootstrap:\n    password: {a: b}\n",
       "line 3, column 15: auth.admin_bootstrap.password: want text, found a mapping"},
      {"mapping where a boolean is expected", "library:\n  scan_on_startup: {a: 1}\n",
       "line 2, column 20: library.scan_on_startup: want a boolean, found a mapping"},
      {"word that is no boolean", "subsonic:\n  allow_plaintext_password: maybe\n",
       "line 2, column 29: subsonic.allow_plaintext_password: \"maybe\" is not a boolean"},
      {"cap that is no size", "cache:\n  max_bytes: 0\n",
       "line 2, column 14: cache.max_bytes: invalid size \"0\""},
      {"number for a boolean", "library:\n  scan_on_startup: 1\n",
       "line 2, column 20: library.scan_on_startup: \"1\" is not a boolean"},
      {"text where a list is expected", "library:\n  scan_paths: /music\n",
       "line 2, column 15: library.scan_paths: want a list of text, found a scalar"},
      {"mapping inside the list", "library:\n  scan_paths:\n    - /a\n    - {b: c}\n",
       "line 4, column 7: library.scan_paths: want text, found a mapping"},
      {"section that is a scalar", "server: localhost\n",
       "line 1, column 9: server: want a mapping, found a scalar"},
      {"document that is a scalar", "hello\n",
       "line 1, column 1: document: want a mapping, found a scalar"},
      {"document that is a list", "- a\n- b\n",
       "line 1, column 1: document: want a mapping, found a sequence"},
      {"interval without a unit", "library:\n  scan_interval: 6\n",
       "line 2, column 18: library.scan_interval: invalid duration \"6\""},
      {"interval as a list", "library:\n  scan_interval: [6h]\n",
       "line 2, column 18: library.scan_interval: want a duration, found a sequence"},
      {"key given twice", "log:\n  level: debug\n  level: info\n",
       "line 3, column 3: duplicate key \"log.level\""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    auto path = writeFile("bad.yaml", tc.yaml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg);
    const std::string prefix = "parse config \"" + path + "\": yaml: ";
    const auto &msg = cfg.error().message();
    if (tc.cause)
      EXPECT_EQ(msg, prefix + *tc.cause);
    else
      EXPECT_TRUE(msg.starts_with(prefix) && msg.size() > prefix.size()) << msg;
  }
}

TEST_F(ConfigTest, ReadErrors) {
  // A folder cannot be read as a file, even by root.
  auto odd = dir_ / "conf\"ig\tdir";
  fs::create_directory(odd);
  auto cfg = Load(odd.string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "read config \"" + dir_.string() + "/conf\\\"ig\\tdir\": read " +
                                       odd.string() + ": is a directory");

  // A path through a regular file is an error, not a missing file.
  auto file = writeFile("plain", "server: {}\n");
  cfg = Load(file + "/tamberlo.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "read config \"" + file + "/tamberlo.yaml\": open " + file +
                                       "/tamberlo.yaml: not a directory");
}

TEST_F(ConfigTest, UnreadableFile) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  auto path = writeFile("secret.yaml", "server: {}\n");
  fs::permissions(path, fs::perms::none);
  auto cfg = Load(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "read config \"" + path + "\": open " + path + ": permission denied");
}

struct EnvCase {
  std::string name;
  std::map<std::string, std::string> vars;
  std::function<void(Config &)> expect; // applied to the base record
};

// A record as a file might have left it, every field away from its default.
Config fileRecord() {
  Config c;
  c.Server.Address = "file:1";
  c.Database.URL = "postgres://file";
  c.Log.Level = "Debug";
  c.Log.Format = "JSON";
  c.Auth.AdminBootstrap = {"fileuser", "filepass"};
  c.Auth.SecretKeyFile = "/file/key";
  c.Library.ScanPaths = {"/a", "/b"};
  c.Library.ScanOnStartup = true;
  c.Library.ScanInterval = std::chrono::hours(1);
  c.Subsonic.AllowPlaintextPassword = true;
  return c;
}

TEST_F(ConfigTest, EnvironmentOverlay) {
  std::vector<EnvCase> cases = {
      {"nothing set", {}, [](Config &) {}},
      {"set to empty empties text fields",
       {{"VOLUTRA_SERVER_ADDRESS", ""},
        {"VOLUTRA_DATABASE_URL", ""},
        {"VOLUTRA_LOG_LEVEL", ""},
        {"VOLUTRA_LOG_FORMAT", ""},
        {"VOLUTRA_AUTH_ADMIN_USERNAME", ""},
        {"VOLUTRA_AUTH_ADMIN_PASSWORD", ""},
        {"VOLUTRA_AUTH_SECRET_KEY_FILE", ""},
        {"VOLUTRA_LIBRARY_SCAN_PATHS", ""}},
       [](Config &c) {
         c.Server.Address = "";
         c.Database.URL = "";
         c.Log.Level = "";
         c.Log.Format = "";
         c.Auth.AdminBootstrap = {"", ""};
         c.Auth.SecretKeyFile = "";
         c.Library.ScanPaths = {};
       }},
      {"level and format lower-cased, not trimmed",
       {{"VOLUTRA_LOG_LEVEL", "WARNING"}, {"VOLUTRA_LOG_FORMAT", " Json "}},
       [](Config &c) {
         c.Log.Level = "warning";
         c.Log.Format = " json ";
       }},
      {"other text taken unchanged",
       {{"VOLUTRA_SERVER_ADDRESS", " [::1]:80 "},
        {"VOLUTRA_DATABASE_URL", "postgres://Env"},
        {"VOLUTRA_AUTH_ADMIN_USERNAME", "Admin"},
        {"VOLUTRA_AUTH_ADMIN_PASSWORD", " PaSS "},
        {"VOLUTRA_AUTH_SECRET_KEY_FILE", "/Keys/K"}},
       [](Config &c) {
         c.Server.Address = " [::1]:80 ";
         c.Database.URL = "postgres://Env";
         c.Auth.AdminBootstrap = {"Admin", " PaSS "};
         c.Auth.SecretKeyFile = "/Keys/K";
       }},
      {"watch off, interval set",
       {{"VOLUTRA_LIBRARY_WATCH", "false"}, {"VOLUTRA_LIBRARY_SCAN_INTERVAL", "10m"}},
       [](Config &c) {
         c.Library.Watch = false;
         c.Library.ScanInterval = std::chrono::minutes(10);
       }},
      {"words that are no boolean or duration are ignored",
       {{"VOLUTRA_LIBRARY_WATCH", "off"}, {"VOLUTRA_LIBRARY_SCAN_INTERVAL", "6 hours"}},
       [](Config &) {}},
      {"cache folder and cap",
       {{"VOLUTRA_CACHE_DIR", "/c"}, {"VOLUTRA_CACHE_MAX_BYTES", "2G"}},
       [](Config &c) {
         c.Cache.Dir = "/c";
         c.Cache.MaxBytes = std::int64_t{2} << 30;
       }},
      {"a cap that is no size is ignored", {{"VOLUTRA_CACHE_MAX_BYTES", "lots"}}, [](Config &) {}},
      {"web player folder",
       {{"VOLUTRA_WEB_DIR", "/srv/web"}},
       [](Config &c) { c.Web.Dir = "/srv/web"; }},
      {"transcoding",
       {{"VOLUTRA_TRANSCODING_DEFAULT_FORMAT", "aac"},
        {"VOLUTRA_TRANSCODING_MAX_CONCURRENT", "5"},
        {"VOLUTRA_TRANSCODING_CACHE_MAX_BYTES", "100MiB"}},
       [](Config &c) {
         c.Transcoding = {"aac", 5, 100 << 20};
       }},
      {"operations",
       {{"VOLUTRA_LOG_ACCESS", "0"},
        {"VOLUTRA_SERVER_TRUSTED_PROXIES", "127.0.0.1, ::1  192.168.0.0/16,"},
        {"VOLUTRA_METRICS_ADDRESS", ":9464"}},
       [](Config &c) {
         c.Log.Access = false;
         c.Server.TrustedProxies = {"127.0.0.1", "::1", "192.168.0.0/16"};
         c.Metrics.Address = ":9464";
       }},
      {"web clients elsewhere",
       {{"VOLUTRA_SERVER_CORS_ORIGINS", "https://player.example, http://localhost:5173"}},
       [](Config &c) {
         c.Server.CorsOrigins = {"https://player.example", "http://localhost:5173"};
       }},
      {"scan paths replace the list",
       {{"VOLUTRA_LIBRARY_SCAN_PATHS", "::/x:: /y :"}},
       [](Config &c) {
         c.Library.ScanPaths = {"/x", " /y "};
       }},
  };
  for (std::string word : {"0", "f", "F", "FALSE", "false", "False"})
    cases.push_back({"false word " + word,
                     {{"VOLUTRA_LIBRARY_SCAN_ON_STARTUP", word},
                      {"VOLUTRA_SUBSONIC_ALLOW_PLAINTEXT_PASSWORD", word}},
                     [](Config &c) {
                       c.Library.ScanOnStartup = false;
                       c.Subsonic.AllowPlaintextPassword = false;
                     }});
  for (std::string word : {"yes", "on", "no", "off", "", " false", "FaLsE", "2", "0 "})
    cases.push_back({"ignored word '" + word + "'",
                     {{"VOLUTRA_LIBRARY_SCAN_ON_STARTUP", word},
                      {"VOLUTRA_SUBSONIC_ALLOW_PLAINTEXT_PASSWORD", word}},
                     [](Config &) {}});

  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const char *name : kVariables)
      ::unsetenv(name);
    setEnv(tc.vars);
    Config cfg = fileRecord();
    applyEnv(cfg);
    Config want = fileRecord();
    tc.expect(want);
    EXPECT_EQ(cfg, want);
  }

  // True words, starting from false.
  for (std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE("true word " + word);
    setEnv({{"VOLUTRA_LIBRARY_SCAN_ON_STARTUP", word},
            {"VOLUTRA_SUBSONIC_ALLOW_PLAINTEXT_PASSWORD", word}});
    Config cfg;
    applyEnv(cfg);
    EXPECT_TRUE(cfg.Library.ScanOnStartup);
    EXPECT_TRUE(cfg.Subsonic.AllowPlaintextPassword);
  }
}

TEST_F(ConfigTest, LayersApplyInOrder) {
  auto path =
      writeFile("tamberlo.yaml", "server:\n  address: file:1\n"
                                 "log:\n  level: DEBUG\n"
                                 "library:\n  scan_paths: [/a, /b]\n  scan_on_startup: true\n"
                                 "database:\n  url: postgres://file\n");
  setEnv({{"VOLUTRA_LOG_LEVEL", "  WARN  "},
          {"VOLUTRA_LOG_FORMAT", " json"},
          {"VOLUTRA_LIBRARY_SCAN_PATHS", ""},
          {"VOLUTRA_LIBRARY_SCAN_ON_STARTUP", "yes"},
          {"VOLUTRA_DATABASE_URL", ""}});
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Address, "file:1");    // file over default
  EXPECT_EQ(cfg->Log.Level, "  warn  ");       // variable over file
  EXPECT_TRUE(cfg->Library.ScanPaths.empty()); // empty variable clears the file's list
  EXPECT_TRUE(cfg->Library.ScanOnStartup);     // unknown boolean word keeps the file's value
  EXPECT_EQ(cfg->Database.URL, "");

  // The logger trims the level word but not the format word.
  auto sink = [](std::string_view) {};
  EXPECT_TRUE(logging::New(sink, cfg->Log.Level, "text"));
  auto log = logging::New(sink, cfg->Log.Level, cfg->Log.Format);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "unknown log format \" json\" (want text|json)");

  // The file's upper-case level word is accepted as it stands.
  ::unsetenv("VOLUTRA_LOG_LEVEL");
  cfg = Load(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Log.Level, "DEBUG");
  EXPECT_TRUE(logging::New(sink, cfg->Log.Level, "text"));

  // The environment applies when the file is missing too.
  cfg = Load((dir_ / "missing.yaml").string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Log.Format, " json");
  EXPECT_TRUE(cfg->Library.ScanPaths.empty());
}

TEST_F(ConfigTest, ParseFailureWinsOverEnvironment) {
  setEnv({{"VOLUTRA_SERVER_ADDRESS", ":1"}});
  EXPECT_FALSE(Load(writeFile("bad.yaml", "server: [\n")));
}

TEST(SplitPaths, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {":", {}},
      {":::", {}},
      {"/music", {"/music"}},
      {"/a:/b", {"/a", "/b"}},
      {"/a::/b", {"/a", "/b"}},
      {":/a:/b:", {"/a", "/b"}},
      {" /a : /b ", {" /a ", " /b "}},
      {"/b:/a:/b", {"/b", "/a", "/b"}},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(splitPaths(tc.text), tc.want) << "text: '" << tc.text << "'";
}

TEST(ParseDuration, Cases) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<nanoseconds> want; // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"3s", 3s},
      {"10m", 10min},
      {"6h", 6h},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5m", 30s},
      {"2.h", 2h},
      {"300ms", 300ms},
      {"7us", 7us},
      {"7\u00b5s", 7us},
      {"9ns", 9ns},
      {"+5s", 5s},
      {"-1m", -1min},
      {"", std::nullopt},
      {"6", std::nullopt},
      {"h", std::nullopt},
      {".s", std::nullopt},
      {"6d", std::nullopt},
      {"6 h", std::nullopt},
      {"3s ", std::nullopt},
      {"--1s", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = parseDuration(tc.text);
    if (!tc.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid duration \"" + tc.text + "\"");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *tc.want);
    }
  }
}

TEST(ParseByteSize, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1", 1},
      {"1073741824", std::int64_t{1} << 30},
      {"10B", 10},
      {"3K", 3 << 10},
      {"3KB", 3 << 10},
      {"3KiB", 3 << 10},
      {"512MiB", 512 << 20},
      {"2GB", std::int64_t{2} << 30},
      {"1GiB", std::int64_t{1} << 30},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {"1 MiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"1TiB", std::nullopt},
      {"9223372036854775807G", std::nullopt},
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseByteSize(text);
    if (want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid size \"" + text + "\"");
    }
  }
}

TEST_F(ConfigTest, CacheFolderDefaultsBesideTheKey) {
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(cacheDir({}).value_or(""), "/state/tamberlo/cache");
  EXPECT_EQ(cacheDir({.Dir = "/elsewhere"}).value_or(""), "/elsewhere");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_FALSE(cacheDir({}));
}

TEST_F(ConfigTest, DefaultSecretKeyFile) {
  struct Case {
    std::string name;
    std::optional<std::string> xdg, home;
    std::optional<std::string> want; // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"state home", "/state", "/home/u", "/state/tamberlo/secret.key"},
      {"state home with slash", "/state/", "/home/u", "/state/tamberlo/secret.key"},
      {"empty state home", "", "/home/u", "/home/u/.local/state/tamberlo/secret.key"},
      {"relative state home", "state", "/home/u", "/home/u/.local/state/tamberlo/secret.key"},
      {"home only", std::nullopt, "/home/u", "/home/u/.local/state/tamberlo/secret.key"},
      {"state home only", "/state", std::nullopt, "/state/tamberlo/secret.key"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"empty home", std::nullopt, "", std::nullopt},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    if (tc.xdg)
      ::setenv("XDG_STATE_HOME", tc.xdg->c_str(), 1);
    if (tc.home)
      ::setenv("HOME", tc.home->c_str(), 1);
    auto got = defaultSecretKeyFile();
    if (tc.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *tc.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

} // namespace
} // namespace tamberlo::config
