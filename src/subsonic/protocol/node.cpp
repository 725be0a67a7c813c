#include "subsonic/protocol/node.h"

#include "common/json.h"
#include "common/text.h"

#include <cmath>
#include <type_traits>

namespace tamberlo::subsonic {

Node &Node::List::add() {
  auto &member = owner_->members_[index_];
  return member.nodes.emplace_back(member.key);
}

Node &Node::string(std::string_view key, std::string_view value) {
  attributes_.push_back({std::string(key), std::string(value)});
  return *this;
}
Node &Node::integer(std::string_view key, std::int64_t value) {
  attributes_.push_back({std::string(key), value});
  return *this;
}
Node &Node::boolean(std::string_view key, bool value) {
  attributes_.push_back({std::string(key), value});
  return *this;
}
Node &Node::number(std::string_view key, double value) {
  attributes_.push_back({std::string(key), value});
  return *this;
}

Node &Node::string(std::string_view key, std::string_view value, OmitEmpty) {
  return value.empty() ? *this : string(key, value);
}
Node &Node::integer(std::string_view key, std::int64_t value, OmitEmpty) {
  return value == 0 ? *this : integer(key, value);
}
Node &Node::boolean(std::string_view key, bool value, OmitEmpty) {
  return value ? boolean(key, value) : *this;
}
Node &Node::number(std::string_view key, double value, OmitEmpty) {
  return value == 0 ? *this : number(key, value);
}

Node &Node::text(std::string_view value) {
  text_ = std::string(value);
  return *this;
}

Node &Node::xmlNamespace(std::string_view uri) {
  ns_ = std::string(uri);
  return *this;
}

Node &Node::child(std::string_view key) {
  auto &member = members_.emplace_back(Member{std::string(key), false, {}});
  return member.nodes.emplace_back(member.key);
}

Node::List Node::list(std::string_view key) {
  members_.push_back(Member{std::string(key), true, {}});
  return List(*this, members_.size() - 1);
}

Node &Node::integers(std::string_view key, std::span<const std::int64_t> values) {
  auto out = list(key);
  for (auto v : values)
    out.add().bare_ = v;
  return *this;
}

Node &Node::textElement(std::string_view key, std::string_view value) {
  auto &item = child(key);
  item.text_ = std::string(value);
  item.bareText_ = true;
  return *this;
}

Node &Node::strings(std::string_view key, std::span<const std::string> values) {
  auto out = list(key);
  for (const auto &v : values) {
    auto &item = out.add();
    item.text_ = v;
    item.bareText_ = true;
  }
  return *this;
}

namespace {

// ---- JSON ----

void writeJSONObject(json::Writer &w, const Node &node) {
  w.beginObject();
  for (const auto &attr : node.attributes()) {
    w.key(attr.key);
    std::visit(
        [&w](const auto &v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>)
            w.string(v);
          else if constexpr (std::is_same_v<V, std::int64_t>)
            w.integer(v);
          else if constexpr (std::is_same_v<V, bool>)
            w.boolean(v);
          else
            w.number(v);
        },
        attr.value);
  }
  if (node.textContent())
    w.key("value").string(*node.textContent());
  for (const auto &member : node.members()) {
    w.key(member.key);
    if (!member.isList) {
      if (member.nodes.front().bareText())
        w.string(member.nodes.front().textContent().value_or(""));
      else
        writeJSONObject(w, member.nodes.front());
      continue;
    }
    w.beginArray();
    for (const auto &item : member.nodes) {
      if (item.bareValue())
        w.integer(*item.bareValue());
      else if (item.bareText())
        w.string(item.textContent().value_or(""));
      else
        writeJSONObject(w, item);
    }
    w.endArray();
  }
  w.endObject();
}

// ---- XML ----

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Escapes for attribute values and text alike.
void appendXMLEscaped(std::string &out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (c < 0x20)
          out += kReplacement; // not allowed in XML 1.0, not even as a reference
        else
          out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    std::size_t len = text::decodeUtf8(text, i, code);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (code == 0xfffe || code == 0xffff)
      out += kReplacement;
    else
      out.append(text.substr(i, len));
    i += len;
  }
}

void appendXMLScalar(std::string &out, const Node::Scalar &value) {
  if (auto *s = std::get_if<std::string>(&value)) {
    appendXMLEscaped(out, *s);
  } else if (auto *i = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*i);
  } else if (auto *b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else {
    double d = std::get<double>(value);
    if (std::isnan(d))
      out += "NaN";
    else if (std::isinf(d))
      out += d > 0 ? "INF" : "-INF";
    else
      json::appendDouble(out, d);
  }
}

void writeXMLElement(std::string &out, const Node &node) {
  out += '<';
  out += node.name();
  if (!node.ns().empty()) {
    out += " xmlns=\"";
    appendXMLEscaped(out, node.ns());
    out += '"';
  }
  for (const auto &attr : node.attributes()) {
    out += ' ';
    out += attr.key;
    out += "=\"";
    appendXMLScalar(out, attr.value);
    out += '"';
  }
  out += '>';
  if (node.bareValue())
    out += std::to_string(*node.bareValue());
  if (node.textContent())
    appendXMLEscaped(out, *node.textContent());
  for (const auto &member : node.members())
    for (const auto &item : member.nodes)
      writeXMLElement(out, item);
  out += "</";
  out += node.name();
  out += '>';
}

} // namespace

std::string encodeJSON(const Node &root) {
  json::Writer w;
  w.beginObject().key(root.name());
  writeJSONObject(w, root);
  w.endObject();
  return std::move(w).finish();
}

std::string encodeXML(const Node &root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  writeXMLElement(out, root);
  return out;
}

} // namespace tamberlo::subsonic
