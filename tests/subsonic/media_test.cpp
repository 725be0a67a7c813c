// stream, download, getCoverArt and scrobble against a real PostgreSQL and
// real files; the handlers are called directly with built requests.
#include "http/content.h"
#include "http/content_support.h"
#include "library/audio_fixture.h"
#include "media/transcoder.h"
#include "store/store.h"
#include "subsonic/authentication.h"
#include "subsonic/handlers.h"
#include "subsonic/protocol/params.h"
#include "support/read_all.h"
#include "support/seed.h"
#include "support/testdb.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tamberlo::subsonic {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using http::testing::parseByteranges;
using http::testing::patternBytes;
using http::testing::TempDir;
using http::testing::wireBody;
using http::testing::writeFileAt;
using testing::queryEscape;
using testing::requestWith;
using testing::validJSON;

const Timestamp kModTime = Timestamp(sys_days{2024y / March / 9} + 17h + 5min);
const std::string kLastModified = "Sat, 09 Mar 2024 17:05:00 GMT";

// The envelope of an answer that must be a Subsonic failure.
struct Failure {
  int code = -1;
  std::string message;
  bool operator==(const Failure &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Failure &f) {
  return os << f.code << " " << f.message;
}

Failure failureOf(const http::Response &res) {
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.file) << "an envelope carries no file";
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto doc = validJSON(res.body)["subsonic-response"];
  EXPECT_EQ(doc["status"], "failed");
  if (!doc.contains("error"))
    return {};
  return {doc["error"]["code"].get<int>(), doc["error"]["message"].get<std::string>()};
}

bool isOK(const http::Response &res) {
  if (res.status != 200 || res.file)
    return false;
  auto doc = validJSON(res.body)["subsonic-response"];
  return doc["status"] == "ok" && !doc.contains("error");
}

class MediaTest : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    handlers_ = newHandlers(poolPtr(), nullptr);
    // The scratch folder is the music folder files are served from.
    const std::vector<std::string> folders{dir_.path().string()};
    handlers_.roots = std::make_shared<library::Roots>(folders);
    handlers_.covers = std::make_shared<media::Covers>(nullptr, folders);
    artist_ = testdb::seedArtist(pool(), {"The Band", "Band, The", std::nullopt});
    if (HasFailure())
      return;
    albumDir_ = dir_ / "album";
    std::filesystem::create_directories(albumDir_);
    album_ = addAlbum("Record", std::nullopt);
    audio_ = patternBytes(5000);
    track_ = addTrack(album_, albumDir_ + "/01 song one.mp3", "mp3", audio_, 1);
  }

  store::Album addAlbum(const std::string &title, std::optional<std::string> cover) {
    return testdb::seedAlbum(
        pool(), {title, title, artist_.ID, std::nullopt, std::nullopt, std::move(cover)});
  }

  store::Track addTrack(const store::Album &album, const std::string &path,
                        const std::string &format, const std::string &bytes, int number) {
    if (!bytes.empty())
      writeFileAt(path, bytes, kModTime);
    store::TrackFields p;
    p.Title = baseName(path);
    p.AlbumID = album.ID;
    p.ArtistID = artist_.ID;
    p.TrackNumber = number;
    p.DiscNumber = 1;
    p.DurationMs = 1000;
    p.FilePath = path;
    p.FileSize = static_cast<std::int64_t>(bytes.size());
    p.FileFormat = format;
    return testdb::seedTrack(pool(), p);
  }

  // A listener holding every permission.
  static store::User listener() {
    store::User user;
    user.ID = *Uuid::parse("0123456789abcdef0123456789abcdef");
    user.Username = "alice";
    user.CanStream = user.CanDownload = user.CanChangePassword = user.CanScrobble = true;
    return user;
  }
  // A request of the listener.
  static http::Request asListener(std::string rawQuery) {
    auto req = requestWith(std::move(rawQuery));
    setUser(req, listener());
    return req;
  }
  static http::Request withID(const Uuid &id, std::string more = {}) {
    return asListener("id=" + id.toString() + more);
  }
  static http::Request withHeader(http::Request req, std::string name, std::string value) {
    req.headers.add(std::move(name), std::move(value));
    return req;
  }

  TempDir dir_;
  std::string albumDir_;
  Handlers handlers_;
  store::Artist artist_;
  store::Album album_;
  store::Track track_;
  std::string audio_;
};

