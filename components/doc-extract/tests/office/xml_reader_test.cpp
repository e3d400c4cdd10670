#include "doc-extract/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

// "kind name|text" per event, up to the end or the error.
std::vector<std::string> events_of(std::string_view xml, std::string* error = nullptr) {
  static constexpr const char* kNames[] = {"start", "empty", "end", "text", "ref", "cdata",
                                           "comment", "pi", "decl", "doctype", "eof"};
  std::vector<std::string> out;
  XmlReader reader(xml);
  while (true) {
    auto e = reader.next();
    if (!e) {
      if (error) *error = e.error();
      out.push_back("error");
      return out;
    }
    out.push_back(std::string(kNames[static_cast<int>(e->kind)]) + " " + std::string(e->name) + "|" +
                  std::string(e->text));
    if (e->kind == XmlEventKind::EndOfDocument) return out;
  }
}

TEST(XmlReader, GivesEveryConstructAsAnEvent) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE doc [<!ENTITY e \"]>\"><!-- ] > --><?pi ]>?>]>"
      "<w:doc a=\"x>y\" b='1'><!--note--><?target data?><w:t>a &amp; b&#65;&nbsp;</w:t>"
      "<![CDATA[<raw>]]><br/></w:doc>";
  EXPECT_EQ(events_of(xml), (std::vector<std::string>{
                                "decl xml|version=\"1.0\"",
                                "doctype |doc [<!ENTITY e \"]>\"><!-- ] > --><?pi ]>?>]",
                                "start w:doc| a=\"x>y\" b='1'",
                                "comment |note",
                                "pi target|data",
                                "start w:t|",
                                "text |a ",
                                "ref amp|",
                                "text | b",
                                "ref #65|",
                                "ref nbsp|",
                                "end w:t|",
                                "cdata |<raw>",
                                "empty br|",
                                "end w:doc|",
                                "eof |",
                            }));
}

TEST(XmlReader, RefusesMalformedMarkupWithItsOwnTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a><b></a></b>", "XML error at byte 6: end tag </a> does not match <b>"},
      {"<a></b>", "XML error at byte 3: end tag </b> does not match <a>"},
      {"</a>", "XML error at byte 0: end tag </a> with no open element"},
      {"<a><b>", "XML error at byte 6: element <b> is not closed"},
      {"<a b=\"x>", "XML error at byte 0: tag <a> is not closed"},
      {"<a <b>", "XML error at byte 3: '<' inside the tag <a>"},
      {"<>", "XML error at byte 0: element without a name"},
      {"<a>x & y</a>", "XML error at byte 5: '&' is not followed by a name and ';'"},
      {"<a>&;</a>", "XML error at byte 3: '&' is not followed by a name and ';'"},
      {"<!-- open", "XML error at byte 0: comment is not closed"},
      {"<![CDATA[ open", "XML error at byte 0: CDATA section is not closed"},
      {"<? x?>", "XML error at byte 0: processing instruction without a target"},
      {"<!DOCTYPE d [ <!ENTITY x 'y'> ", "XML error at byte 0: document type declaration is not closed"},
      {"<!ELEMENT a>", "XML error at byte 0: unknown markup declaration"},
      {"<a></a >x</a>", "XML error at byte 9: end tag </a> with no open element"},
  };
  for (const auto& [xml, message] : cases) {
    std::string error;
    const std::vector<std::string> events = events_of(xml, &error);
    EXPECT_EQ(events.back(), "error") << xml;
    EXPECT_EQ(error, message) << xml;
  }
}

TEST(XmlReader, RefusesNestingPastTheLimitWithoutRecursion) {
  const auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += "<e>";
    for (std::size_t k = 0; k < depth; ++k) s += "</e>";
    return s;
  };
  EXPECT_EQ(events_of(nested(kXmlMaxDepth)).back(), "eof |");
  std::string error;
  EXPECT_EQ(events_of(nested(kXmlMaxDepth + 1), &error).back(), "error");
  EXPECT_EQ(error, "XML error at byte 3000: elements are nested deeper than 1000 levels");
  // Empty elements do not nest.
  EXPECT_EQ(events_of("<a>" + std::string(30000, ' ') + "<b/><b/></a>").back(), "eof |");
}

TEST(XmlEscapeText, PredefinedEntitiesAndCharacterReferencesOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"lt", "<"},        {"gt", ">"},         {"amp", "&"},          {"apos", "'"},
      {"quot", "\""},     {"#65", "A"},        {"#x41", "A"},         {"#x1F600", "\xF0\x9F\x98\x80"},
      {"#xe9", "\xC3\xA9"}, {"nbsp", std::nullopt}, {"AMP", std::nullopt}, {"lol9", std::nullopt},
      {"#X41", std::nullopt}, {"#0", std::nullopt}, {"#x0", std::nullopt}, {"#-65", std::nullopt},
      {"#+65", std::nullopt}, {"#", std::nullopt}, {"#x", std::nullopt}, {"#55357", std::nullopt},
      {"#x110000", std::nullopt}, {"#99999999999999999999", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(xml_escape_text(name), text) << name;
}

TEST(XmlAttribute, FirstByLocalNameWithReferencesReplaced) {
  XmlReader reader("<w:tblLook w:val=\"04A0\" firstRow='1' w:firstRow=\"0\" t=\"a &lt; b&#x21;\" "
                   "u=\"&nbsp;x\" v=\"x & y\" bare novalue=/>");
  const auto e = reader.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(xml_attribute(*e, "val"), "04A0");
  EXPECT_EQ(xml_attribute(*e, "firstRow"), "1");
  EXPECT_EQ(xml_attribute(*e, "t"), "a < b!");
  // A reference that gives nothing leaves the value as written.
  EXPECT_EQ(xml_attribute(*e, "u"), "&nbsp;x");
  EXPECT_EQ(xml_attribute(*e, "v"), "x & y");
  EXPECT_EQ(xml_attribute(*e, "w:val"), std::nullopt);
  // Past an attribute the reader cannot read, the rest are skipped.
  EXPECT_EQ(xml_attribute(*e, "novalue"), std::nullopt);
  EXPECT_EQ(xml_attribute(*e, "missing"), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
