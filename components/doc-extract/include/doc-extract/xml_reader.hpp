#pragma once
// A small XML pull reader for the parts of office packages. It gives every
// construct as an event of its own, references included, so a caller decides
// what an unknown entity gives (nothing). It has no DTD support at all: a
// document type declaration is skipped with its internal subset, declared
// entities are never expanded and external ones never read. End tags must
// match their start tags, and nesting is refused past kXmlMaxDepth; the open
// elements are kept on the heap, never on the call stack.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::doc_extract {

inline constexpr std::size_t kXmlMaxDepth = 1000;

enum class XmlEventKind : std::uint8_t {
  Start,                  // <name attributes>
  Empty,                  // <name attributes/>
  End,                    // </name>
  Text,                   // character data up to the next markup or reference
  Reference,              // &name; (entity or character reference, not resolved)
  CData,                  // <![CDATA[text]]>
  Comment,                // <!--text-->
  ProcessingInstruction,  // <?name text?>
  Declaration,            // <?xml text?>
  Doctype,                // <!DOCTYPE text>
  EndOfDocument,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::EndOfDocument;
  // Start, Empty, End: the element's name as written; Reference: what stands
  // between "&" and ";"; ProcessingInstruction: its target.
  std::string_view name;
  // Text, CData, Comment, ProcessingInstruction, Declaration, Doctype: the
  // content; Start and Empty: the attributes as written after the name.
  std::string_view text;

  // The name after a namespace prefix and its colon.
  std::string_view local_name() const;
};

// The part of a qualified name after its prefix ("w:p" gives "p").
std::string_view xml_local_name(std::string_view qualified);

class XmlReader {
 public:
  explicit XmlReader(std::string_view xml) : s_(xml) {}

  // The next event; EndOfDocument at the end (an element still open there is
  // an error). The error texts are this reader's own, with the byte offset.
  std::expected<XmlEvent, std::string> next();

 private:
  std::expected<XmlEvent, std::string> fail(std::size_t at, std::string_view what) const;
  std::expected<XmlEvent, std::string> markup();
  std::expected<XmlEvent, std::string> tag();
  std::expected<XmlEvent, std::string> end_tag();
  std::expected<XmlEvent, std::string> doctype();

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// One attribute of a start or empty tag, its value as written.
struct XmlRawAttribute {
  std::string_view name;
  std::string_view value;
};

// Walks the attributes of a tag in document order; stops at the first one it
// cannot read (so that one and those after it are skipped).
class XmlAttributes {
 public:
  explicit XmlAttributes(std::string_view text) : s_(text) {}
  std::optional<XmlRawAttribute> next();

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The replacement of one reference: "lt", "gt", "amp", "apos", "quot", or
// "#" with decimal digits or "#x" with hexadecimal digits naming a character
// other than NUL. Every other name gives none.
std::optional<std::string> xml_escape_text(std::string_view name);

// A value with its references replaced; none when one of them gives nothing
// or an "&" has no ";".
std::optional<std::string> xml_unescape(std::string_view raw);

// The value of the first attribute whose local name is name, references
// replaced (or as written when that fails); none when absent.
std::optional<std::string> xml_attribute(const XmlEvent& element, std::string_view name);

}  // namespace bv::doc_extract
