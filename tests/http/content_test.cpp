/*
 * Checks file serving from the parsing of Range headers and dates up to the bytes a client reads
 * from a socket. The parsers are called directly with tables of input. ServeContentTest writes a
 * 1000-byte file, passes it through openFile, statFile and serveContent, and inspects the Response
 * without sending it. LiveContent makes the same three calls in the handler of a Server that runs
 * on its own thread, and talks to it over TCP. Both fixtures write their file in SetUp and keep
 * the same bytes in memory, so expected bodies are substrings of that copy.
 */
#include "content_support.h"
#include "harness/harness.h"
#include "http/content.h"
#include "http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamberlo::http {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::parseByteranges;
using testing::patternBytes;
using testing::TempDir;
using testing::wireBody;
using testing::writeFileAt;
using Kind = RangeSet::Kind;

// ---- Range headers ----

TEST(ParseRange, Table) {
  // A ByteRange holds an offset and a length, not a first and a last position: "bytes=90-" of 100
  // bytes is {90, 10}.
  struct Case {
    std::string header;
    std::int64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  };
  // A malformed range makes the whole header Invalid, even beside a good one, while a range past
  // the end is dropped and the header is Unsatisfiable only if none is left. Ranges that add up to
  // more than the content give Whole: 0-60 and 40-99 are 61 and 60 bytes, 121 of 100. The
  // twenty-digit start does not fit 64 bits and is Invalid, not merely out of reach.
  const std::vector<Case> cases = {
      {"", 100, Kind::Whole, {}},
      {"bytes=0-9", 100, Kind::Ranges, {{0, 10}}},
      {"bytes=0-0", 100, Kind::Ranges, {{0, 1}}},
      {"bytes=90-", 100, Kind::Ranges, {{90, 10}}},
      {"bytes=-10", 100, Kind::Ranges, {{90, 10}}},
      {"bytes=-1000", 100, Kind::Ranges, {{0, 100}}},  // suffix longer than the content
      {"bytes=95-1000", 100, Kind::Ranges, {{95, 5}}}, // end clamped
      {"bytes=99-99", 100, Kind::Ranges, {{99, 1}}},
      {"bytes=0-9,20-29", 100, Kind::Ranges, {{0, 10}, {20, 10}}},
      {"bytes=20-29,0-9", 100, Kind::Ranges, {{20, 10}, {0, 10}}}, // order kept
      {"bytes= 0-9 , 20 - 29 ", 100, Kind::Ranges, {{0, 10}, {20, 10}}},
      {"bytes=0-9,,20-29,", 100, Kind::Ranges, {{0, 10}, {20, 10}}}, // empty elements
      {"Bytes=0-9", 100, Kind::Ranges, {{0, 10}}},                   // unit in any case
      {"bytes=0-9,200-", 100, Kind::Ranges, {{0, 10}}}, // the unsatisfiable one is dropped
      {"bytes=100-", 100, Kind::Unsatisfiable, {}},
      {"bytes=100-200", 100, Kind::Unsatisfiable, {}},
      {"bytes=-0", 100, Kind::Unsatisfiable, {}},
      {"bytes=100-,200-", 100, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Whole, {}}, // an empty content has nothing to be out of
      {"bytes=-5", 0, Kind::Whole, {}},
      {"bytes=5-1", 100, Kind::Invalid, {}},
      {"bytes=0-9,5-1", 100, Kind::Invalid, {}},
      {"bytes=abc", 100, Kind::Invalid, {}},
      {"bytes=1-2-3", 100, Kind::Invalid, {}},
      {"bytes=-", 100, Kind::Invalid, {}},
      {"bytes=+1-2", 100, Kind::Invalid, {}},
      {"bytes=--5", 100, Kind::Invalid, {}},
      {"bytes=99999999999999999999-", 100, Kind::Invalid, {}},
      {"bytes=5", 100, Kind::Invalid, {}},
      {"bytes=", 100, Kind::Whole, {}},    // names no range at all
      {"items=0-9", 100, Kind::Whole, {}}, // a unit we do not serve is ignored
      {"bytes 0-9", 100, Kind::Whole, {}},
      {"bytes=0-,0-", 100, Kind::Whole, {}}, // more bytes than the content: ignored
      {"bytes=0-60,40-99", 100, Kind::Whole, {}},
  };
  for (const auto &c : cases) {
    auto got = parseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header << " size " << c.size;
    EXPECT_EQ(got.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

// The loop runs to kMaxRanges inclusive and so writes one range too many, as 0-0,2-2,4-4 and so
// on. The gaps keep neighbours from touching. The size of 10000 must stay above the last offset,
// or ranges would be dropped as out of reach and the count below would be off.
TEST(ParseRange, TooManyRangesServeTheWhole) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i <= kMaxRanges; ++i)
    header += (i ? "," : "") + std::to_string(i * 2) + "-" + std::to_string(i * 2);
  EXPECT_EQ(parseRange(header, 10000).kind, Kind::Whole);
  // Cutting at the last comma removes one range and leaves exactly kMaxRanges, which are all kept.
  header = header.substr(0, header.rfind(','));
  EXPECT_EQ(parseRange(header, 10000).ranges.size(), kMaxRanges);
}

// The header names the last byte itself, so the end is offset plus length minus one: 0 and 100
// give 0-99.
TEST(ByteRange, ContentRange) {
  EXPECT_EQ((ByteRange{0, 100}).contentRange(1000), "bytes 0-99/1000");
  EXPECT_EQ((ByteRange{999, 1}).contentRange(1000), "bytes 999-999/1000");
}

// ---- Dates ----

TEST(HTTPDate, ParsesTheThreeFormsAndFormatsOne) {
  sys_seconds want = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(formatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The third form pads a one-digit day with a space, hence the two spaces before the 6. The
  // second has a two-digit year, and 94 must become 1994.
  for (std::string text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto got = parseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_EQ(parseHTTPDate("Sat, 06-Nov-21 08:49:37 GMT"), std::nullopt); // short day, long form
  // That day was a Saturday, so the line above fails for its short day name alone. Here the year
  // 21 becomes 2021, where 94 became 1994.
  EXPECT_EQ(*parseHTTPDate("Saturday, 06-Nov-21 08:49:37 GMT"),
            sys_days{2021y / November / 6} + 8h + 49min + 37s);
  EXPECT_EQ(*parseHTTPDate("Thu Nov 16 08:49:37 1995"),
            sys_days{1995y / November / 16} + 8h + 49min + 37s);
  // Near misses must fail as a whole: a zone other than GMT, a one-digit day in the first form, a
  // day February lacks, hour 24, and a space after the end.
  for (std::string bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "1994-11-06T08:49:37Z"})
    EXPECT_EQ(parseHTTPDate(bad), std::nullopt) << bad;
}

// ---- Answers without a network ----

class ServeContentTest : public ::testing::Test {
protected:
  // Each test gets a fixture of its own, so a test may overwrite the file without touching the
  // others.
  void SetUp() override {
    bytes_ = patternBytes(1000);
    path_ = dir_ / "track.mp3";
    writeFileAt(path_, bytes_, modTime_);
  }

  // Opens the file anew for each call and takes size and time from the open file, so a test can
  // rewrite it first and serve the new state. An ETag reaches serveContent only through extra.
  Response serve(std::vector<std::pair<std::string, std::string>> requestHeaders,
                 Headers extra = {}, std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    for (auto &[k, v] : requestHeaders)
      req.headers.add(k, v);
    auto file = openFile(path_);
    EXPECT_TRUE(file) << file.error().message();
    auto info = statFile(**file);
    EXPECT_TRUE(info);
    // The Response has to keep the file open by itself, since wireBody reads from it after the
    // local handle here is gone.
    return serveContent(req, *file, info->size, info->modTime, "audio/mpeg", std::move(extra));
  }

  // The file's time has a fraction of a second, which HTTP dates drop.
  const Timestamp modTime_ = Timestamp(sys_days{2023y / April / 5} + 6h + 7min + 8s + 250ms);
  // This is modTime_ cut to the whole second. The two below lie one second to either side, the
  // smallest step an HTTP date can show.
  const std::string lastModified_ = "Wed, 05 Apr 2023 06:07:08 GMT";
  const std::string earlier_ = "Wed, 05 Apr 2023 06:07:07 GMT";
  const std::string later_ = "Wed, 05 Apr 2023 06:07:09 GMT";
  TempDir dir_;
  std::string path_;
  std::string bytes_;
};

TEST_F(ServeContentTest, WholeFile) {
  auto res = serve({});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(res.headers.get("Content-Length"), "1000");
  EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.headers.get("Last-Modified"), lastModified_);
  EXPECT_FALSE(res.headers.has("Content-Range"));
  EXPECT_EQ(wireBody(res), bytes_);
  EXPECT_TRUE(res.body.empty()) << "the body is never read into memory";
}

TEST_F(ServeContentTest, SingleRange) {
  auto res = serve({{"Range", "bytes=100-199"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.headers.get("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(res.headers.get("Content-Length"), "100");
  EXPECT_EQ(res.headers.get("Content-Type"), "audio/mpeg");
  // Both ends of a range are included, so 100-199 is 100 bytes.
  EXPECT_EQ(wireBody(res), bytes_.substr(100, 100));
}

TEST_F(ServeContentTest, SeveralRangesMakeAMultipartBodyOfExactLength) {
  // The last two ranges overlap, so bytes 993 to 999 are sent twice. The sum is 10 + 500 + 7 = 517
  // bytes, under the file's 1000, so the header is not ignored.
  auto res = serve({{"Range", "bytes=0-9,500-,-7"}});
  ASSERT_EQ(res.status, 206);
  // With several ranges each part carries its own Content-Range, and one on the answer would fit
  // none of them.
  EXPECT_FALSE(res.headers.has("Content-Range"));
  auto contentType = std::string(res.headers.get("Content-Type").value_or(""));
  auto body = wireBody(res);
  // The length must count the delimiters and part headers as well as the 517 bytes of data, so it
  // is compared with the assembled body.
  EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(body.size()));
  std::string error;
  auto parts = parseByteranges(contentType, body, error);
  ASSERT_TRUE(parts) << error;
  ASSERT_EQ(parts->size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"bytes 0-9/1000", bytes_.substr(0, 10)},
      {"bytes 500-999/1000", bytes_.substr(500)},
      {"bytes 993-999/1000", bytes_.substr(993)}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*parts)[i].headers["content-range"], want[i].first);
    EXPECT_EQ((*parts)[i].headers["content-type"], "audio/mpeg");
    EXPECT_EQ((*parts)[i].data, want[i].second) << i;
  }
  // A new boundary for every answer.
  auto again = serve({{"Range", "bytes=0-9,500-,-7"}});
  // The boundary is a parameter of Content-Type, so a new one shows as a different header value.
  EXPECT_NE(again.headers.get("Content-Type"), res.headers.get("Content-Type"));
}

TEST_F(ServeContentTest, UnsatisfiableAndInvalidRangesAre416WithTheSize) {
  // The last byte is 999, so 1000- starts just past the end; 5-1 runs backwards. parseRange tells
  // the two apart, but the answer is the same.
  for (std::string range : {"bytes=1000-", "bytes=5-1"}) {
    Headers extra;
    extra.set("ETag", "\"v1\"");
    extra.set("Content-Disposition", "attachment; filename=\"a.mp3\"");
    auto res = serve({{"Range", range}}, extra);
    EXPECT_EQ(res.status, 416) << range;
    EXPECT_EQ(res.headers.get("Content-Range"), "bytes */1000") << range;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8") << range;
    // The body is now an error text, so the date and the tag, which describe the file, must not go
    // with it.
    EXPECT_FALSE(res.headers.has("Last-Modified")) << range;
    EXPECT_FALSE(res.headers.has("ETag")) << range;
    EXPECT_TRUE(res.headers.has("Content-Disposition")) << range;
    EXPECT_FALSE(res.file) << range;
  }
}

// The path ends in .mp3 and the answer still says audio/flac, so the type comes from the argument
// and not from the name.
TEST_F(ServeContentTest, ExtraHeadersStayAndTheCallersTypeIsNotSniffed) {
  Headers extra;
  extra.set("Content-Disposition", "attachment; filename=\"x.flac\"");
  extra.set("ETag", "\"abc\"");
  Request req;
  req.method = "GET";
  auto file = openFile(path_);
  ASSERT_TRUE(file);
  // A PNG signature would make a sniffing server say image/png.
  auto res = serveContent(req, *file, 1000, modTime_, "audio/flac", extra);
  EXPECT_EQ(res.headers.get("Content-Type"), "audio/flac");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"x.flac\"");
  EXPECT_EQ(res.headers.get("ETag"), "\"abc\"");
}

