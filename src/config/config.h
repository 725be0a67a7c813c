// The operator's settings: built-in defaults, then an optional YAML file,
// then VOLUTRA_* environment variables. Filled once at start-up and read-only
// afterwards.
#pragma once

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::config {

struct ServerConfig {
  std::string Address = ":4533"; // host:port; an empty host listens everywhere
  // Reverse proxies whose X-Forwarded-For is believed: addresses or CIDR
  // ranges ("10.0.0.0/8", "::1").
  std::vector<std::string> TrustedProxies;
  // Origins ("https://player.example.org") whose pages may call the native
  // API with credentials; empty: same-origin only.
  std::vector<std::string> CorsOrigins;
  bool operator==(const ServerConfig &) const = default;
};

struct DatabaseConfig {
  std::string URL;
  bool operator==(const DatabaseConfig &) const = default;
};

struct LogConfig {
  std::string Level = "info";
  std::string Format = "text";
  bool Access = true; // one record per request
  bool operator==(const LogConfig &) const = default;
};

struct AdminBootstrapConfig {
  std::string Username;
  std::string Password; // empty: one is generated
  bool operator==(const AdminBootstrapConfig &) const = default;
};

struct AuthConfig {
  AdminBootstrapConfig AdminBootstrap;
  // Key that seals the Subsonic passwords at rest; empty means
  // defaultSecretKeyFile().
  std::string SecretKeyFile;
  bool operator==(const AuthConfig &) const = default;
};

struct LibraryConfig {
  std::vector<std::string> ScanPaths;
  bool ScanOnStartup = false;
  bool Watch = true;                        // scan the folders that change
  std::chrono::nanoseconds ScanInterval{0}; // a full scan this often; zero or less: never
  bool operator==(const LibraryConfig &) const = default;
};

struct SubsonicConfig {
  bool AllowPlaintextPassword = false;
  bool operator==(const SubsonicConfig &) const = default;
};

struct WebConfig {
  std::string Dir; // the web player's built files; empty: the build's own web/dist
  bool operator==(const WebConfig &) const = default;
};

struct CacheConfig {
  std::string Dir; // empty: defaultCacheDir()
  std::int64_t MaxBytes = std::int64_t{1} << 30;
  bool operator==(const CacheConfig &) const = default;
};

struct TranscodingConfig {
  std::string DefaultFormat = "mp3"; // when only a bit rate or an offset is asked
  int MaxConcurrent = 0;             // ffmpeg processes at once; zero or less: 2 per core
  std::int64_t CacheMaxBytes = std::int64_t{2} << 30; // kept whole transcodes, in the cache folder
  bool operator==(const TranscodingConfig &) const = default;
};

struct MetricsConfig {
  // A listener of its own for GET /metrics without credentials; empty: none
  // (the main listener still answers it to an administrator's API token).
  std::string Address;
  bool operator==(const MetricsConfig &) const = default;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  LogConfig Log;
  AuthConfig Auth;
  LibraryConfig Library;
  SubsonicConfig Subsonic;
  CacheConfig Cache;
  WebConfig Web;
  TranscodingConfig Transcoding;
  MetricsConfig Metrics;
  bool operator==(const Config &) const = default;
};

// Defaults, then the file at path (skipped when path is empty or the file does
// not exist), then the environment. Errors: "read config %q: <cause>",
// "parse config %q: <cause>".
Result<Config> Load(std::string_view path);

// Overlays the VOLUTRA_* variables onto cfg. A variable counts when it is set,
// even to the empty string; a boolean that is not one of 1/t/T/TRUE/true/True/
// 0/f/F/FALSE/false/False is ignored.
void applyEnv(Config &cfg);

// A duration as Go writes it: an optional sign, then one or more decimal
// numbers each with its unit (ns, us, µs, ms, s, m, h), such as "6h",
// "1h30m", "1.5s"; "0" alone is zero. Error: "invalid duration %q".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A size in bytes: a whole number, optionally followed by one of the units
// B, KiB, MiB, GiB (and K, M, G, KB, MB, GB as the same powers of 1024), such
// as "1073741824" or "512MiB"; at least 1. Error: "invalid size %q".
Result<std::int64_t> parseByteSize(std::string_view text);

// Splits a ":"-separated path list, dropping empty elements.
std::vector<std::string> splitPaths(std::string_view text);

// Where the secret key lives when the configuration names no file:
// $XDG_STATE_HOME/tamberlo/secret.key (an absolute XDG_STATE_HOME only), else
// $HOME/.local/state/tamberlo/secret.key. Fails when neither is usable.
Result<std::string> defaultSecretKeyFile();

// Where made images are kept when the configuration names no folder: the
// folder "cache" beside the default secret key file. Fails as it does.
Result<std::string> defaultCacheDir();

// The cache folder to use: the configured one, else defaultCacheDir().
Result<std::string> cacheDir(const CacheConfig &cfg);

// The key file to use: the configured one, else defaultSecretKeyFile().
// Error: "load secret key: ...".
Result<std::string> secretKeyFile(const AuthConfig &cfg);

} // namespace tamberlo::config