// ---- stream and download ----

TEST_F(MediaTest, StreamSendsTheFileAsItIs) {
  auto req = withID(track_.ID);
  auto res = handlers_.stream(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.headers.get("Content-Length"), "5000");
  EXPECT_EQ(res.headers.get("Last-Modified"), kLastModified);
  EXPECT_FALSE(res.headers.has("Content-Disposition"));
  EXPECT_TRUE(wireBody(res) == audio_);
}

// A format other than the file's, a bit rate below it or an offset: the
// answer is ffmpeg's output, as the client's player decodes it.
TEST_F(MediaTest, StreamTranscodesWhenAFormatARateOrAnOffsetAsks) {
  const std::string flac = albumDir_ + "/tone.flac";
  library::testing::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4 '" + flac + "'");
  store::TrackFields p;
  p.Title = "Tone";
  p.AlbumID = album_.ID;
  p.ArtistID = artist_.ID;
  p.DurationMs = 4000;
  p.Bitrate = 900;
  p.FilePath = flac;
  p.FileFormat = "flac";
  const auto tone = testdb::seedTrack(pool(), p);
  p.FilePath = albumDir_ + "/broken.flac";
  writeFileAt(p.FilePath, "fLaC and nothing else", kModTime);
  const auto broken = testdb::seedTrack(pool(), p);

  struct Case {
    std::string query;
    std::string format; // ffprobe's name of what comes; empty: the file as it is
    double seconds = 0;
  };
  for (const auto &c : std::vector<Case>{{"&format=mp3&maxBitRate=128", "mp3", 4},
                                         {"&maxBitRate=96", "mp3", 4},
                                         // The file's own format over the
                                         // limit: the default format.
                                         {"&format=flac&maxBitRate=128", "mp3", 4},
                                         {"&format=wav&timeOffset=1", "mp3", 3},
                                         {"&format=ogg", "ogg", 4},
                                         {"&timeOffset=2.5&format=opus", "ogg", 1.5},
                                         {"&format=raw&maxBitRate=64&timeOffset=1", ""},
                                         {"&maxBitRate=abc&timeOffset=x", ""},
                                         {"&maxBitRate=-1", ""}}) {
    SCOPED_TRACE(c.query);
    auto req = withID(tone.ID, c.query);
    auto res = handlers_.stream(req);
    ASSERT_EQ(res.status, 200);
    if (c.format.empty()) {
      EXPECT_TRUE(res.file);
      continue;
    }
    ASSERT_TRUE(res.stream);
    const std::string out = dir_ / "out";
    std::ofstream(out, std::ios::binary)
        << testsupport::readToEnd(*res.stream->producer, res.stream->first);
    const auto probe = validJSON(
        library::testing::sh("ffprobe -v error -show_format -of json '" + out + "'"))["format"];
    EXPECT_EQ(probe["format_name"], c.format);
    EXPECT_NEAR(std::stod(probe["duration"].get<std::string>()), c.seconds, 0.2);
  }

  // A length for clients that want one: the rest of the track at the rate.
  auto req = withID(tone.ID, "&format=mp3&maxBitRate=128&estimateContentLength=true&timeOffset=1");
  auto res = handlers_.stream(req);
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(res.stream->length, 3 * 128000 / 8);

  for (const auto &[query, want] : std::vector<std::pair<std::string, Failure>>{
           {"&timeOffset=1e308", {0, "Offset past the end"}}}) {
    auto bad = withID(tone.ID, query);
    EXPECT_EQ(failureOf(handlers_.stream(bad)), want) << query;
  }
  auto unreadable = withID(broken.ID, "&format=mp3");
  EXPECT_EQ(failureOf(handlers_.stream(unreadable)), (Failure{0, "Transcoding failed"}));
}

