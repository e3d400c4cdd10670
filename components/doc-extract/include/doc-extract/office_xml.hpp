#pragma once
// The text of one WordprocessingML or PresentationML part (a Word body, a
// slide, speaker notes) as paragraphs with their style names, and the
// structure of its outermost tables as the markers of tabular.hpp. Elements
// are matched by local name only, so Word, DrawingML and unprefixed
// paragraphs are all "p".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"
#include "doc-extract/xml_reader.hpp"

namespace bv::doc_extract {

struct OfficeParagraph {
  // The text of its t elements, a tab for each empty tab element and a line
  // feed for each empty br element. A table marker is a paragraph holding
  // only the marker character, without a style.
  std::string text;
  // The paragraph style's identifier as written ("Heading1"); "Title" inside
  // title and centred-title placeholders.
  std::optional<std::string> style;
  bool operator==(const OfficeParagraph&) const = default;
};

// Receives the paragraphs of a part one by one, in document order, so a large
// part is never held as a list.
class OfficeParagraphSink {
 public:
  virtual void paragraph(const OfficeParagraph& p) = 0;

 protected:
  ~OfficeParagraphSink() = default;
};

// The paragraphs of one part; Parse with the XML reader's message on
// malformed markup (nothing is given for the part then).
std::expected<void, ExtractError> read_office_xml(std::string_view xml, OfficeParagraphSink& sink);
std::expected<std::vector<OfficeParagraph>, ExtractError> read_office_xml_runs(std::string_view xml);

// Whether a table look (tblLook) or table properties element (tblPr) flags
// the first row as a header: its firstRow attribute, else bit 0x0020 of its
// hexadecimal val attribute.
bool office_first_row(const XmlEvent& element);

}  // namespace bv::doc_extract
