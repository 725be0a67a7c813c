/*
 * Checks how an answer is encoded and wrapped, whatever its payload: the choice between JSON,
 * JSONP and XML from the query, the content type, the envelope, failures and the rule for callback
 * names. Most tests compare whole bodies with the constants below through expectAnswer; a few
 * parse the body and look at keys, attributes or message text. A request built from a query string
 * goes to Write or WriteFail, and the response is examined directly, without a server.
 */
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/records.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlo::subsonic {
namespace {

using testing::queryEscape;
using testing::requestWith;
using testing::validJSON;
using testing::wellFormedXML;

// The final line feed belongs to the JSON text, so in a JSONP answer it stands inside the
// parentheses.
const std::string kPingJSON = R"({"subsonic-response":{"status":"ok","version":"1.16.1",)"
                              R"("type":"tamberlo","serverVersion":"dev","openSubsonic":true}})"
                              "\n";
const std::string kPingXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="ok" version="1.16.1" )"
    R"(type="tamberlo" serverVersion="dev" openSubsonic="true"></subsonic-response>)";

// The error object comes after the same five envelope keys that a successful answer has; only the
// status differs before it.
const std::string kFailJSON = R"({"subsonic-response":{"status":"failed","version":"1.16.1",)"
                              R"("type":"tamberlo","serverVersion":"dev","openSubsonic":true,)"
                              R"("error":{"code":70,"message":"Album not found"}}})"
                              "\n";
const std::string kFailXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="failed" version="1.16.1" )"
    R"(type="tamberlo" serverVersion="dev" openSubsonic="true">)"
    R"(<error code="70" message="Album not found"></error></subsonic-response>)";

// The single answer for a rejected callback. It is plain JSON with code 0 and contains no part of
// the callback.
const std::string kInvalidCallbackJSON =
    R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"tamberlo",)"
    R"("serverVersion":"dev","openSubsonic":true,"error":{"code":0,"message":"Invalid callback"}}})"
    "\n";

constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kJSONP = "application/javascript; charset=utf-8";
constexpr std::string_view kXML = "application/xml; charset=utf-8";

// Checks status, content type and that the body parses in its encoding.
void expectAnswer(const http::Response &resp, std::string_view contentType,
                  const std::string &body) {
  // The status is 200 for failures too, since the tests pass answers of WriteFail through here; a
  // client learns of the error from the body alone.
  EXPECT_EQ(resp.status, 200);
  // With value_or a missing header turns into an ordinary mismatch instead of an access to an
  // empty optional.
  EXPECT_EQ(resp.headers.get("Content-Type").value_or(""), contentType);
  EXPECT_EQ(resp.body, body);
  // A JSONP body gets no parse, because the call around the JSON is not itself JSON; only the
  // exact comparison covers it.
  if (contentType == kXML)
    wellFormedXML(resp.body);
  else if (contentType == kJSON)
    validJSON(resp.body);
}

// One query with the bodies expected for success and for failure, so that both tests below run
// over the same table.
struct EncodingCase {
  std::string query;
  std::string_view contentType;
  std::string okBody;
  std::string failBody;
};

// For callback=cb the expected body is cb( followed by the JSON, its line feed and a closing
// parenthesis, with no semicolon.
std::vector<EncodingCase> encodingCases() {
  return {
      {"", kJSON, kPingJSON, kFailJSON},
      {"f=json", kJSON, kPingJSON, kFailJSON},
      {"f=xml", kXML, kPingXML, kFailXML},
      {"f=jsonp&callback=cb", kJSONP, "cb(" + kPingJSON + ")", "cb(" + kFailJSON + ")"},
      // Without a callback JSONP is plain JSON, no parentheses.
      {"f=jsonp", kJSON, kPingJSON, kFailJSON},
      {"f=jsonp&callback=", kJSON, kPingJSON, kFailJSON},
  };
}