// A player naming its file's own format (or one not made here, or a word of
// no format) gets the file as "raw" would send it, ranges and all.
TEST_F(MediaTest, StreamOfTheFilesOwnFormatSendsTheFile) {
  const std::string flac = albumDir_ + "/own.flac";
  library::testing::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=2 '" + flac + "'");
  std::string bytes;
  {
    std::ifstream in(flac, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  store::TrackFields p;
  p.Title = "Own";
  p.AlbumID = album_.ID;
  p.ArtistID = artist_.ID;
  p.DurationMs = 2000;
  p.Bitrate = 900;
  p.FilePath = flac;
  p.FileSize = static_cast<std::int64_t>(bytes.size());
  p.FileFormat = "flac";
  const auto own = testdb::seedTrack(pool(), p);

  for (const std::string &query : std::vector<std::string>{
           "&format=flac", "&format=FLAC", "&format=wav", "&format=m4a", "&format=..%2F..%2Fx",
           "&format=" + std::string(200, 'x'), "&format=fl%20ac", "&format=flac&maxBitRate=1000"}) {
    SCOPED_TRACE(query);
    auto req = withID(own.ID, query);
    auto whole = handlers_.stream(req);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.file);
    EXPECT_EQ(whole.headers.get("Content-Type"), "audio/flac");
    EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(bytes.size()));
    EXPECT_TRUE(wireBody(whole) == bytes);

    auto ranged = withHeader(withID(own.ID, query), "Range", "bytes=4-103");
    auto part = handlers_.stream(ranged);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.get("Content-Range"), "bytes 4-103/" + std::to_string(bytes.size()));
    EXPECT_TRUE(wireBody(part) == bytes.substr(4, 100));
  }
}

// With a cache, the first whole transcode is followed as ffmpeg writes it;
// the next request gets the kept file, ranges and all.
TEST_F(MediaTest, StreamServesAKeptTranscodeWithRanges) {
  auto cache = media::FileCache::open(dir_ / "transcodes", 64 << 20, media::transcodeTypes(),
                                      "transcode cache");
  ASSERT_TRUE(cache);
  handlers_.transcoder = std::make_shared<media::Transcoder>(media::TranscoderSettings{},
                                                             std::shared_ptr(std::move(*cache)));
  const std::string flac = albumDir_ + "/tone.flac";
  library::testing::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=2 '" + flac + "'");
  store::TrackFields p;
  p.Title = "Tone";
  p.AlbumID = album_.ID;
  p.ArtistID = artist_.ID;
  p.DurationMs = 2000;
  p.Bitrate = 900;
  p.FilePath = flac;
  p.FileFormat = "flac";
  const auto tone = testdb::seedTrack(pool(), p);

  auto req = withID(tone.ID, "&format=mp3");
  auto made = handlers_.stream(req);
  ASSERT_TRUE(made.stream);
  const std::string whole = testsupport::readToEnd(*made.stream->producer, made.stream->first);
  made = {};
  // Kept a moment after its reader has seen the end.
  const auto keptFile = [&] {
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "transcodes"))
      if (e.path().extension() == ".mp3")
        return true;
    return false;
  };
  for (int i = 0; i < 200 && !keptFile(); ++i)
    std::this_thread::sleep_for(10ms);

  auto ranged = withHeader(withID(tone.ID, "&format=mp3"), "Range", "bytes=100-199");
  auto kept = handlers_.stream(ranged);
  EXPECT_EQ(kept.status, 206);
  EXPECT_EQ(kept.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(kept.headers.get("Content-Length"), "100");
  EXPECT_TRUE(kept.headers.has("ETag"));
  EXPECT_EQ(wireBody(kept), whole.substr(100, 100));
}

