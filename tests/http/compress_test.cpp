// Content codings: what a client's Accept-Encoding takes, and which answers
// go compressed with which headers, down to the bytes a client receives.
#include "http/compress.h"
#include "support/gunzip.h"

#include "harness/harness.h"
#include "harness/live_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tamberlo::http {
namespace {

// An entry that names the coding outweighs the star, wherever either stands. In "*;q=0, gzip"
// nothing names br, so the star refuses it; in "br;q=0, *" the zero on br holds although the star
// would take it. An empty header names no coding, so gzip is out, while identity stays in until it
// is refused by name or by the star.
TEST(AcceptsEncoding, Table) {
  struct Case {
    std::string header, coding;
    bool want;
  };
  // A weight above zero takes the coding, so q=0.001 does and q=0.000 does not. Names are compared
  // whole and in any letter case, which is why neither xgzip nor gzipx lets gzip through.
  const std::vector<Case> cases = {
      {"", "gzip", false},
      {"gzip, deflate, br", "br", true},
      {"GZIP", "gzip", true},
      {"gzip;q=0", "gzip", false},
      {"gzip; q=0.000", "gzip", false},
      {"gzip;q=0.001", "gzip", true},
      {"*", "br", true},
      {"*;q=0, gzip", "br", false},
      {"br;q=0, *", "br", false},
      {"identity", "gzip", false},
      {"xgzip, gzipx", "gzip", false},
      // Identity is taken unless refused.
      {"", "identity", true},
      {"gzip", "identity", true},
      {"identity;q=0, gzip", "identity", false},
      {"*;q=0", "identity", false},
      {"*;q=0, Identity", "identity", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(acceptsEncoding(c.header, c.coding), c.want) << c.header << " / " << c.coding;
}

using testsupport::gunzip;

// An answer body of exactly size bytes, shaped like a catalogue listing.
std::string listing(std::size_t size) {
  std::string out;
  // Whole entries are added until the size is reached, so a size of zero gives an empty string.
  // The repeated keys are what makes the text shrink well. For 300000 bytes i stays below 7000, so
  // i * 7919 is below 56 million and fits an int.
  for (int i = 0; out.size() < size; ++i)
    out += "{\"id\":\"" + std::to_string(i * 7919) + "\",\"name\":\"Artist " + std::to_string(i) +
           "\",\"albumCount\":3},";
  // The loop ended at or past size, so this can only cut, often in the middle of an entry. The
  // result need not be valid JSON, as the tests compare bytes.
  out.resize(size);
  return out;
}

std::string noise(std::size_t size) {
  // The standard fixes the sequence mt19937 gives for a seed, so the bytes are the same on each
  // run and a failure can be repeated.
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto &c : out)
    c = static_cast<char>(random());
  return out;
}

// Runs one request through the middleware around a handler that returns answer unchanged, so a
// difference between answer and the result is the middleware's doing. A nullopt acceptEncoding
// leaves the header out, while an empty string sends it empty.
Response serveThrough(const Middleware &mw, Response answer,
                      std::optional<std::string> acceptEncoding, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  if (acceptEncoding)
    req.headers.set("Accept-Encoding", *acceptEncoding);
  return mw([&](Request &) { return answer; })(req);
}

TEST(CompressAnswers, ByHeaderSizeAndType) {
  struct Case {
    std::string name;
    std::optional<std::string> acceptEncoding;
    std::size_t size;
    std::string type;
    bool compressed;
  };
  const std::string json = "application/json; charset=utf-8";
  // The default threshold has to be passed, so 1024 bytes stay plain and 1025 are packed. A client
  // that refuses identity, by name or by "*;q=0", gets gzip at 40 bytes too. A +json or +xml
  // suffix counts under application/ but not in image/svg+xml.
  const std::vector<Case> cases = {
      // What the client takes.
      {"no header", std::nullopt, 5000, json, false},
      {"empty header", "", 5000, json, false},
      {"gzip", "gzip", 5000, json, true},
      {"letter case", "GZip", 5000, json, true},
      {"gzip refused", "gzip;q=0", 5000, json, false},
      {"any coding", "*", 5000, json, true},
      {"any but gzip", "*, gzip;q=0", 5000, json, false},
      {"nothing but identity", "*;q=0, identity", 5000, json, false},
      {"brotli only", "br", 5000, json, false},
      {"gzip second", "deflate, gzip;q=0.5", 5000, json, true},
      {"browser", "gzip, deflate, br, zstd", 5000, json, true},
      // How large the body is.
      {"at the threshold", "gzip", 1024, json, false},
      {"one byte over", "gzip", 1025, json, true},
      {"small, identity refused", "gzip, identity;q=0", 40, json, true},
      {"small, all but gzip refused", "gzip, *;q=0", 40, json, true},
      // Which type it is.
      {"xml", "gzip", 5000, "text/xml; charset=utf-8", true},
      {"application xml", "gzip", 5000, "application/xml; charset=utf-8", true},
      {"json without parameters", "gzip", 5000, "Application/JSON", true},
      {"problem json", "gzip", 5000, "application/problem+json", true},
      {"atom", "gzip", 5000, "application/atom+xml", true},
      {"jsonp", "gzip", 5000, "application/javascript; charset=utf-8", true},
      {"jsonp, text type", "gzip", 5000, "text/javascript", true},
      {"audio", "gzip", 5000, "audio/mpeg", false},
      {"picture", "gzip", 5000, "image/jpeg", false},
      {"svg picture", "gzip", 5000, "image/svg+xml", false},
      {"plain text", "gzip", 5000, "text/plain; charset=utf-8", false},
      {"html", "gzip", 5000, "text/html", false},
      {"no type", "gzip", 5000, "", false},
      {"json-like name", "gzip", 5000, "application/jsonx", false},
  };
  const auto mw = compressAnswers();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Response answer = Response::text(200, listing(c.size), c.type);
    // Drops the header again, so the row tests an answer without a type and not one whose type is
    // empty.
    if (c.type.empty())
      answer.headers.remove("Content-Type");
    const auto res = serveThrough(mw, answer, c.acceptEncoding);
    EXPECT_EQ(res.headers.get("Content-Encoding"),
              c.compressed ? std::optional<std::string_view>("gzip") : std::nullopt);
    EXPECT_EQ(c.compressed ? gunzip(res.body) : res.body, answer.body);
    // Vary follows the type and not the outcome: the 1024-byte JSON row goes plain and still
    // carries it. Another Accept-Encoding could get other bytes for the same URL, and a cache that
    // was not told could hand gzip to a client that refuses it.
    EXPECT_EQ(res.headers.get("Vary"), compressibleType(c.type)
                                           ? std::optional<std::string_view>("Accept-Encoding")
                                           : std::nullopt);
  }
}

// Answers whose bytes are not in memory, are already encoded or have no
// body are sent as they are; the in-memory ones still say they vary.
TEST(CompressAnswers, LeavesOthersAsTheyAre) {
  const auto big = listing(5000);
  auto file = Response::text(200, "", "application/json");
  file.file = std::make_shared<File>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The part claims 5000 bytes, well over the threshold, so smallness cannot be why the file is
  // left alone. /dev/null could not supply them, but nothing here sends the answer.
  file.parts.push_back({{}, 0, 5000});
  file.headers.set("Content-Length", "5000");
  auto stream = Response::streamed("application/json", nullptr, big);
  auto encoded = Response::text(200, big, "application/json");
  // The body is still plain text, so the header alone has to mark it as encoded.
  encoded.headers.set("Content-Encoding", "br");
  auto noContent = Response::text(204, "", "application/json");
  // The 304 and the 103 get a large JSON body on purpose: by size and type they would be packed,
  // so only the status can hold them back.
  auto notModified = Response::text(304, big, "application/json");
  auto informational = Response::text(103, big, "application/json");
  auto empty = Response::text(200, "", "application/json");
  struct Case {
    std::string name;
    // A reference, so the answers declared above must outlive the table.
    const Response &answer;
    bool vary;
  };
  const std::vector<Case> cases = {
      {"file", file, false},       {"stream", stream, false},  {"already encoded", encoded, false},
      {"204", noContent, true},    {"304", notModified, true}, {"1xx", informational, true},
      {"empty body", empty, true},
  };
  const auto mw = compressAnswers();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = serveThrough(mw, c.answer, "gzip");
    EXPECT_EQ(res.body, c.answer.body);
    EXPECT_EQ(res.headers.get("Content-Encoding"), c.answer.headers.get("Content-Encoding"));
    EXPECT_EQ(res.headers.get("Content-Length"), c.answer.headers.get("Content-Length"));
    EXPECT_EQ(res.headers.has("Vary"), c.vary);
  }
}

