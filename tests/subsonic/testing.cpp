#include "testing.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <memory>

namespace tamberlo::subsonic::testing {

http::Request requestWith(std::string rawQuery) {
  http::Request req;
  req.method = "GET";
  req.path = "/rest/ping.view";
  req.target = req.path + (rawQuery.empty() ? "" : "?" + rawQuery);
  req.rawQuery = std::move(rawQuery);
  return req;
}

std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

const std::string *XmlElement::attribute(std::string_view key) const {
  for (const auto &[k, v] : attributes)
    if (k == key)
      return &v;
  return nullptr;
}

namespace {

struct Builder {
  XmlElement root;
  std::vector<XmlElement *> open;
  bool sawRoot = false;
};

void onStart(void *data, const XML_Char *name, const XML_Char **attrs) {
  auto *b = static_cast<Builder *>(data);
  XmlElement element;
  element.name = name;
  for (std::size_t i = 0; attrs[i]; i += 2)
    element.attributes.emplace_back(attrs[i], attrs[i + 1]);
  if (b->open.empty()) {
    b->root = std::move(element);
    b->open.push_back(&b->root);
    b->sawRoot = true;
    return;
  }
  auto &children = b->open.back()->children;
  children.push_back(std::move(element));
  b->open.push_back(&children.back());
}

void onEnd(void *data, const XML_Char *) {
  static_cast<Builder *>(data)->open.pop_back();
}

void onText(void *data, const XML_Char *text, int len) {
  auto *b = static_cast<Builder *>(data);
  if (!b->open.empty())
    b->open.back()->text.append(text, static_cast<std::size_t>(len));
}

} // namespace

XmlParse parseXML(std::string_view doc) {
  // No namespace processing: "xmlns" stays an ordinary attribute in its place.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                      &XML_ParserFree);
  Builder b;
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XmlParse result;
  if (XML_Parse(parser.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) !=
      XML_STATUS_OK) {
    result.error = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                   std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " +
                   std::to_string(XML_GetCurrentColumnNumber(parser.get()));
    return result;
  }
  result.ok = b.sawRoot;
  result.root = std::move(b.root);
  return result;
}

XmlElement wellFormedXML(std::string_view doc) {
  auto parsed = parseXML(doc);
  EXPECT_TRUE(parsed.ok) << parsed.error << "\n" << doc;
  return parsed.root;
}

nlohmann::ordered_json validJSON(std::string_view body) {
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << body;
  return parsed;
}

} // namespace tamberlo::subsonic::testing
