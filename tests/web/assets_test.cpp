// The web player's built files: which file, which copy and which headers
// each request gets.
#include "web/assets.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tamberlo::web {
namespace {

namespace fs = std::filesystem;

// Creates the parent folder first, since opening a stream does not do so. The stream is a
// temporary, so the file is flushed and closed by the end of the statement.
void write(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The body a file answer would send.
std::string bodyOf(const http::Response &res) {
  // Answers without a file, such as the 404, carry their text in body.
  if (!res.file)
    return res.body;
  std::string all;
  // A file answer lists ranges of the open file. They are read at their own offsets and joined in
  // order, and a short read fails the test.
  for (const auto &part : res.parts) {
    std::string piece(static_cast<std::size_t>(part.length), '\0');
    EXPECT_EQ(::pread(res.file->fd(), piece.data(), piece.size(), part.offset),
              static_cast<ssize_t>(piece.size()));
    all += piece;
  }
  return all;
}

class AssetsTest : public ::testing::Test {
protected:
  // Each copy has its own text, so the body alone tells which one was served. The icon has no
  // compressed copies, to test the fallback. Opening comes after the writes because it needs
  // index.html to be there.
  void SetUp() override {
    write(dir.path() / "index.html", "page");
    write(dir.path() / "index.html.gz", "page-gz");
    write(dir.path() / "index.html.br", "page-br");
    write(dir.path() / "assets/app-1a2b.js", "script");
    write(dir.path() / "assets/app-1a2b.js.gz", "script-gz");
    write(dir.path() / "assets/app-1a2b.js.br", "script-br");
    write(dir.path() / "assets/icon-3c4d.svg", "<svg/>");
    auto opened = Assets::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    assets = std::move(*opened);
  }
  // Calls serve() directly, with no network involved. An empty acceptEncoding leaves the header
  // out instead of sending it blank.
  http::Response get(const std::string &path, const std::string &acceptEncoding = "",
                     const std::string &method = "GET") const {
    http::Request req;
    req.method = method;
    req.path = path;
    if (!acceptEncoding.empty())
      req.headers.set("Accept-Encoding", acceptEncoding);
    return assets->serve(req);
  }
  // Declared before assets, so it is destroyed after it and the folder outlives the object that
  // serves from it.
  testsupport::TempDir dir;
  std::unique_ptr<Assets> assets;
};

TEST_F(AssetsTest, EachPathGetsItsFileCopyAndCaching) {
  struct Case {
    std::string path, acceptEncoding;
    int status;
    std::string body, type, encoding, cacheControl;
  };
  const std::string page = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  // 365 days of 86400 seconds make 31536000. Files under /assets/ get this, while the page must be
  // checked again each time.
  const std::string year = "public, max-age=31536000, immutable";
  // Brotli wins when both are accepted, and a q of 0 rules a coding out: "br;q=0, gzip;q=0.5"
  // gives gzip, and "identity, *;q=0" the plain file. Unknown paths get the page, except under
  // /assets/, where a miss is a 404 with no caching header.
  const std::vector<Case> cases = {
      {"/", "", 200, "page", page, "", "no-cache"},
      {"/", "gzip, deflate, br", 200, "page-br", page, "br", "no-cache"},
      {"/index.html", "gzip", 200, "page-gz", page, "gzip", "no-cache"},
      {"/artists/42", "br;q=0, gzip;q=0.5", 200, "page-gz", page, "gzip", "no-cache"},
      {"/albums/7/", "*", 200, "page-br", page, "br", "no-cache"},
      {"/assets/app-1a2b.js", "", 200, "script", js, "", year},
      {"/assets/app-1a2b.js", "br", 200, "script-br", js, "br", year},
      {"/assets/app-1a2b.js", "identity, *;q=0", 200, "script", js, "", year},
      {"/assets/icon-3c4d.svg", "br", 200, "<svg/>", "image/svg+xml", "", year},
      {"/assets/app-0000.js", "", 404, "not found\n", "text/plain; charset=utf-8", "", ""},
      // Only files found in the folder: anything else is the page.
      {"/../secret.txt", "", 200, "page", page, "", "no-cache"},
      {"/assets/../../secret.txt", "", 404, "not found\n", "text/plain; charset=utf-8", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + " [" + c.acceptEncoding + "]");
    const auto res = get(c.path, c.acceptEncoding);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(bodyOf(res), c.body);
    // A missing header reads as an empty string, so an empty cell in the table means that the
    // header is not expected.
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), c.type);
    EXPECT_EQ(res.headers.get("Content-Encoding").value_or(""), c.encoding);
    EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), c.cacheControl);
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res.headers.get("Content-Security-Policy"), std::string(kContentSecurityPolicy));
    // The plain copy needs Vary as well, or a shared cache could hand the wrong copy to another
    // client. The icon is left out because it has just one copy.
    if (c.status == 200 && c.path != "/assets/icon-3c4d.svg") {
      EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
    }
  }
}

TEST_F(AssetsTest, OnlyReadsAndNeedsItsPage) {
  EXPECT_EQ(get("/", "", "HEAD").status, 200);
  const auto post = get("/", "", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
  testsupport::TempDir empty;
  // A folder without the page is refused when it is opened, not at the first request.
  auto none = Assets::open(empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
}

} // namespace
} // namespace tamberlo::web