TEST(CompressAnswers, VaryNamesAcceptEncodingOnce) {
  struct Case {
    std::vector<std::string> before;
    std::string after;
  };
  // The names already there are searched in any letter case and inside comma lists, and a star
  // covers every header. When nothing is missing the value keeps its spelling, as
  // "Origin,Accept-Encoding" does without a space; otherwise separate lines are joined into one.
  const std::vector<Case> cases = {
      {{}, "Accept-Encoding"},
      {{"Origin"}, "Origin, Accept-Encoding"},
      {{"Origin", "Cookie"}, "Origin, Cookie, Accept-Encoding"},
      {{"accept-encoding"}, "accept-encoding"},
      {{"Origin,Accept-Encoding"}, "Origin,Accept-Encoding"},
      {{"*"}, "*"},
  };
  const auto mw = compressAnswers();
  // 100 bytes stay plain and 5000 are packed, so Vary is checked on both ways through the
  // middleware.
  for (const bool large : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.after + (large ? " compressed" : " small"));
      auto answer = Response::json(200, listing(large ? 5000 : 100));
      for (const auto &v : c.before)
        answer.headers.add("Vary", v);
      const auto res = serveThrough(mw, answer, "gzip");
      EXPECT_EQ(res.headers.has("Content-Encoding"), large);
      const auto vary = res.headers.values("Vary");
      // This has to stop the test on failure, since front() on an empty vector is undefined.
      ASSERT_EQ(vary.size(), 1u);
      EXPECT_EQ(vary.front(), c.after);
    }
  }
}