TEST_F(MediaTest, DownloadAddsTheAttachmentName) {
  auto req = withID(track_.ID);
  auto res = handlers_.download(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(res.headers.get("Content-Disposition"),
            "attachment; filename=\"01 song one.mp3\"; filename*=UTF-8''01%20song%20one.mp3");
  EXPECT_TRUE(wireBody(res) == audio_);
}

// The name as RFC 6266 has it: percent-encoded UTF-8 in filename*, and
// printable ASCII in filename for clients that know no other.
TEST_F(MediaTest, DownloadNamesAreQuotedWithEscapes) {
  struct Case {
    std::string file;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"say \"hi\".mp3",
       R"(attachment; filename="say \"hi\".mp3"; filename*=UTF-8''say%20%22hi%22.mp3)"},
      {"back\\slash.mp3",
       R"(attachment; filename="back\\slash.mp3"; filename*=UTF-8''back%5Cslash.mp3)"},
      {"tab\there.mp3", R"(attachment; filename="tab_here.mp3"; filename*=UTF-8''tab%09here.mp3)"},
      {"café ünïcode.mp3", "attachment; filename=\"caf_ _n_code.mp3\"; "
                           "filename*=UTF-8''caf%C3%A9%20%C3%BCn%C3%AFcode.mp3"},
      {"100% ok;=.mp3",
       R"(attachment; filename="100_ ok;=.mp3"; filename*=UTF-8''100%25%20ok%3B%3D.mp3)"},
  };
  int n = 2;
  for (const auto &c : cases) {
    auto track = addTrack(album_, albumDir_ + "/" + c.file, "mp3", "data", n++);
    auto req = withID(track.ID);
    auto res = handlers_.download(req);
    EXPECT_EQ(res.headers.get("Content-Disposition"), c.disposition) << c.file;
  }
}

TEST_F(MediaTest, ContentTypeComesFromTheStoredFormat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FLAC", "audio/flac"},          {"flac", "audio/flac"},
      {"Mp3", "audio/mpeg"},           {"m4a", "audio/mp4"},
      {"opus", "audio/opus"},          {"xyz", "application/octet-stream"},
      {"", "application/octet-stream"}};
  int n = 2;
  for (const auto &[format, type] : cases) {
    // The bytes would sniff as PNG: the stored format decides all the same.
    auto track = addTrack(album_, albumDir_ + "/t" + std::to_string(n) + ".bin", format,
                          "\x89PNG\r\n\x1a\n", n);
    ++n;
    auto req = withID(track.ID);
    auto res = handlers_.stream(req);
    EXPECT_EQ(res.headers.get("Content-Type"), type) << format;
  }
}

TEST_F(MediaTest, RangesAndConditions) {
  {
    auto req = withHeader(withID(track_.ID), "Range", "bytes=0-99");
    auto res = handlers_.stream(req);
    EXPECT_EQ(res.status, 206);
    EXPECT_EQ(res.headers.get("Content-Range"), "bytes 0-99/5000");
    EXPECT_EQ(res.headers.get("Content-Length"), "100");
    EXPECT_EQ(res.headers.get("Content-Type"), "audio/mpeg");
    auto body = wireBody(res);
    EXPECT_EQ(body.size(), 100u);
    EXPECT_TRUE(body == audio_.substr(0, 100));
  }
  {
    auto req = withHeader(withID(track_.ID), "Range", "bytes=10-19,4990-");
    auto res = handlers_.download(req);
    ASSERT_EQ(res.status, 206);
    auto body = wireBody(res);
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(body.size()));
    std::string error;
    auto parts =
        parseByteranges(std::string(res.headers.get("Content-Type").value_or("")), body, error);
    ASSERT_TRUE(parts) << error;
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].headers["content-range"], "bytes 10-19/5000");
    EXPECT_EQ((*parts)[0].headers["content-type"], "audio/mpeg");
    EXPECT_TRUE((*parts)[0].data == audio_.substr(10, 10));
    EXPECT_EQ((*parts)[1].headers["content-range"], "bytes 4990-4999/5000");
    EXPECT_TRUE((*parts)[1].data == audio_.substr(4990));
    EXPECT_TRUE(res.headers.has("Content-Disposition"));
  }
  {
    auto req = withHeader(withID(track_.ID), "Range", "bytes=5000-");
    auto res = handlers_.stream(req);
    EXPECT_EQ(res.status, 416);
    EXPECT_EQ(res.headers.get("Content-Range"), "bytes */5000");
  }
  {
    auto req = withHeader(withID(track_.ID), "If-Modified-Since", kLastModified);
    auto res = handlers_.stream(req);
    EXPECT_EQ(res.status, 304);
    EXPECT_FALSE(res.file);
    EXPECT_TRUE(res.body.empty());
    EXPECT_FALSE(res.headers.has("Content-Length"));
  }
}

