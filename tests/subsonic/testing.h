// Shared test support: requests with a given query, strict XML and JSON
// parsing of answers.
#pragma once

#include "http/http.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlo::subsonic::testing {

http::Request requestWith(std::string rawQuery);

// Percent-encodes everything but unreserved characters.
std::string queryEscape(std::string_view text);

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes; // document order
  std::string text;
  std::vector<XmlElement> children;

  const std::string *attribute(std::string_view key) const;
};

// Parses a complete document with expat; on a well-formedness error the
// message says where, and ok is false.
struct XmlParse {
  bool ok = false;
  std::string error;
  XmlElement root;
};
XmlParse parseXML(std::string_view doc);

// The root element of a document that must be well-formed (a test failure
// otherwise).
XmlElement wellFormedXML(std::string_view doc);

// The parsed JSON of a body that must be valid JSON (a test failure
// otherwise), keys in document order.
nlohmann::ordered_json validJSON(std::string_view body);

} // namespace tamberlo::subsonic::testing
