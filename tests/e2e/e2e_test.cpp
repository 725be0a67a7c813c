// What a new user does: start the server through the README's run command on
// a small library with a private database, read the credentials from the
// banner, use it as a Subsonic client and as a native client, stop it.
#include "common/crypto.h"
#include "harness/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Where a web client of the native API is served from in this test.
const std::string kPlayerOrigin = "http://player.example:8080";

int sh(const std::string &command) {
  return std::system(command.c_str());
}

std::string bannerValue(const std::string &err, const std::string &label) {
  std::smatch m;
  std::regex re(label + R"(:\s+(\S+))");
  return std::regex_search(err, m, re) ? m[1].str() : std::string();
}

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tamberlo-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "music/Alpha/First");
    fs::create_directories(dir_ / "music/Beta");
    const std::string tone = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=2 ";
    ASSERT_EQ(sh(tone +
                 "-metadata artist=Alpha -metadata album=First -metadata title='Song One' "
                 "-metadata track=1 -metadata date=2001 " +
                 (dir_ / "music/Alpha/First/01.mp3").string()),
              0);
    ASSERT_EQ(sh(tone +
                 "-metadata artist=Alpha -metadata album=First -metadata title='Song Two' "
                 "-metadata track=2 " +
                 (dir_ / "music/Alpha/First/02.flac").string()),
              0);
    ASSERT_EQ(sh(tone + "-metadata artist=Beta -metadata album=Second -metadata title='Other' " +
                 (dir_ / "music/Beta/x.ogg").string()),
              0);
    ASSERT_EQ(sh("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " +
                 (dir_ / "music/Alpha/First/cover.jpg").string()),
              0);
  }
  void TearDown() override {
    sh("bash -c 'source " TAMBERLO_SOURCE_DIR "/scripts/lib/postgres.sh && pg_stop " +
       (dataDir() / "postgres").string() + "' >/dev/null 2>&1");
    fs::remove_all(dir_);
    if (madeSystemDataDir_)
      ::rmdir(kSystemDataDir);
  }

  // The run command's default data folder: /var/lib/tamberlo for root, under
  // HOME for others. Root's is replaced, for the command only, by a folder of
  // the test (see runCommand), which is where its files then lie.
  fs::path dataDir() const {
    return ::geteuid() == 0 ? dir_ / "data" : dir_ / "home/.local/share/tamberlo";
  }

  // scripts/run as a new user starts it: a HOME of mode 0700, as root's is
  // on a fresh machine, and no data folder named. As root it runs in a
  // private mount namespace where the test's folder stands in for
  // /var/lib/tamberlo, so the machine's own state is never touched.
  std::vector<std::string> runCommand() {
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "home", fs::perms::owner_all, fs::perm_options::replace);
    const std::string run = TAMBERLO_SOURCE_DIR "/scripts/run";
    const std::string music = (dir_ / "music").string();
    if (::geteuid() != 0)
      return {"/bin/bash", run, music};
    fs::create_directories(dir_ / "data");
    madeSystemDataDir_ = ::mkdir(kSystemDataDir, 0755) == 0;
    // The shell passes SIGTERM on to the server and exits with its status.
    const std::string script = "mount --bind \"$1\" " + std::string(kSystemDataDir) +
                               " || exit 1\n"
                               "trap 'kill -TERM $child; wait $child; exit $?' TERM\n"
                               "bash \"$2\" \"$3\" & child=$!\n"
                               "wait $child\n";
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/bash",
            "-c",
            script,
            "run-as-root",
            (dir_ / "data").string(),
            run,
            music};
  }

  static constexpr const char *kSystemDataDir = "/var/lib/tamberlo";
  fs::path dir_;
  bool madeSystemDataDir_ = false;
};