TEST_F(MediaTest, TrackFailures) {
  auto gone = addTrack(album_, albumDir_ + "/gone.mp3", "mp3", "x", 9);
  std::filesystem::remove(gone.FilePath);
  auto dirTrack = addTrack(album_, albumDir_, "mp3", "", 10); // a directory, not a file
  struct Case {
    std::string name;
    std::string query;
    Failure want;
  };
  const std::vector<Case> cases = {
      {"no id", "", {10, "Missing required parameter: id"}},
      {"empty id", "id=", {10, "Missing required parameter: id"}},
      {"unparsable id", "id=nope", {70, "Track not found"}},
      {"no such track", "id=" + std::string(32, 'a'), {70, "Track not found"}},
      {"an album's id", "id=" + album_.ID.toString(), {70, "Track not found"}},
      {"file deleted since the scan", "id=" + gone.ID.toString(), {70, "Track file not found"}},
      {"a directory", "id=" + dirTrack.ID.toString(), {70, "Track file not found"}},
  };
  for (const auto &c : cases)
    for (bool download : {false, true}) {
      auto req = asListener(c.query);
      auto res = download ? handlers_.download(req) : handlers_.stream(req);
      EXPECT_EQ(failureOf(res), c.want) << c.name << (download ? " (download)" : " (stream)");
    }
}

// Streaming needs the stream permission, downloading the download
// permission; administrators hold both whatever their row says. The
// permission is checked before the track is looked up.
TEST_F(MediaTest, StreamAndDownloadNeedTheirPermission) {
  struct Case {
    std::string name;
    bool admin, canStream, canDownload;
    bool streams, downloads;
  };
  const std::vector<Case> cases = {
      {"both", false, true, true, true, true},
      {"stream only", false, true, false, true, false},
      {"download only", false, false, true, false, true},
      {"neither", false, false, false, false, false},
      {"administrator without either", true, false, false, true, true},
  };
  const Failure refused{50, "User is not authorized for the given operation."};
  for (const auto &c : cases) {
    auto user = listener();
    user.IsAdmin = c.admin;
    user.CanStream = c.canStream;
    user.CanDownload = c.canDownload;
    for (bool download : {false, true}) {
      SCOPED_TRACE(c.name + (download ? " (download)" : " (stream)"));
      for (const auto &query : {"id=" + track_.ID.toString(), std::string("id=nope")}) {
        auto req = requestWith(query);
        setUser(req, user);
        auto res = download ? handlers_.download(req) : handlers_.stream(req);
        if (!(download ? c.downloads : c.streams)) {
          EXPECT_EQ(failureOf(res), refused) << query;
        } else if (query == "id=nope") {
          EXPECT_EQ(failureOf(res), (Failure{70, "Track not found"}));
        } else {
          EXPECT_EQ(res.status, 200);
          EXPECT_TRUE(wireBody(res) == audio_);
        }
      }
    }
  }
  // A request no user was authenticated for is refused.
  for (bool download : {false, true}) {
    auto req = requestWith("id=" + track_.ID.toString());
    auto res = download ? handlers_.download(req) : handlers_.stream(req);
    EXPECT_EQ(failureOf(res), refused) << download;
  }
}