TEST_F(ServeContentTest, ConditionalRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Only the POST rows give a method; the others rely on this default.
    std::string method = "GET";
  };
  const std::string etag = "\"v1\"";
  // The equal dates match only because the file's time is compared in whole seconds: 06:07:08.250
  // is later than 06:07:08 and would otherwise give 200 and 412. A tag condition switches off the
  // date condition of its kind, and a date that cannot be parsed counts as absent. On POST a
  // matching If-None-Match is a 412, as 304 is meant for reads.
  const std::vector<Case> cases = {
      {"If-Modified-Since equal", {{"If-Modified-Since", lastModified_}}, 304},
      {"If-Modified-Since later", {{"If-Modified-Since", later_}}, 304},
      {"If-Modified-Since earlier", {{"If-Modified-Since", earlier_}}, 200},
      {"If-Modified-Since unparsable", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-Modified-Since on POST", {{"If-Modified-Since", lastModified_}}, 200, "POST"},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", earlier_}}, 412},
      {"If-Unmodified-Since equal", {{"If-Unmodified-Since", lastModified_}}, 200},
      {"If-Unmodified-Since unparsable", {{"If-Unmodified-Since", "nope"}}, 200},
      {"If-Match same", {{"If-Match", etag}}, 200},
      {"If-Match in a list", {{"If-Match", "\"x\", " + etag}}, 200},
      {"If-Match star", {{"If-Match", "*"}}, 200},
      {"If-Match other", {{"If-Match", "\"x\""}}, 412},
      {"If-Match weak is never strong", {{"If-Match", "W/" + etag}}, 412},
      {"If-Match beats If-Unmodified-Since",
       {{"If-Match", etag}, {"If-Unmodified-Since", earlier_}},
       200},
      {"If-None-Match same", {{"If-None-Match", etag}}, 304},
      {"If-None-Match weak compares weakly", {{"If-None-Match", "W/" + etag}}, 304},
      {"If-None-Match star", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match other", {{"If-None-Match", "\"x\""}}, 200},
      {"If-None-Match same on POST", {{"If-None-Match", etag}}, 412, "POST"},
      {"If-None-Match other beats If-Modified-Since",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lastModified_}},
       200},
      {"If-None-Match same beats If-Modified-Since",
       {{"If-None-Match", etag}, {"If-Modified-Since", earlier_}},
       304},
      {"412 before 304", {{"If-Match", "\"x\""}, {"If-None-Match", etag}}, 412},
  };
  for (const auto &c : cases) {
    Headers extra;
    extra.set("ETag", etag);
    auto res = serve(c.headers, extra, c.method);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (res.status == 304 || res.status == 412) {
      EXPECT_FALSE(res.file) << c.name;
      EXPECT_TRUE(res.body.empty()) << c.name;
      EXPECT_FALSE(res.headers.has("Content-Type")) << c.name;
      EXPECT_FALSE(res.headers.has("Content-Length")) << c.name;
    }
  }
}