TEST(CompressAnswers, HeadGetsTheHeadersOfGetAndLengthsFollowTheBody) {
  auto answer = Response::json(200, listing(5000));
  const auto mw = compressAnswers();
  const auto get = serveThrough(mw, answer, "gzip");
  const auto head = serveThrough(mw, answer, "gzip", "HEAD");
  // The handler gives HEAD the full body too, and the middleware packs it, so the headers can
  // describe the same bytes as for GET.
  EXPECT_EQ(head.headers.all(), get.headers.all());
  EXPECT_EQ(head.body, get.body); // the server leaves a HEAD's body unsent

  // A Content-Length the handler set is the compressed body's.
  answer.headers.set("Content-Length", "5000");
  const auto sized = serveThrough(mw, answer, "gzip");
  // Had 5000 stayed, a client would wait for bytes that never come, as the packed body is shorter.
  EXPECT_EQ(sized.headers.get("Content-Length"), std::to_string(sized.body.size()));
  EXPECT_EQ(gunzip(sized.body), answer.body);
}

// A failing zlib, or a body that does not shrink, leaves the answer whole.
TEST(CompressAnswers, WhatGzipCannotShrinkGoesAsItIs) {
  const auto answer = Response::json(200, listing(5000));
  // zlib takes levels up to 9, so 42 makes it fail. The answer is JSON and over the threshold, so
  // only that failure can keep it plain.
  const auto refused = serveThrough(compressAnswers(42), answer, "gzip");
  EXPECT_FALSE(refused.headers.has("Content-Encoding"));
  EXPECT_EQ(refused.body, answer.body);
  EXPECT_FALSE(gzip("x", 42));

  const auto random = Response::json(200, noise(5000));
  // Random bytes give deflate nothing to shorten, and the gzip header and trailer add at least 18
  // bytes, so the packed form would exceed 5000.
  const auto kept = serveThrough(compressAnswers(), random, "gzip");
  EXPECT_FALSE(kept.headers.has("Content-Encoding"));
  EXPECT_EQ(kept.body, random.body);
  // Unless the client refuses it as it is.
  const auto forced = serveThrough(compressAnswers(), random, "gzip, identity;q=0");
  EXPECT_EQ(forced.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(forced.body), random.body);
}

// Bodies deflate cannot shrink need all of deflateBound's room; every level
// makes a gzip file that gives back the body.
TEST(Gzip, RoundTripsAtEachLevel) {
  // The empty string must still give a complete gzip file. Level 0 stores without compressing, and
  // a stored block holds at most 65535 bytes, so 300000 bytes need at least five blocks.
  for (const auto &body : {std::string(), listing(300000), noise(300000)}) {
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(std::to_string(body.size()) + " bytes at level " + std::to_string(level));
      auto packed = gzip(body, level);
      ASSERT_TRUE(packed) << packed.error().message();
      EXPECT_EQ(gunzip(*packed), body);
    }
  }
}

// Through a real server: the client reads the headers and as many body
// bytes as Content-Length says, and those bytes give back the answer.
TEST(CompressAnswers, OverASocket) {
  const auto body = listing(20000);
  // The handler refers to body, which is declared first and so outlives the server.
  harness::LiveServer server(compressAnswers()(
      [&](Request &) { return Response::text(200, body, "application/xml; charset=utf-8"); }));
  const auto plain = harness::request(server.port(), "GET", "/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, body);
  EXPECT_EQ(plain->header("content-encoding"), "");
  EXPECT_EQ(plain->header("vary"), "Accept-Encoding");

  const auto packed = harness::request(server.port(), "GET", "/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->header("content-encoding"), "gzip");
  EXPECT_EQ(packed->header("vary"), "Accept-Encoding");
  // The harness hands over the body still packed, so its size is the number of bytes that crossed
  // the socket.
  EXPECT_EQ(packed->header("content-length"), std::to_string(packed->body.size()));
  EXPECT_EQ(gunzip(packed->body), body);

  harness::Client client(server.port());
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"));
  // The length in a HEAD answer counts bytes that are not sent, so a reader that went by it would
  // wait for a body.
  const auto head = client.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-encoding"), "gzip");
  EXPECT_EQ(head->header("content-length"), packed->header("content-length"));
  EXPECT_EQ(head->body, "");
}

} // namespace
} // namespace tamberlo::http