TEST_F(EndToEnd, RunCommandServesBothApis) {
  unsigned short port = harness::freePort();
  harness::Process server(runCommand(),
                          {{"HOME", (dir_ / "home").string()},
                           {"TAMBERLO_DATA_DIR", harness::kUnset},
                           {"XDG_STATE_HOME", harness::kUnset},
                           {"VOLUTRA_DATABASE_URL", harness::kUnset},
                           {"VOLUTRA_CONFIG", harness::kUnset},
                           {"VOLUTRA_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                           {"VOLUTRA_AUTH_ADMIN_PASSWORD", harness::kUnset},
                           {"VOLUTRA_AUTH_SECRET_KEY_FILE", harness::kUnset},
                           {"VOLUTRA_SERVER_CORS_ORIGINS", kPlayerOrigin}});
  // The run command may build first.
  ASSERT_TRUE(server.waitForOutput("library scan complete", 30min)) << server.out() << server.err();

  const std::string err = server.err();
  const std::string password = bannerValue(err, "password");
  const std::string apiToken = bannerValue(err, "api_token");
  ASSERT_EQ(password.size(), 24u) << err;
  ASSERT_EQ(apiToken.size(), 43u) << err;
  EXPECT_TRUE(fs::exists(dataDir() / "postgres/data/PG_VERSION"));
  EXPECT_TRUE(fs::exists(dataDir() / "secret.key"));
  EXPECT_EQ(fs::status(dir_ / "home").permissions(), fs::perms::owner_all);

  auto get = [&](const std::string &target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = harness::request(port, "GET", target, headers);
    EXPECT_TRUE(r) << target;
    return r.value_or(harness::HttpReply{});
  };
  const std::string salt = "c19b2d";
  const std::string auth =
      "u=admin&t=" + crypto::md5Hex(password + salt) + "&s=" + salt + "&v=1.16.1&c=e2e&f=json";
  auto subsonic = [&](const std::string &method, const std::string &params = "") {
    auto r = get("/rest/" + method + ".view?" + auth + (params.empty() ? "" : "&" + params));
    EXPECT_EQ(r.status, 200) << method;
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << r.body;
    EXPECT_EQ(body["subsonic-response"]["status"], "ok") << method << ": " << r.body;
    return body["subsonic-response"];
  };

  // Subsonic client.
  subsonic("ping");
  auto apiKeyPing = get("/rest/ping?apiKey=" + apiToken + "&f=json");
  EXPECT_NE(apiKeyPing.body.find("\"status\":\"ok\""), std::string::npos) << apiKeyPing.body;
  auto artists = subsonic("getArtists");
  std::string alphaID;
  for (auto &index : artists["artists"]["index"])
    for (auto &artist : index["artist"])
      if (artist["name"] == "Alpha")
        alphaID = artist["id"];
  ASSERT_FALSE(alphaID.empty()) << artists.dump();
  auto artist = subsonic("getArtist", "id=" + alphaID);
  std::string albumID = artist["artist"]["album"][0]["id"];
  auto album = subsonic("getAlbum", "id=" + albumID);
  ASSERT_EQ(album["album"]["song"].size(), 2u) << album.dump();
  std::string songID = album["album"]["song"][0]["id"];

  auto ranged = get("/rest/stream?" + auth + "&id=" + songID, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 100u);
  EXPECT_EQ(ranged.header("content-type"), "audio/mpeg");
  auto cover = get("/rest/getCoverArt?" + auth + "&id=" + albumID);
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.header("content-type"), "image/jpeg");
  EXPECT_EQ(cover.body.size(), fs::file_size(dir_ / "music/Alpha/First/cover.jpg"));
  auto found = subsonic("search3", "query=song");
  EXPECT_EQ(found["searchResult3"]["song"].size(), 2u) << found.dump();

  // Native client.
  auto login =
      harness::request(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                       json{{"username", "admin"}, {"password", password}}.dump());
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string token = json::parse(login->body)["token"];
  std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + token}};
  auto me = get("/api/me", bearer);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["username"], "admin") << me.body;
  auto search = get("/api/search?q=alp", bearer);
  EXPECT_EQ(search.status, 200);
  EXPECT_NE(search.body.find("\"Alpha\""), std::string::npos) << search.body;
  // Players and renderers probe media with HEAD: GET's header, no body, on
  // a connection that goes on serving (a transcode started for it stops).
  {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<std::string, Fields>> probes = {
        {"/rest/stream?" + auth + "&id=" + songID, {}},
        {"/rest/stream?" + auth + "&id=" + songID, {{"Range", "bytes=100-199"}}},
        {"/rest/stream?" + auth + "&id=" + songID + "&format=opus&maxBitRate=64", {}},
        {"/rest/getCoverArt?" + auth + "&id=" + albumID, {}},
        {"/rest/getAlbum?" + auth + "&id=" + albumID, {}},
        {"/api/tracks/" + songID + "/stream", bearer},
        {"/api/albums/" + albumID + "/cover", bearer},
        {"/api/albums/" + albumID, bearer},
    };
    harness::Client c(port);
    for (const auto &[target, fields] : probes) {
      SCOPED_TRACE(target.substr(0, 40));
      std::string head;
      for (const auto &[name, value] : fields)
        head += name + ": " + value + "\r\n";
      ASSERT_TRUE(c.send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n" + head + "\r\n"));
      auto probed = c.read(true);
      ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + head + "\r\n"));
      auto got = c.read();
      ASSERT_TRUE(probed && got);
      EXPECT_EQ(probed->status, got->status);
      EXPECT_LT(got->status, 300);
      for (const char *name : {"content-type", "content-length", "accept-ranges", "content-range",
                               "transfer-encoding"})
        EXPECT_EQ(probed->header(name), got->header(name)) << name;
      if (!got->header("content-length").empty()) {
        EXPECT_EQ(got->header("content-length"), std::to_string(got->body.size()));
      }
    }
  }

  // A web client served from elsewhere: the Subsonic API answers any origin,
  // its preflights too; the native API only the listed one.
  {
    auto preflight = harness::request(
        port, "OPTIONS", "/rest/ping.view",
        {{"Origin", "https://anywhere.example"}, {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->header("access-control-allow-origin"), "*");
    auto media = get("/rest/stream?" + auth + "&id=" + songID,
                     {{"Origin", "https://anywhere.example"}, {"Range", "bytes=0-9"}});
    EXPECT_EQ(media.status, 206);
    EXPECT_EQ(media.header("access-control-allow-origin"), "*");
    EXPECT_NE(media.header("access-control-expose-headers").find("Content-Range"),
              std::string::npos);

    auto listed = bearer;
    listed.emplace_back("Origin", kPlayerOrigin);
    auto mine = get("/api/me", listed);
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.header("access-control-allow-origin"), kPlayerOrigin);
    EXPECT_EQ(mine.header("access-control-allow-credentials"), "true");
    auto other = bearer;
    other.emplace_back("Origin", "https://anywhere.example");
    auto theirs = get("/api/me", other);
    EXPECT_EQ(theirs.status, 200);
    EXPECT_EQ(theirs.header("access-control-allow-origin"), "");
  }

  auto logout = harness::request(port, "POST", "/api/auth/logout", bearer);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 204);
  EXPECT_EQ(get("/api/me", bearer).status, 401);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(30s), 0) << server.err();
  EXPECT_NE(server.out().find("tamberlo stopped"), std::string::npos);
  // No secret reaches the log.
  for (const auto &secret : {password, apiToken, token})
    EXPECT_EQ(server.out().find(secret), std::string::npos);
}

} // namespace
} // namespace tamberlo
