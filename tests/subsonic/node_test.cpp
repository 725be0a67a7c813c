#include "subsonic/protocol/node.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::subsonic {
namespace {

using testing::parseXML;
using testing::validJSON;
using testing::wellFormedXML;

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct Genre {
  std::string Name;
  std::int64_t SongCount = 0;
  void describe(Node &node) const { node.integer("songCount", SongCount).text(Name); }
};

struct Item {
  std::string Name;
  void describe(Node &node) const { node.string("name", Name); }
};

// Every kind of field the records use.
struct Sample {
  std::string Title;
  std::int64_t Count = 0;
  bool Flag = false;
  double Gain = 0;
  std::string Note;      // omitted when empty
  std::int64_t Year = 0; // omitted when empty
  bool Starred = false;  // omitted when empty
  double Peak = 0;       // omitted when empty
  Item Nested;
  std::vector<Item> Items;
  std::vector<Item> Empty;
  std::vector<Genre> Genres;

  void describe(Node &node) const {
    node.string("title", Title)
        .integer("count", Count)
        .boolean("flag", Flag)
        .number("gain", Gain)
        .string("note", Note, omitEmpty)
        .integer("year", Year, omitEmpty)
        .boolean("starred", Starred, omitEmpty)
        .number("peak", Peak, omitEmpty)
        .record("nested", Nested)
        .records("item", Items)
        .records("empty", Empty)
        .records("genre", Genres);
  }
};

Node documentOf(const Sample &s) {
  Node root("doc");
  root.record("sample", s);
  return root;
}

TEST(Node, EmptyValuesWrittenOrLeftOut) {
  Sample s; // all zero
  auto root = documentOf(s);
  EXPECT_EQ(encodeJSON(root), R"({"doc":{"sample":{"title":"","count":0,"flag":false,"gain":0,)"
                              R"("nested":{"name":""},"item":[],"empty":[],"genre":[]}}})"
                              "\n");
  EXPECT_EQ(encodeXML(root), std::string(kDecl) +
                                 R"(<doc><sample title="" count="0" flag="false" gain="0">)"
                                 R"(<nested name=""></nested></sample></doc>)");
  wellFormedXML(encodeXML(root));
}

TEST(Node, FilledValuesListsAndText) {
  Sample s{.Title = "T",
           .Count = -3,
           .Flag = true,
           .Gain = -6.5,
           .Note = "n",
           .Year = 1999,
           .Starred = true,
           .Peak = 0.25,
           .Nested = {"in"},
           .Items = {{"a"}, {"b"}},
           .Empty = {},
           .Genres = {{"Rock", 2}, {"Jazz & Blues", 1}}};
  auto root = documentOf(s);
  EXPECT_EQ(
      encodeJSON(root),
      R"({"doc":{"sample":{"title":"T","count":-3,"flag":true,"gain":-6.5,"note":"n",)"
      R"("year":1999,"starred":true,"peak":0.25,"nested":{"name":"in"},)"
      R"("item":[{"name":"a"},{"name":"b"}],"empty":[],)"
      R"("genre":[{"songCount":2,"value":"Rock"},{"songCount":1,"value":"Jazz \u0026 Blues"}]}}})"
      "\n");
  EXPECT_EQ(encodeXML(root),
            std::string(kDecl) +
                R"(<doc><sample title="T" count="-3" flag="true" gain="-6.5" note="n" year="1999" )"
                R"(starred="true" peak="0.25"><nested name="in"></nested>)"
                R"(<item name="a"></item><item name="b"></item>)"
                R"(<genre songCount="2">Rock</genre><genre songCount="1">Jazz &amp; Blues</genre>)"
                R"(</sample></doc>)");
  auto xml = wellFormedXML(encodeXML(root));
  ASSERT_EQ(xml.children.size(), 1u);
  EXPECT_EQ(xml.children[0].children.back().text, "Jazz & Blues");
  validJSON(encodeJSON(root));
}

TEST(Node, TextElementIsAStringInJSON) {
  Node root("info");
  root.textElement("smallImageUrl", "/i?a=1&b=2").list("similarArtist");
  EXPECT_EQ(encodeJSON(root), R"({"info":{"smallImageUrl":"/i?a=1\u0026b=2","similarArtist":[]}})"
                              "\n");
  EXPECT_EQ(encodeXML(root),
            std::string(kDecl) + "<info><smallImageUrl>/i?a=1&amp;b=2</smallImageUrl></info>");
}

TEST(Node, NamespaceOnlyInXML) {
  Node root("r");
  root.xmlNamespace("urn:x&y").string("a", "1");
  EXPECT_EQ(encodeJSON(root), "{\"r\":{\"a\":\"1\"}}\n");
  EXPECT_EQ(encodeXML(root), std::string(kDecl) + R"(<r xmlns="urn:x&amp;y" a="1"></r>)");
}

TEST(Node, ReferencesStayValidWhileSiblingsAreAdded) {
  Node root("r");
  auto &first = root.child("first");
  auto list = root.list("item");
  for (int i = 0; i < 50; ++i)
    root.child("c" + std::to_string(i));
  first.string("late", "yes"); // filled after its parent grew
  for (int i = 0; i < 3; ++i)
    list.add().integer("n", i);
  EXPECT_TRUE(encodeJSON(root).starts_with(
      R"({"r":{"first":{"late":"yes"},"item":[{"n":0},{"n":1},{"n":2}],"c0":{})"));
}

// Text goes through both encoders unchanged when it can, and always leaves
// a document that a strict parser accepts.
TEST(Node, EscapingKeepsDocumentsWellFormed) {
  struct Case {
    std::string name;
    std::string in;
    std::string xmlAttribute; // as written in the XML
    std::string decoded;      // as a strict XML parser reads it back
  } cases[] = {
      {"markup", "Tom & Jerry <Live> \"1\" 'x'",
       "Tom &amp; Jerry &lt;Live&gt; &quot;1&quot; &apos;x&apos;", "Tom & Jerry <Live> \"1\" 'x'"},
      {"cdata end", "]]>", "]]&gt;", "]]>"},
      {"entity text", "&amp;", "&amp;amp;", "&amp;"},
      {"white space kept", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d", "a\tb\nc\rd"},
      {"utf-8 kept", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\xB5", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\xB5",
       "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\xB5"},
      {"control character", std::string("a\x01") + "b\x1f" + std::string(1, '\0'),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid byte", "a\xFFz", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
      {"truncated sequence", "a\xC3", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"noncharacter", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"line separator", "a\xE2\x80\xA8", "a\xE2\x80\xA8", "a\xE2\x80\xA8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Node root("r");
    root.string("v", c.in).child("t").text(c.in);
    auto xml = encodeXML(root);
    EXPECT_EQ(xml, std::string(kDecl) + "<r v=\"" + c.xmlAttribute + "\"><t>" + c.xmlAttribute +
                       "</t></r>");
    auto parsed = wellFormedXML(xml);
    EXPECT_EQ(*parsed.attribute("v"), c.decoded);
    ASSERT_EQ(parsed.children.size(), 1u);
    EXPECT_EQ(parsed.children[0].text, c.decoded);

    auto json = validJSON(encodeJSON(root));
    auto got = json["r"]["v"].get<std::string>();
    if (c.in == c.decoded) { // valid text comes back exactly
      EXPECT_EQ(got, c.in);
    }
    EXPECT_EQ(json["r"]["t"]["value"], got);
  }
}

TEST(Node, JSONEscapesMarkupAndSeparators) {
  Node root("r");
  root.string("v", "<a href=\"x\">&</a>\xE2\x80\xA8\xE2\x80\xA9");
  EXPECT_EQ(encodeJSON(root),
            R"({"r":{"v":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029"}})"
            "\n");
}

// The parser behind wellFormedXML must itself be strict, or the checks
// above prove nothing.
TEST(Node, TestParserRejectsMalformedXML) {
  const std::string bad[] = {
      "<r a=\"x&y\"></r>",       "<r a=\"<\"></r>", "<r>\x01</r>",
      "<r>\xEF\xBF\xBE</r>",     "<r>\xFF</r>",     "<r></r><r></r>",
      "<r a=\"1\" a=\"2\"></r>",
  };
  for (const auto &doc : bad)
    EXPECT_FALSE(parseXML(doc).ok) << doc;
}

} // namespace
} // namespace tamberlo::subsonic