// Without a tag the date is the only validator a client can keep, so it stays on the 304. Once an
// ETag is there, the date is left out.
TEST_F(ServeContentTest, NotModifiedWithoutETagKeepsLastModified) {
  auto res = serve({{"If-Modified-Since", lastModified_}});
  EXPECT_EQ(res.status, 304);
  EXPECT_EQ(res.headers.get("Last-Modified"), lastModified_);
  Headers extra;
  extra.set("ETag", "\"v1\"");
  res = serve({{"If-None-Match", "\"v1\""}}, extra);
  EXPECT_EQ(res.status, 304);
  EXPECT_EQ(res.headers.get("ETag"), "\"v1\"");
  EXPECT_FALSE(res.headers.has("Last-Modified"));
}

// A failed If-Range is no error: the range is dropped and the whole file goes out with 200.
// Otherwise a client could join new bytes to an old partial copy. This is stricter than
// If-Modified-Since, where a later date also counts as a match.
TEST_F(ServeContentTest, IfRange) {
  struct Case {
    std::string ifRange;
    int status;
  };
  const std::vector<Case> cases = {
      {"\"v1\"", 206},      {"\"v2\"", 200},
      {"W/\"v1\"", 200}, // a weak tag never validates a range
      {lastModified_, 206}, {earlier_, 200},
      {later_, 200}, // a date must be the exact modification time
      {"garbage", 200},
  };
  for (const auto &c : cases) {
    Headers extra;
    extra.set("ETag", "\"v1\"");
    auto res = serve({{"Range", "bytes=0-9"}, {"If-Range", c.ifRange}}, extra);
    EXPECT_EQ(res.status, c.status) << c.ifRange;
    // The body is checked with the status, so a 200 that carried only the ten bytes would fail.
    EXPECT_EQ(wireBody(res), c.status == 206 ? bytes_.substr(0, 10) : bytes_) << c.ifRange;
  }
}