TEST_F(MediaTest, FailuresFollowTheRequestedEncoding) {
  auto req = asListener("id=nope&f=xml");
  auto res = handlers_.stream(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/xml; charset=utf-8");
  auto root = testing::wellFormedXML(res.body);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(*root.children[0].attribute("code"), "70");
}

TEST_F(MediaTest, StoreFailureIsAGenericError) {
  auto closed = db::Pool::Create({}, url());
  ASSERT_TRUE(closed) << closed.error().message();
  (*closed)->Close();
  std::string log;
  auto broken = newHandlers(
      *closed, nullptr,
      std::make_shared<const logging::Logger>([&log](std::string_view line) { log += line; },
                                              logging::Level::Debug, logging::Format::Text));
  auto req = withID(track_.ID);
  EXPECT_EQ(failureOf(broken.stream(req)), (Failure{0, "Failed to load track"}));
  // The client gets the fixed message; the operator gets why, once, at warn.
  EXPECT_NE(log.find("level=WARN msg=\"subsonic request failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("answer=\"Failed to load track\" err="), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // Cover art reports any failed lookup as not found.
  req = withID(album_.ID);
  EXPECT_EQ(failureOf(broken.getCoverArt(req)), (Failure{70, "Cover art not found"}));
}

// ---- cover art ----

TEST_F(MediaTest, CoverArtByAlbumAndBySong) {
  std::string cover = patternBytes(700);
  writeFileAt(albumDir_ + "/cover.jpg", cover, kModTime);
  for (const auto &id : {album_.ID, track_.ID}) {
    auto req = withID(id);
    auto res = handlers_.getCoverArt(req);
    EXPECT_EQ(res.status, 200) << id.toString();
    EXPECT_EQ(res.headers.get("Content-Type"), "image/jpeg");
    EXPECT_EQ(res.headers.get("Content-Length"), "700");
    EXPECT_EQ(res.headers.get("Last-Modified"), kLastModified);
    EXPECT_TRUE(wireBody(res) == cover);
  }
  // Images take ranges and conditions like audio.
  auto req = withHeader(withID(album_.ID), "If-Modified-Since", kLastModified);
  EXPECT_EQ(handlers_.getCoverArt(req).status, 304);
}

TEST_F(MediaTest, EmbeddedCoverWithValidatorsAndSizes) {
  // A real MP3 carrying a 300x200 JPEG, the album's second track.
  const std::string picture =
      library::testing::sh("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=300x200 "
                           "-frames:v 1 -c:v mjpeg -f image2pipe -");
  auto pictured = addTrack(album_, albumDir_ + "/02 pictured.mp3", "mp3",
                           library::testing::readFile(library::testing::audioFiles().mp3), 2);
  library::testing::addPicture(pictured.FilePath, picture);
  ASSERT_TRUE(pool().Exec({}, "UPDATE tracks SET has_picture = true WHERE id = $1", {pictured.ID}));

  auto req = withID(album_.ID);
  auto res = handlers_.getCoverArt(req);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=86400");
  EXPECT_TRUE(wireBody(res) == picture);
  const std::string etag(res.headers.get("ETag").value_or(""));
  ASSERT_FALSE(etag.empty());
  req = withHeader(withID(album_.ID), "If-None-Match", etag);
  EXPECT_EQ(handlers_.getCoverArt(req).status, 304);

  // size= scales down; a size that is no size sends the picture as it is.
  req = withID(album_.ID, "&size=60");
  res = handlers_.getCoverArt(req);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/jpeg");
  EXPECT_NE(res.headers.get("ETag"), etag);
  EXPECT_LT(wireBody(res).size(), picture.size());
  for (std::string size : {"0", "-5", "999999", "abc"}) {
    req = withID(pictured.ID, "&size=" + size);
    EXPECT_TRUE(wireBody(handlers_.getCoverArt(req)) == picture) << size;
  }
}

TEST_F(MediaTest, StoredCoverPathComesFirstWhileItExists) {
  writeFileAt(albumDir_ + "/cover.jpg", "sidecar", kModTime);
  writeFileAt(dir_ / "Front.JPG", "stored", kModTime);
  auto album = addAlbum("With cover", dir_ / "Front.JPG");
  addTrack(album, albumDir_ + "/02.mp3", "mp3", "x", 1);
  auto req = withID(album.ID);
  auto res = handlers_.getCoverArt(req);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/jpeg"); // JPG in capitals
  EXPECT_EQ(wireBody(res), "stored");

  std::filesystem::remove(dir_ / "Front.JPG");
  res = handlers_.getCoverArt(req);
  EXPECT_EQ(wireBody(res), "sidecar");
}

TEST_F(MediaTest, CoverNamesBeforeFolderNames) {
  writeFileAt(albumDir_ + "/folder.jpg", "folder", kModTime);
  writeFileAt(albumDir_ + "/cover.png", "cover", kModTime);
  auto req = withID(album_.ID);
  auto res = handlers_.getCoverArt(req);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(wireBody(res), "cover");
}

TEST_F(MediaTest, DirectoryNamedLikeACoverIsSkipped) {
  std::filesystem::create_directories(albumDir_ + "/cover.jpg");
  writeFileAt(albumDir_ + "/folder.jpeg", "folder", kModTime);
  auto req = withID(album_.ID);
  auto res = handlers_.getCoverArt(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(wireBody(res), "folder");
}

TEST_F(MediaTest, CoverIsLookedForBesideTheFirstTrack) {
  // Track 1 lives in another folder than track 2; only its folder counts.
  auto album = addAlbum("Split", std::nullopt);
  std::filesystem::create_directories(dir_ / "one");
  std::filesystem::create_directories(dir_ / "two");
  addTrack(album, dir_ / "two/02.mp3", "mp3", "x", 2);
  addTrack(album, dir_ / "one/01.mp3", "mp3", "x", 1);
  writeFileAt(dir_ / "two/cover.jpg", "two", kModTime);
  auto req = withID(album.ID);
  EXPECT_EQ(failureOf(handlers_.getCoverArt(req)), (Failure{70, "Cover art not found"}));
  writeFileAt(dir_ / "one/folder.png", "one", kModTime);
  EXPECT_EQ(wireBody(handlers_.getCoverArt(req)), "one");
}

TEST_F(MediaTest, CoverArtFailures) {
  auto empty = addAlbum("No tracks", std::nullopt);
  auto stale = addAlbum("Stale", dir_ / "missing.jpg");
  auto dirCover = addAlbum("Directory cover", albumDir_);
  struct Case {
    std::string name;
    std::string query;
    Failure want;
  };
  const std::vector<Case> cases = {
      {"no id", "", {10, "Missing required parameter: id"}},
      {"unparsable id", "id=12345", {70, "Cover art not found"}},
      {"an artist's id", "id=" + artist_.ID.toString(), {70, "Cover art not found"}},
      {"unknown id", "id=" + std::string(36, '0'), {70, "Cover art not found"}},
      {"album without cover files", "id=" + album_.ID.toString(), {70, "Cover art not found"}},
      {"album without tracks", "id=" + empty.ID.toString(), {70, "Cover art not found"}},
      {"stale stored path, no tracks", "id=" + stale.ID.toString(), {70, "Cover art not found"}},
      {"stored path is a directory", "id=" + dirCover.ID.toString(), {70, "Cover art not found"}},
  };
  for (const auto &c : cases) {
    auto req = requestWith(c.query);
    EXPECT_EQ(failureOf(handlers_.getCoverArt(req)), c.want) << c.name;
  }
}

TEST(ImageContentType, ByExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/a/cover.jpg", "image/jpeg"},
      {"/m/a/Front.JPG", "image/jpeg"},
      {"/m/a/x.jpeg", "image/jpeg"},
      {"/m/a/x.Png", "image/png"},
      {"/m/a/x.gif", "image/gif"},
      {"/m/a/x.webp", "image/webp"},
      {"/m/a/x.bmp", "application/octet-stream"},
      {"/m/a/cover", "application/octet-stream"},
      {"/m/a.jpg/cover", "application/octet-stream"}, // the dot of a folder does not count
      {"/m/a/archive.jpg.zip", "application/octet-stream"},
  };
  for (const auto &[path, type] : cases)
    EXPECT_EQ(imageContentType(path), type) << path;
}

TEST(BaseName, LastElement) {
  EXPECT_EQ(baseName("/music/a/01 x.mp3"), "01 x.mp3");
  EXPECT_EQ(baseName("x.mp3"), "x.mp3");
  EXPECT_EQ(baseName("/music/a/"), "a");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), ".");
}