TEST(Write, PingAnswerInEachEncoding) {
  for (const auto &c : encodingCases()) {
    SCOPED_TRACE(c.query);
    auto req = requestWith(c.query);
    expectAnswer(Write(req, PingResponse{NewEnvelope("ok")}), c.contentType, c.okBody);
  }
}

TEST(Write, FailureAnswerInEachEncoding) {
  for (const auto &c : encodingCases()) {
    SCOPED_TRACE(c.query);
    auto req = requestWith(c.query);
    expectAnswer(WriteFail(req, 70, "Album not found"), c.contentType, c.failBody);
  }
}

TEST(Write, PingJSONHasExactlyTheFiveEnvelopeKeys) {
  auto doc = validJSON(Write(requestWith(""), PingResponse{NewEnvelope("ok")}).body);
  // Stops the test here if there is not exactly one outer key, so the lookup that follows works on
  // the expected shape.
  ASSERT_EQ(doc.size(), 1u);
  auto env = doc.at("subsonic-response");
  nlohmann::ordered_json want = {{"status", "ok"},
                                 {"version", "1.16.1"},
                                 {"type", "tamberlo"},
                                 {"serverVersion", "dev"},
                                 {"openSubsonic", true}};
  EXPECT_EQ(env, want); // ordered_json compares key order too
}

TEST(Write, XMLRootAttributesInOrder) {
  // Write is given the bare envelope here, without a response type around it, and produces the
  // same root element.
  auto root = wellFormedXML(Write(requestWith("f=xml"), NewEnvelope("ok")).body);
  EXPECT_EQ(root.name, "subsonic-response");
  std::vector<std::pair<std::string, std::string>> want = {{"xmlns", "http://subsonic.org/restapi"},
                                                           {"status", "ok"},
                                                           {"version", "1.16.1"},
                                                           {"type", "tamberlo"},
                                                           {"serverVersion", "dev"},
                                                           {"openSubsonic", "true"}};
  // Both sides are vectors of pairs, so the order of the attributes counts and an extra one fails
  // too.
  EXPECT_EQ(root.attributes, want);
  EXPECT_TRUE(root.children.empty());
}

TEST(Write, FailureXMLHasOneErrorChild) {
  auto root =
      wellFormedXML(WriteFail(requestWith("f=xml"), 10, "Missing required parameter: id").body);
  EXPECT_EQ(*root.attribute("status"), "failed");
  // Fatal on purpose: the lines below index the first child, which must exist.
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].name, "error");
  std::vector<std::pair<std::string, std::string>> want = {
      {"code", "10"}, {"message", "Missing required parameter: id"}};
  EXPECT_EQ(root.children[0].attributes, want);
}

// The value is decoded first, then compared as a whole without regard to case. So %78ml is xml,
// while "f=xml%20" and "f=+xml" carry a space that is not trimmed and fall back to JSON, as does
// any unknown value in the table.
TEST(Write, EncodingChosenByF) {
  enum Kind { JSON, JSONP, XML };
  struct Case {
    std::string query;
    Kind kind;
  } cases[] = {
      {"", JSON},
      {"f=", JSON},
      {"f=json", JSON},
      {"f=JSON", JSON},
      {"f=Json", JSON},
      {"f=xml", XML},
      {"f=XML", XML},
      {"f=XmL", XML},
      {"f=%78ml", XML}, // percent-encoded
      {"f=jsonp&callback=cb", JSONP},
      {"f=JSONP&callback=cb", JSONP},
      {"f=yaml", JSON},
      {"f=xml%20", JSON},
      {"f=+xml", JSON},
      {"f=xmlx", JSON},
      {"f=x", JSON},
      {"f=xml&f=json", XML}, // the first value counts
      {"f=json&f=xml", JSON},
      {"F=xml", JSON},            // parameter names are case-sensitive
      {"callback=cb", JSON},      // a callback alone changes nothing
      {"f=xml&callback=cb", XML}, // and is ignored for XML
      {"f=json&callback=cb", JSON},
      {"format=xml", JSON},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto resp = Write(requestWith(c.query), NewEnvelope("ok"));
    switch (c.kind) {
    case JSON:
      expectAnswer(resp, kJSON, kPingJSON);
      break;
    case JSONP:
      expectAnswer(resp, kJSONP, "cb(" + kPingJSON + ")");
      break;
    case XML:
      expectAnswer(resp, kXML, kPingXML);
      break;
    }
  }
}

