// Byte ranges and conditional requests side by side with nginx serving the
// same file: for every request of the table, status, Content-Range and the
// bytes must agree wherever both follow the same RFC 9110 rule. The rows
// where they part are marked with nginx's answer and the reason.
//
// nginx must be installed (scripts/lib/deps.sh installs nginx-light for the
// tests); without it the test fails rather than passing unseen.
#include "content_support.h"
#include "harness/harness.h"
#include "http/content.h"
#include "http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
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
using testing::writeFileAt;
using Reply = harness::HttpReply;

// The Range rows are written against this size: 9999 is the last byte, 10000 is the first start
// that cannot be satisfied, and the suffix of 20000 is longer than the file. A change here changes
// the expected statuses.
constexpr std::size_t kFileSize = 10000;
// A whole second, because HTTP dates carry no fraction. The three date strings below are this time
// and one second to either side of it, so the four values have to change together.
const Timestamp kModTime = Timestamp(sys_days{2023y / April / 5} + 6h + 7min + 8s);
const std::string kLastModified = "Wed, 05 Apr 2023 06:07:08 GMT";
const std::string kEarlier = "Wed, 05 Apr 2023 06:07:07 GMT";
const std::string kLater = "Wed, 05 Apr 2023 06:07:09 GMT";

// Looks only at these fixed places, not along PATH, and takes the first one that can be executed.
// An empty result stops the suite's set-up before nginx is started, and SetUp then fails the test.
std::string findNginx() {
  for (std::string p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (::access(p.c_str(), X_OK) == 0)
      return p;
  return {};
}

// Probes with a complete connection that is closed at once and carries no request. A refused
// connection gives false, so the set-up can call this repeatedly until nginx listens.
bool accepting(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Holds one file and two servers for the whole suite. SetUpTestSuite runs once and may return
// early, leaving later members null or empty; SetUp then turns that state into a failure before a
// test body runs. The members are static because the suite-level functions and the handler have no
// fixture object to use.
class NginxComparison : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bytes_ = patternBytes(kFileSize);
    std::filesystem::create_directories(*dir_ / "www");
    std::filesystem::create_directories(*dir_ / "tmp");
    path_ = *dir_ / "www/track.mp3";
    // Both servers read this one file, so the size and modification time behind their headers
    // agree.
    writeFileAt(path_, bytes_, kModTime);

    // Ours first: nginx's entity tag is learnt below and handed to it.
    ServerOptions options;
    // Port 0 lets the kernel choose; the tests ask the server for its port afterwards.
    options.address = "127.0.0.1:0";
    // The file is opened anew and the tag read anew for each request. That is why the server can
    // be started while etag_ is still empty: the tests send their requests only after the set-up
    // has filled it.
    ours_ = new Server(options, [](Request &req) {
      auto file = openFile(path_);
      if (!file)
        return plainError(404, "missing");
      auto info = statFile(**file);
      Headers extra;
      extra.set("ETag", etag_);
      return serveContent(req, *file, info->size, info->modTime, "audio/mpeg", extra);
    });
    if (!ours_->listen())
      return;
    // Serving gets its own thread so that the set-up can go on to nginx. The teardown ends it by
    // shutting the server down and then joining.
    oursThread_ = new std::thread([] { (void)ours_->serve(); });

    nginxBinary_ = findNginx();
    if (nginxBinary_.empty())
      return;
    // The configuration text needs a definite port number, so one is picked before the file is
    // written.
    nginxPort_ = harness::freePort();
    std::string d = dir_->path();
    std::ofstream conf(d + "/nginx.conf");
    // One foreground process, nothing written outside the directory.
    // "if_modified_since before" gives RFC 9110's rule (not modified when
    // the file is not newer than the date) instead of nginx's exact match.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  types { }\n  default_type audio/mpeg;\n"
         << "  sendfile on;\n  etag on;\n  if_modified_since before;\n"
         << "  server {\n    listen 127.0.0.1:" << nginxPort_ << ";\n"
         << "    root " << d << "/www;\n  }\n}\n";
    // Closing flushes the buffered text to disk, which must happen before nginx starts and reads
    // it.
    conf.close();
    // With the daemon and master process turned off, the child started here is itself the server,
    // so the signal sent in the teardown reaches the process that serves.
    nginx_ = new harness::Process(
        {nginxBinary_, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, {});
    // Up to 200 tries with 25 ms between them, about five seconds in all. If nginx never accepts,
    // the request below gets no reply and etag_ stays empty, which SetUp reports.
    for (int i = 0; i < 200 && !accepting(nginxPort_); ++i)
      std::this_thread::sleep_for(25ms);
    // Our handler sends nginx's tag as its own, so one If-Match, If-None-Match or If-Range value
    // means the same to both servers. The lookup uses lower case because the reply stores its
    // header names that way.
    if (auto r = harness::request(nginxPort_, "GET", "/track.mp3"))
      etag_ = r->header("etag");
  }

  static void TearDownTestSuite() {
    if (nginx_) {
      // SIGQUIT asks nginx for a graceful stop; wait kills it if it has not ended within five
      // seconds.
      nginx_->signal(SIGQUIT);
      (void)nginx_->wait(5s);
      delete nginx_;
    }
    // The order matters: the thread runs inside the server, so the server is shut down first, the
    // thread joined next, and only then are both deleted. Destroying a thread that is still
    // joinable would terminate the test program. The thread is null when listening failed.
    if (ours_) {
      (void)ours_->shutdown(steady_clock::now() + 5s);
      if (oursThread_) {
        oursThread_->join();
        delete oursThread_;
      }
      delete ours_;
    }
    // The directory goes last, since both servers work with files in it.
    delete dir_;
  }

  void SetUp() override {
    // The missing binary is checked first because it leaves the tag empty too, and the second
    // message would then blame a server that was never started.
    ASSERT_FALSE(nginxBinary_.empty())
        << "nginx is not installed: install nginx-light (scripts/lib/deps.sh does)";
    ASSERT_FALSE(etag_.empty()) << "nginx did not answer on port " << nginxPort_ << ": "
                                << (nginx_ ? nginx_->err() : "");
  }

  static std::optional<Reply> ask(unsigned short port,
                                  const std::vector<std::pair<std::string, std::string>> &h) {
    return harness::request(port, "GET", "/track.mp3", h);
  }

  // Plain pointers let TearDownTestSuite decide the order of destruction, and null marks a part
  // that was never created.
  static inline TempDir *dir_ = nullptr;
  static inline std::string path_;
  static inline std::string bytes_;
  static inline std::string etag_;
  static inline Server *ours_ = nullptr;
  static inline std::thread *oursThread_ = nullptr;
  static inline std::string nginxBinary_;
  static inline unsigned short nginxPort_ = 0;
  static inline harness::Process *nginx_ = nullptr;
};

struct Row {
  std::string name;
  // Sent unchanged to both servers.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;          // ours
  int nginxStatus = 0; // 0: the same as ours
  std::string why;     // for rows where nginx answers otherwise
};

// Parts of a multipart body as (Content-Range, bytes).
std::vector<std::pair<std::string, std::string>> partsOf(const Reply &r) {
  std::string error;
  auto parts = parseByteranges(r.header("content-type"), r.body, error);
  // A body that does not parse records a failure and yields an empty list, so two unreadable
  // replies cannot pass by comparing equal.
  EXPECT_TRUE(parts) << error;
  std::vector<std::pair<std::string, std::string>> out;
  if (parts)
    for (auto &p : *parts) {
      EXPECT_EQ(p.headers["content-type"], "audio/mpeg");
      // The order of arrival is kept. For "5000-5099,0-9,-5" both servers must therefore send
      // 5000-5099, then 0-9, then 9995-9999.
      out.emplace_back(p.headers["content-range"], p.data);
    }
  return out;
}

// Checks each status against the row first, then the headers and bytes that matter for that
// status. The checks do not stop the run, so one mismatch still lets the remaining rows be
// compared.
void compare(const Row &row, const Reply &ours, const Reply &nginx) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(ours.status, row.status);
  // A row marked 416 and 206 expects 416 from us and 206 from nginx; a row with only 304 expects
  // 304 from both.
  EXPECT_EQ(nginx.status, row.nginxStatus ? row.nginxStatus : row.status);
  if (ours.status != nginx.status)
    return; // a documented parting: nothing more to line up
  switch (ours.status) {
  case 200:
    EXPECT_EQ(ours.header("content-length"), nginx.header("content-length"));
    // A plain truth check keeps a mismatch from printing two bodies of 10000 bytes.
    EXPECT_TRUE(ours.body == nginx.body);
    EXPECT_EQ(ours.header("accept-ranges"), nginx.header("accept-ranges"));
    break;
  case 206:
    // The form of nginx's reply picks the branch, and ours must have the same form. Content-Length
    // is left out for multipart replies because the boundary text counts towards it.
    if (nginx.header("content-type").starts_with("multipart/byteranges")) {
      // Boundaries are random on both sides; nginx also puts a CRLF before
      // the first one. The parts must be the same.
      EXPECT_TRUE(ours.header("content-type").starts_with("multipart/byteranges; boundary="));
      EXPECT_EQ(partsOf(ours), partsOf(nginx));
    } else {
      EXPECT_EQ(ours.header("content-type"), nginx.header("content-type"));
      EXPECT_EQ(ours.header("content-range"), nginx.header("content-range"));
      EXPECT_EQ(ours.header("content-length"), nginx.header("content-length"));
      EXPECT_TRUE(ours.body == nginx.body);
    }
    break;
  case 416:
    // Bodies differ: nginx sends an HTML page, we a plain-text line.
    EXPECT_EQ(ours.header("content-range"), nginx.header("content-range"));
    break;
  case 304:
    EXPECT_TRUE(ours.body.empty());
    // The tags can be equal only because our handler was given nginx's; the check shows that a 304
    // still carries the tag.
    EXPECT_EQ(ours.header("etag"), nginx.header("etag"));
    break;
  default:
    break; // 412: nginx adds an HTML page, ours is empty
  }
}

