// The document tree behind every Subsonic answer. A record describes its
// fields once, in order, into a Node; the two encoders turn the same tree
// into JSON (keys, nested objects, arrays) and XML (attributes, child
// elements, repeated elements), so the two encodings cannot drift apart.
//
// Mapping:
//   scalar field      JSON "key": value          XML attribute key="value"
//   nested record     JSON "key": {...}          XML child element <key ...>
//   list of records   JSON "key": [{...}, ...]   XML one <key ...> per item
//                     (an empty list is [] in JSON and nothing in XML)
//   text content      JSON "value": "..."        XML element text
//   text element      JSON "key": "..."          XML <key>...</key>
//   list of integers  JSON "key": [1, ...]       XML one <key>1</key> per item
//   list of strings   JSON "key": ["a", ...]     XML one <key>a</key> per item
//
// In JSON the scalar fields come first (in the order added), then "value"
// when there is text, then the nested records and lists (in the order added).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlo::subsonic {

class Node;

// A record that can write itself into a Node: `void describe(Node &) const`.
template <typename T>
concept Describable = requires(const T &record, Node &node) {
  record.describe(node);
};

// Marks a field that is left out of both encodings when its value is empty:
// empty text, 0 or false.
struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

class Node {
public:
  using Scalar = std::variant<std::string, std::int64_t, bool, double>;
  struct Attribute {
    std::string key;
    Scalar value;
  };
  // A nested record (exactly one node) or a list (any number, maybe none).
  struct Member {
    std::string key;
    bool isList = false;
    std::vector<Node> nodes;
  };

  // Appends items to one list of a node; stays usable while the node lives.
  class List {
  public:
    // The new item's node. The reference is valid until the next item is
    // added to the same list.
    Node &add();

  private:
    friend class Node;
    List(Node &owner, std::size_t index) : owner_(&owner), index_(index) {}
    Node *owner_;
    std::size_t index_;
  };

  explicit Node(std::string name) : name_(std::move(name)) {}

  // Scalar fields, always written (0, empty text and false included).
  Node &string(std::string_view key, std::string_view value);
  Node &integer(std::string_view key, std::int64_t value);
  Node &boolean(std::string_view key, bool value);
  Node &number(std::string_view key, double value);
  // Scalar fields left out when empty.
  Node &string(std::string_view key, std::string_view value, OmitEmpty);
  Node &integer(std::string_view key, std::int64_t value, OmitEmpty);
  Node &boolean(std::string_view key, bool value, OmitEmpty);
  Node &number(std::string_view key, double value, OmitEmpty);

  // Element text; "value" in JSON.
  Node &text(std::string_view value);
  // The XML namespace of this element, written as its first attribute
  // "xmlns"; JSON never shows it.
  Node &xmlNamespace(std::string_view uri);

  // An element holding only text: JSON "key": "value", XML <key>value</key>.
  Node &textElement(std::string_view key, std::string_view value);
  // A nested record: returns its node, which stays valid while this node
  // lives (adding further members does not move it).
  Node &child(std::string_view key);
  // A list under key, empty until items are added.
  List list(std::string_view key);
  // A list of bare integers under key: JSON "key": [1, 2], XML one
  // <key>1</key> element per value.
  Node &integers(std::string_view key, std::span<const std::int64_t> values);
  // A list of bare strings under key: JSON "key": ["a"], XML one
  // <key>a</key> element per value.
  Node &strings(std::string_view key, std::span<const std::string> values);

  // The record as a nested element under key.
  template <Describable T> Node &record(std::string_view key, const T &value) {
    value.describe(child(key));
    return *this;
  }
  // The records as a list under key, in order.
  template <std::ranges::input_range R>
  requires Describable<std::ranges::range_value_t<R>> Node &records(std::string_view key,
                                                                    const R &items) {
    auto out = list(key);
    if constexpr (std::ranges::sized_range<R>)
      members_.back().nodes.reserve(std::ranges::size(items));
    for (const auto &item : items)
      item.describe(out.add());
    return *this;
  }

  const std::string &name() const { return name_; }
  const std::string &ns() const { return ns_; }
  const std::optional<std::string> &textContent() const { return text_; }
  // Set on the items of an integers() list: the node is that bare value.
  const std::optional<std::int64_t> &bareValue() const { return bare_; }
  // Set on the items of a strings() list: the node is its text alone.
  bool bareText() const { return bareText_; }
  const std::vector<Attribute> &attributes() const { return attributes_; }
  const std::vector<Member> &members() const { return members_; }

private:
  std::string name_;
  std::string ns_;
  std::optional<std::string> text_;
  std::optional<std::int64_t> bare_;
  bool bareText_ = false;
  std::vector<Attribute> attributes_;
  std::vector<Member> members_;
};

// `{"<root name>":{...}}` followed by a line feed; compact, with the
// escapes of the shared JSON writer (< > & U+2028 U+2029 as \uXXXX).
std::string encodeJSON(const Node &root);

// The XML declaration line, then the root element without indentation,
// line breaks or a trailing newline; every element has a start and an end
// tag. Text is escaped so the document is always well-formed: & < > " ' as
// entities, tab, line feed and carriage return as character references (they
// survive attribute normalisation), and what XML 1.0 cannot carry (invalid
// UTF-8, other control characters, U+FFFE, U+FFFF) as U+FFFD.
std::string encodeXML(const Node &root);

} // namespace tamberlo::subsonic