// ---- scrobble and now playing ----

// A submission (the default) counts a play; "submission=false" only says
// what plays now, on which player.
TEST_F(MediaTest, ScrobbleSubmitsPlaysOrNowPlaying) {
  const store::User user = listener();
  ASSERT_TRUE(pool().Exec({},
                          "INSERT INTO users (id, username, password_hash, api_token) "
                          "VALUES ($1, 'alice', 'x', 'x')",
                          {user.ID}));
  auto count = [&](std::string_view sql) {
    auto rows = pool().Query({}, sql);
    EXPECT_TRUE(rows);
    return rows ? std::stoi(std::string(rows->text(0, 0))) : -1;
  };
  auto plays = [&] { return count("SELECT coalesce(sum(play_count), 0) FROM track_annotations"); };
  auto notices = [&] { return count("SELECT count(*) FROM now_playing"); };
  const std::string unknownTrack = "ffffffff-ffff-ffff-ffff-ffffffffffff";

  struct Case {
    std::string name;
    std::string query;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"submission true", "&submission=true", false},
      {"submission 1", "&submission=1", false},
      {"no submission", "", false},
      {"submission empty", "&submission=", false},
      {"submission false", "&submission=false", true},
      {"submission FALSE", "&submission=FALSE", true},
  };
  Handlers handlers{poolPtr()};
  for (const auto &c : cases) {
    ASSERT_TRUE(pool().Exec({}, "DELETE FROM now_playing"));
    auto req = requestWith("id=" + track_.ID.toString() + "&c=phone" + c.query);
    setUser(req, user);
    const int before = plays();
    EXPECT_TRUE(isOK(handlers.scrobble(req))) << c.name;
    EXPECT_EQ(plays(), before + (c.announced ? 0 : 1)) << c.name;
    EXPECT_EQ(notices(), c.announced ? 1 : 0) << c.name;
  }

  // A second notice from the same player replaces the first, another
  // player's stands beside it; a track that does not exist is acknowledged
  // and not shown.
  for (const auto &[id, player] :
       std::vector<std::pair<std::string, std::string>>{{track_.ID.toString(), "phone"},
                                                        {track_.ID.toString(), "desktop"},
                                                        {unknownTrack, "phone"}}) {
    auto req = requestWith("id=" + id + "&c=" + player + "&submission=false");
    setUser(req, user);
    EXPECT_TRUE(isOK(handlers.scrobble(req))) << id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM now_playing WHERE user_id = '" + user.ID.toString() +
                  "' AND track_id = '" + track_.ID.toString() + "'"),
            2);

  // Without an authenticated user nothing can be recorded, and that is fine.
  auto anonymous = requestWith("id=" + track_.ID.toString() + "&submission=false");
  EXPECT_TRUE(isOK(handlers.scrobble(anonymous)));
}

