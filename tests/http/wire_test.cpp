// From bytes to Request without a network: the request parser the server
// uses, the target split and the request construction.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>

namespace tamberlo::http::wire {
namespace {

namespace bhttp = boost::beast::http;

// Feeds text to the parser in pieces, as reads from a socket would, until
// the message is complete; the error the parser stopped with (need_more
// when the text ends first).
boost::system::error_code feed(RequestParser &parser, const std::string &text, std::size_t piece) {
  // 1 MiB, well above the 70 KB cases, so a header_limit error there comes from the single field
  // and not from the size of the whole header.
  parser.header_limit(1 << 20);
  std::string buffered;
  std::size_t pos = 0;
  while (!parser.is_done()) {
    if (pos < text.size()) {
      // append stops at the end of the text, so the last piece may be shorter.
      buffered.append(text, pos, piece);
      pos += std::min(piece, text.size() - pos);
    }
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
    // Bytes the parser did not use stay in front, and the next piece is added behind them: an
    // unfinished line is offered again as a whole.
    buffered.erase(0, used);
    if (ec && ec != bhttp::error::need_more)
      return ec;
    // With no text left and nothing consumed, another round would change nothing and the loop
    // would never end.
    if (used == 0 && pos == text.size())
      return bhttp::error::need_more;
  }
  return {};
}

TEST(WireRequestParser, FieldsTooLongToStoreAreTheHeaderLimitNotAnException) {
  const std::size_t max = RequestParser::kMaxFieldSize;
  struct Case {
    std::string name;
    std::string request;
    bool accepted;
  };
  // The first two cases sit on both sides of the limit, max and max + 1; the others exceed it in a
  // value, a name and a trailer after the body.
  const std::vector<Case> cases = {
      {"value of the longest storable size",
       "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(max, 'c') + "\r\n\r\n", true},
      {"value one byte longer",
       "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(max + 1, 'c') + "\r\n\r\n", false},
      {"70 KB cookie",
       "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n", false},
      {"70 KB field name",
       "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", false},
      {"70 KB chunked trailer",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           std::string(70000, 't') + "\r\n\r\n",
       false},
  };
  // Each request is fed twice, in pieces of 4096 bytes and all at once, because a long field must
  // be refused whether it arrives in parts or complete.
  for (const auto &c : cases)
    for (std::size_t piece : {std::size_t(4096), c.request.size()}) {
      RequestParser parser;
      boost::system::error_code ec;
      ASSERT_NO_THROW(ec = feed(parser, c.request, piece)) << c.name;
      if (c.accepted) {
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
      } else {
        EXPECT_EQ(ec, bhttp::error::header_limit) << c.name << " in pieces of " << piece;
      }
    }
}

TEST(WireSplitTarget, PathIsDecodedAndQueryKeptRaw) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  // Only the first question mark separates, so "id=1?2" stays whole. An absolute target loses
  // scheme and host, and an empty path becomes "/". The zero byte needs an explicit length of 3,
  // or the expected string would end before it.
  const std::vector<Case> cases = {
      {"/a%20b?x=%41&y", true, "/a b", "x=%41&y"},
      {"/rest/getAlbum.view?id=1?2", true, "/rest/getAlbum.view", "id=1?2"},
      {"http://host:4533/api/me?q", true, "/api/me", "q"},
      {"https://host", true, "/", ""},
      {"*", true, "*", ""},
      {"/%2F%00", true, std::string("//\0", 3), ""},
      {"", false, "", ""},
      {"?x=1", false, "", ""},
      {"relative/path", false, "", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
  };
  for (const auto &c : cases) {
    std::string path, query;
    EXPECT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    // After a refusal the two outputs are not checked, so callers should not rely on them.
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(WireToRequest, KeepsFieldsInOrderWithRepeats) {
  RequestParser parser;
  // Pieces of 7 bytes break names, values and line ends in the middle.
  auto ec =
      feed(parser,
           "POST /p?q HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 3\r\n\r\nabc", 7);
  ASSERT_FALSE(ec) << ec.message();
  // release() moves the message out, so the parser is not used again.
  Request req = toRequest(parser.release());
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/p?q");
  EXPECT_EQ(req.body, "abc");
  // The lookup ignores case and keeps the order of arrival, so "X-A" and "x-a" give "1" and then
  // "2".
  EXPECT_EQ(req.headers.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(req.headers.all().front().first, "Host");
}

} // namespace
} // namespace tamberlo::http::wire