// A default Timestamp means the time is not known. Taken as a real date at the clock's epoch, it
// would be older than the 2023 date in the request and wrongly give 304.
TEST_F(ServeContentTest, UnknownModificationTimeDisablesDateConditions) {
  Request req;
  req.method = "GET";
  req.headers.add("If-Modified-Since", lastModified_);
  auto file = openFile(path_);
  ASSERT_TRUE(file);
  auto res = serveContent(req, *file, 1000, Timestamp{}, "audio/mpeg");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.has("Last-Modified"));
}

TEST_F(ServeContentTest, EmptyFileIgnoresRanges) {
  // Replaces the 1000 bytes from SetUp; serve then finds a size of zero. No range can be satisfied
  // in an empty file, yet the answer must be 200 and not 416.
  writeFileAt(path_, "", modTime_);
  auto res = serve({{"Range", "bytes=0-"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Length"), "0");
  EXPECT_EQ(wireBody(res), "");
}

TEST(OpenFile, ReportsMissingFilesAsNotFound) {
  auto file = openFile("/nonexistent/track.mp3");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(ErrorKind::NotFound));
  EXPECT_EQ(file.error().message(), "open /nonexistent/track.mp3: No such file or directory");
  // A directory opens without an error, so a caller that wants a file has to look at the directory
  // flag from statFile.
  TempDir dir;
  auto d = openFile(dir.path());
  ASSERT_TRUE(d);
  EXPECT_TRUE(statFile(**d)->directory);
}

// ---- Real bytes through a live server ----

class LiveContent : public ::testing::Test {
protected:
  void SetUp() override {
    bytes_ = patternBytes(3 << 20); // several sendfile chunks and socket buffers
    path_ = dir_ / "big.flac";
    writeFileAt(path_, bytes_, Timestamp(sys_days{2024y / January / 2} + 3h));
    ServerOptions options;
    // Port 0 lets the system pick a free port, so runs side by side do not collide; port() gives
    // the one chosen.
    options.address = "127.0.0.1:0";
    // The handler runs on the server's side while the test runs on its own thread. It only reads
    // path_, which does not change after SetUp.
    server_ = std::make_unique<Server>(options, [this](Request &req) {
      auto file = openFile(path_);
      if (!file)
        return plainError(404, "missing");
      auto info = statFile(**file);
      return serveContent(req, *file, info->size, info->modTime, "audio/flac");
    });
    // Listening comes before the thread starts, so the port is known and a client can connect at
    // once, even if serve() has yet to run.
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // The shutdown must come first, as serve() runs until then and join() would wait for it. The
  // join ends the thread before the members its handler uses are destroyed.
  void TearDown() override {
    (void)server_->shutdown(steady_clock::now() + 5s);
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }

  TempDir dir_;
  std::string path_;
  std::string bytes_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(LiveContent, SendsExactBytesForWholeRangeAndMultipartOnOneConnection) {
  harness::Client c(port());
  // Sends one GET on the shared connection and reads its answer; an empty range leaves the header
  // out.
  auto get = [&](std::string range) {
    std::string req = "GET /f HTTP/1.1\r\nHost: t\r\n";
    if (!range.empty())
      req += "Range: " + range + "\r\n";
    EXPECT_TRUE(c.send(req + "\r\n"));
    return c.read();
  };
  // Keep-alive: any byte too many or too few would garble the next answer.
  auto whole = get("");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("content-type"), "audio/flac");
  // Compared inside EXPECT_TRUE so that a failure does not print three megabytes.
  EXPECT_TRUE(whole->body == bytes_);

  // The range straddles 1 MiB, which is 1048576: six bytes lie before it and four after, so a slip
  // where one chunk ends and the next begins would show.
  auto one = get("bytes=1048570-1048579");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->header("content-range"), "bytes 1048570-1048579/3145728");
  EXPECT_EQ(one->body, bytes_.substr(1048570, 10));

  auto multi = get("bytes=0-99,2000000-2999999,-5");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  std::string error;
  auto parts = parseByteranges(multi->header("content-type"), multi->body, error);
  ASSERT_TRUE(parts) << error;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_TRUE((*parts)[0].data == bytes_.substr(0, 100));
  EXPECT_TRUE((*parts)[1].data == bytes_.substr(2000000, 1000000));
  EXPECT_TRUE((*parts)[2].data == bytes_.substr(bytes_.size() - 5));

  auto none = get("bytes=4000000-");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->header("content-range"), "bytes */3145728");

  // Sends back the Last-Modified of the first answer as it came, so what the server writes must
  // also be what it accepts.
  ASSERT_TRUE(c.send("GET /f HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: " +
                     whole->header("last-modified") + "\r\n\r\n"));
  auto cached = c.read();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_TRUE(cached->body.empty());
  EXPECT_EQ(get("bytes=0-0")->body, bytes_.substr(0, 1)); // still in step
}

// Leaves twice in the middle of the 3 MiB body, first with a plain close and then with a reset.
// The server shares this process, so a SIGPIPE from writing to a closed socket would by default
// end the whole test run.
TEST_F(LiveContent, ClientLeavingMidBodyDoesNotDisturbOthers) {
  for (bool reset : {false, true}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string req = "GET /f HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0); // the body has begun
    if (reset) {
      // Lingering for zero seconds makes close() drop unsent data and reset the connection.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
  }
  // A new connection must still get exact bytes after both departures.
  auto ok = harness::request(port(), "GET", "/f", {{"Range", "bytes=-3"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 206);
  EXPECT_EQ(ok->body, bytes_.substr(bytes_.size() - 3));
}

} // namespace
} // namespace tamberlo::http