// Without the scrobble permission a notice is acknowledged and forgotten;
// administrators hold the permission whatever their row says.
TEST_F(MediaTest, ScrobbleWithoutThePermissionIsIgnored) {
  auto user = listener();
  ASSERT_TRUE(pool().Exec({},
                          "INSERT INTO users (id, username, password_hash, api_token) "
                          "VALUES ($1, 'alice', 'x', 'x')",
                          {user.ID}));
  for (bool admin : {false, true}) {
    user.IsAdmin = admin;
    user.CanScrobble = false;
    Handlers handlers{poolPtr()};
    auto req = requestWith("id=" + track_.ID.toString() + "&submission=false");
    setUser(req, user);
    EXPECT_TRUE(isOK(handlers.scrobble(req))) << admin;
    auto rows = pool().Query({}, "SELECT count(*) FROM now_playing");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->text(0, 0), admin ? "1" : "0") << admin;
  }
}

TEST_F(MediaTest, ScrobbleFailures) {
  store::User user;
  user.Username = "bob";
  for (std::string submission : {"", "&submission=false", "&submission=true"}) {
    Handlers handlers{poolPtr()};
    auto req = requestWith("id=not-a-track" + submission);
    setUser(req, user);
    EXPECT_EQ(failureOf(handlers.scrobble(req)), (Failure{70, "Track not found"})) << submission;
    req = requestWith(submission.empty() ? "" : submission.substr(1));
    setUser(req, user);
    EXPECT_EQ(failureOf(handlers.scrobble(req)), (Failure{10, "Missing required parameter: id"}))
        << submission;
  }
}

} // namespace
} // namespace tamberlo::subsonic