// Each row uses a fresh connection to each server. A missing reply ends the table at that row, as
// the assertion returns from this function.
void runTable(const std::vector<Row> &rows, unsigned short oursPort, unsigned short nginxPort) {
  for (const auto &row : rows) {
    auto ours = harness::request(oursPort, "GET", "/track.mp3", row.headers);
    auto nginx = harness::request(nginxPort, "GET", "/track.mp3", row.headers);
    ASSERT_TRUE(ours) << row.name;
    ASSERT_TRUE(nginx) << row.name;
    compare(row, *ours, *nginx);
  }
}

TEST_F(NginxComparison, ByteRanges) {
  // Worked against 10000 bytes: the suffix of 100 means 9900-9999, and 9990-20000 is cut to the
  // ten bytes 9990-9999. The pair "0-,0-" asks for 20000 bytes, more than the file holds, so the
  // whole file is sent with 200.
  const std::vector<Row> rows = {
      {"no range", {}, 200},
      {"first 100 bytes", {{"Range", "bytes=0-99"}}, 206},
      {"one byte", {{"Range", "bytes=0-0"}}, 206},
      {"last byte", {{"Range", "bytes=9999-9999"}}, 206},
      {"open-ended", {{"Range", "bytes=9000-"}}, 206},
      {"suffix", {{"Range", "bytes=-100"}}, 206},
      {"suffix longer than the file", {{"Range", "bytes=-20000"}}, 206},
      {"end past the file", {{"Range", "bytes=9990-20000"}}, 206},
      {"unit in capitals", {{"Range", "BYTES=10-19"}}, 206},
      {"blanks around the ranges", {{"Range", "bytes= 0-9 , 20-29"}}, 206},
      {"two ranges", {{"Range", "bytes=0-9,20-29"}}, 206},
      {"three ranges out of order", {{"Range", "bytes=5000-5099,0-9,-5"}}, 206},
      {"overlapping ranges are not merged", {{"Range", "bytes=0-9,5-14"}}, 206},
      {"one of two satisfiable", {{"Range", "bytes=0-9,20000-"}}, 206},
      {"start at the size", {{"Range", "bytes=10000-"}}, 416},
      {"beyond the end", {{"Range", "bytes=20000-30000"}}, 416},
      {"zero suffix", {{"Range", "bytes=-0"}}, 416},
      {"last before first", {{"Range", "bytes=5-1"}}, 416},
      {"not a number", {{"Range", "bytes=abc"}}, 416},
      {"more bytes than the file", {{"Range", "bytes=0-,0-"}}, 200},
      {"another unit", {{"Range", "items=0-9"}}, 200},
      {"an invalid range among valid ones",
       {{"Range", "bytes=0-9,5-1"}},
       416,
       206,
       "an invalid element voids the whole header for us (as Go's ServeContent); nginx "
       "skips it and serves the rest"},
      {"empty list elements",
       {{"Range", "bytes=0-9,,20-29"}},
       206,
       416,
       "RFC 9110 5.6.1 asks recipients to skip empty list elements; nginx rejects them"},
      {"no range after the unit", {{"Range", "bytes="}}, 200},
  };
  runTable(rows, ours_->port(), nginxPort_);
}