TEST(Write, JSONPCallbackRule) {
  const std::string longest(128, 'a');
  const std::string tooLong(129, 'a');
  // 63 + 1 + 64 = 128 characters: the limit applies to the whole dotted path, dot included, and
  // not to each part.
  const std::string longPath = std::string(63, 'a') + "." + std::string(64, 'b');
  struct Case {
    std::string callback;
    bool accepted;
  } cases[] = {
      {"cb", true},
      {"jQuery3510_1700000000000", true},
      {"$", true},
      {"_", true},
      {"$jsonp.cb_1", true},
      {"a.b.c", true},
      {"A9", true},
      {"angular.callbacks._0", true},
      {longest, true},
      {longPath, true},
      {tooLong, false},
      {"1cb", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {".", false},
      {"a.1", false},
      {"alert(1)//", false},
      {"cb;alert(1)", false},
      {"a b", false},
      {" cb", false},
      {"cb ", false},
      {"a-b", false},
      {"a[0]", false},
      {"a['b']", false},
      {"</script><script>x", false},
      {"cb\n", false},
      {"\xC3\xA9t\xC3\xA9", false}, // letters outside ASCII
      {std::string("c\0b", 3), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.callback);
    // The rule is checked directly first and then through a request, so a validator that is right
    // but not consulted by Write would still fail.
    EXPECT_EQ(validCallback(c.callback), c.accepted);
    auto req = requestWith("f=jsonp&callback=" + queryEscape(c.callback));
    // Makes sure that escaping and parsing return the same bytes, including the line feed and the
    // zero byte. Otherwise a rejection below could come from a damaged query and prove nothing.
    ASSERT_EQ(req.query().get("callback"), c.callback);
    auto ok = Write(req, NewEnvelope("ok"));
    auto fail = WriteFail(req, 40, "Wrong username or password");
    if (c.accepted) {
      expectAnswer(ok, kJSONP, c.callback + "(" + kPingJSON + ")");
      // Only the start is compared, which shows that a failure is wrapped in the callback as well.
      EXPECT_TRUE(fail.body.starts_with(c.callback + "({"));
    } else {
      // Whatever the body was, the client gets the one fixed failure.
      expectAnswer(ok, kJSON, kInvalidCallbackJSON);
      // Even the failure with code 40 is replaced, so the client sees code 0 and the callback
      // message instead.
      expectAnswer(fail, kJSON, kInvalidCallbackJSON);
    }
  }
}

TEST(Write, WriteFailKeepsMessageTextExactly) {
  // Holds characters that need escaping in JSON or XML. The checks read the message back through a
  // parser, so they do not depend on which escapes the writer picks.
  const std::string message = "Invalid list type: <b>&\"x\"";
  auto json = validJSON(WriteFail(requestWith("f=json"), 0, message).body);
  EXPECT_EQ(json["subsonic-response"]["error"]["message"], message);
  EXPECT_EQ(json["subsonic-response"]["error"]["code"], 0);
  auto xml = wellFormedXML(WriteFail(requestWith("f=xml"), 0, message).body);
  ASSERT_EQ(xml.children.size(), 1u);
  EXPECT_EQ(*xml.children[0].attribute("message"), message);
  // An XML attribute is text, so the code is compared as "0" here and as a number in JSON. Zero is
  // written and not left out.
  EXPECT_EQ(*xml.children[0].attribute("code"), "0");
}

} // namespace
} // namespace tamberlo::subsonic