TEST_F(NginxComparison, ConditionalRequests) {
  // Well formed but never this file's tag: nginx builds its tag from the modification time and the
  // size, and neither is zero here.
  const std::string other = "\"0-0\"";
  // Built when the test runs, because etag_ is known only after the set-up. The weak rows differ
  // by header: If-Match and If-Range need a strong match, so a W/ tag gives 412 and a full 200,
  // while If-None-Match compares weakly and gives 304. A date in If-Range must equal the
  // modification time exactly, so even one second later brings the whole file.
  const std::vector<Row> rows = {
      {"If-Modified-Since equal", {{"If-Modified-Since", kLastModified}}, 304},
      {"If-Modified-Since later", {{"If-Modified-Since", kLater}}, 304},
      {"If-Modified-Since earlier", {{"If-Modified-Since", kEarlier}}, 200},
      {"If-Modified-Since unparsable", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-Modified-Since in RFC 850 form",
       {{"If-Modified-Since", "Wednesday, 05-Apr-23 06:07:08 GMT"}},
       304},
      {"If-Modified-Since in asctime form",
       {{"If-Modified-Since", "Wed Apr  5 06:07:08 2023"}},
       304},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", kEarlier}}, 412},
      {"If-Unmodified-Since equal", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"If-Match same", {{"If-Match", etag_}}, 200},
      {"If-Match star", {{"If-Match", "*"}}, 200},
      {"If-Match other", {{"If-Match", other}}, 412},
      {"If-Match in a list", {{"If-Match", other + ", " + etag_}}, 200},
      {"If-Match weak", {{"If-Match", "W/" + etag_}}, 412},
      {"If-None-Match same", {{"If-None-Match", etag_}}, 304},
      {"If-None-Match weak", {{"If-None-Match", "W/" + etag_}}, 304},
      {"If-None-Match star", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match other", {{"If-None-Match", other}}, 200},
      {"If-None-Match in a list", {{"If-None-Match", other + ", " + etag_}}, 304},
      {"If-None-Match other with If-Modified-Since equal",
       {{"If-None-Match", other}, {"If-Modified-Since", kLastModified}},
       200},
      {"If-Range same tag", {{"Range", "bytes=0-9"}, {"If-Range", etag_}}, 206},
      {"If-Range other tag", {{"Range", "bytes=0-9"}, {"If-Range", other}}, 200},
      {"If-Range weak tag", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + etag_}}, 200},
      {"If-Range same date", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206},
      {"If-Range later date", {{"Range", "bytes=0-9"}, {"If-Range", kLater}}, 200},
      {"If-Range with two ranges", {{"Range", "bytes=0-9,100-109"}, {"If-Range", etag_}}, 206},
      {"If-Modified-Since earlier with a range",
       {{"Range", "bytes=0-9"}, {"If-Modified-Since", kEarlier}},
       206},
      {"If-Match same with an unsatisfiable range",
       {{"Range", "bytes=20000-"}, {"If-Match", etag_}},
       416},
      {"If-Match same, If-Unmodified-Since earlier",
       {{"If-Match", etag_}, {"If-Unmodified-Since", kEarlier}},
       200,
       412,
       "RFC 9110 13.2.2: If-Unmodified-Since is evaluated only without If-Match; nginx "
       "evaluates both"},
      {"If-None-Match same, If-Modified-Since earlier",
       {{"If-None-Match", etag_}, {"If-Modified-Since", kEarlier}},
       304,
       200,
       "RFC 9110 13.1.3: If-Modified-Since is ignored when If-None-Match is present; nginx "
       "wants both to say not modified"},
      {"If-Unmodified-Since unparsable",
       {{"If-Unmodified-Since", "nope"}},
       200,
       412,
       "RFC 9110 13.1.4: an invalid date must be ignored; nginx fails the precondition"},
  };
  runTable(rows, ours_->port(), nginxPort_);
}

} // namespace
} // namespace tamberlo::http
