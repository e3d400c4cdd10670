#include "doc-extract/xml_reader.hpp"

#include <array>
#include <cstring>

#include "doc-extract/text.hpp"

namespace bv::doc_extract {

namespace {

constexpr bool is_xml_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Where a name ends: white space or one of the given delimiters.
std::size_t name_end(std::string_view s, std::size_t from, std::string_view delimiters) {
  while (from < s.size() && !is_xml_space(s[from]) && delimiters.find(s[from]) == std::string_view::npos) ++from;
  return from;
}

std::size_t skip_space(std::string_view s, std::size_t from) {
  while (from < s.size() && is_xml_space(s[from])) ++from;
  return from;
}

std::string_view trim_space(std::string_view s) {
  const std::size_t b = skip_space(s, 0);
  std::size_t e = s.size();
  while (e > b && is_xml_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

struct PredefinedEntity {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<PredefinedEntity, 5> kPredefined = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"apos", "'"},
    {"quot", "\""},
}};

}  // namespace

std::string_view xml_local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view XmlEvent::local_name() const { return xml_local_name(name); }

std::expected<XmlEvent, std::string> XmlReader::fail(std::size_t at, std::string_view what) const {
  return std::unexpected("XML error at byte " + std::to_string(at) + ": " + std::string(what));
}

std::expected<XmlEvent, std::string> XmlReader::next() {
  const std::size_t n = s_.size();
  if (pos_ >= n) {
    if (!open_.empty()) return fail(n, "element <" + std::string(open_.back()) + "> is not closed");
    return XmlEvent{};
  }
  const char ch = s_[pos_];
  if (ch == '<') return markup();
  if (ch == '&') {
    std::size_t j = pos_ + 1;
    while (j < n && s_[j] != ';' && s_[j] != '<' && s_[j] != '&' && !is_xml_space(s_[j])) ++j;
    if (j == n || s_[j] != ';' || j == pos_ + 1) return fail(pos_, "'&' is not followed by a name and ';'");
    XmlEvent e{XmlEventKind::Reference, s_.substr(pos_ + 1, j - pos_ - 1), {}};
    pos_ = j + 1;
    return e;
  }
  // Character data runs to the next markup or reference.
  const char* base = s_.data();
  const char* lt = static_cast<const char*>(std::memchr(base + pos_, '<', n - pos_));
  const std::size_t stop = lt == nullptr ? n : static_cast<std::size_t>(lt - base);
  const char* amp = static_cast<const char*>(std::memchr(base + pos_, '&', stop - pos_));
  const std::size_t end = amp == nullptr ? stop : static_cast<std::size_t>(amp - base);
  XmlEvent e{XmlEventKind::Text, {}, s_.substr(pos_, end - pos_)};
  pos_ = end;
  return e;
}

std::expected<XmlEvent, std::string> XmlReader::markup() {
  const std::string_view rest = s_.substr(pos_);
  if (rest.starts_with("<?")) {
    const std::size_t end = s_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail(pos_, "processing instruction is not closed");
    const std::string_view body = s_.substr(pos_ + 2, end - pos_ - 2);
    const std::size_t target_end = name_end(body, 0, "");
    if (target_end == 0) return fail(pos_, "processing instruction without a target");
    const std::string_view target = body.substr(0, target_end);
    XmlEvent e{target == "xml" ? XmlEventKind::Declaration : XmlEventKind::ProcessingInstruction, target,
               trim_space(body.substr(target_end))};
    pos_ = end + 2;
    return e;
  }
  if (rest.starts_with("<!--")) {
    const std::size_t end = s_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail(pos_, "comment is not closed");
    XmlEvent e{XmlEventKind::Comment, {}, s_.substr(pos_ + 4, end - pos_ - 4)};
    pos_ = end + 3;
    return e;
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = s_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail(pos_, "CDATA section is not closed");
    XmlEvent e{XmlEventKind::CData, {}, s_.substr(pos_ + 9, end - pos_ - 9)};
    pos_ = end + 3;
    return e;
  }
  if (rest.starts_with("<!DOCTYPE")) return doctype();
  if (rest.starts_with("<!")) return fail(pos_, "unknown markup declaration");
  if (rest.starts_with("</")) return end_tag();
  return tag();
}

std::expected<XmlEvent, std::string> XmlReader::tag() {
  const std::size_t n = s_.size();
  const std::size_t name_stop = name_end(s_, pos_ + 1, "/><");
  const std::string_view name = s_.substr(pos_ + 1, name_stop - pos_ - 1);
  if (name.empty()) return fail(pos_, "element without a name");
  std::size_t q = name_stop;
  while (q < n) {
    const char ch = s_[q];
    if (ch == '"' || ch == '\'') {
      const char* close = static_cast<const char*>(std::memchr(s_.data() + q + 1, ch, n - q - 1));
      if (close == nullptr) {
        q = n;
        break;
      }
      q = static_cast<std::size_t>(close - s_.data()) + 1;
      continue;
    }
    if (ch == '>') break;
    if (ch == '<') return fail(q, "'<' inside the tag <" + std::string(name) + ">");
    ++q;
  }
  if (q >= n) return fail(pos_, "tag <" + std::string(name) + "> is not closed");
  const bool empty = s_[q - 1] == '/';
  const std::size_t attrs_end = empty ? q - 1 : q;
  XmlEvent e{empty ? XmlEventKind::Empty : XmlEventKind::Start, name,
             attrs_end > name_stop ? s_.substr(name_stop, attrs_end - name_stop) : std::string_view{}};
  if (!empty) {
    if (open_.size() >= kXmlMaxDepth) {
      return fail(pos_, "elements are nested deeper than " + std::to_string(kXmlMaxDepth) + " levels");
    }
    open_.push_back(name);
  }
  pos_ = q + 1;
  return e;
}

std::expected<XmlEvent, std::string> XmlReader::end_tag() {
  const std::size_t name_stop = name_end(s_, pos_ + 2, "><");
  const std::string_view name = s_.substr(pos_ + 2, name_stop - pos_ - 2);
  const std::size_t close = skip_space(s_, name_stop);
  if (name.empty() || close >= s_.size() || s_[close] != '>') return fail(pos_, "malformed end tag");
  if (open_.empty()) return fail(pos_, "end tag </" + std::string(name) + "> with no open element");
  if (open_.back() != name) {
    return fail(pos_, "end tag </" + std::string(name) + "> does not match <" + std::string(open_.back()) + ">");
  }
  open_.pop_back();
  pos_ = close + 1;
  return XmlEvent{XmlEventKind::End, name, {}};
}

// The declaration and its internal subset are skipped as text: quoted
// stretches, comments and processing instructions may hold "]" or ">".
std::expected<XmlEvent, std::string> XmlReader::doctype() {
  const std::size_t n = s_.size();
  const std::size_t start = pos_ + 9;
  std::size_t p = start;
  bool in_subset = false;
  while (p < n) {
    const char ch = s_[p];
    if (ch == '"' || ch == '\'') {
      const std::size_t close = s_.find(ch, p + 1);
      if (close == std::string_view::npos) break;
      p = close + 1;
      continue;
    }
    if (in_subset && s_.substr(p).starts_with("<!--")) {
      const std::size_t end = s_.find("-->", p + 4);
      if (end == std::string_view::npos) break;
      p = end + 3;
      continue;
    }
    if (in_subset && s_.substr(p).starts_with("<?")) {
      const std::size_t end = s_.find("?>", p + 2);
      if (end == std::string_view::npos) break;
      p = end + 2;
      continue;
    }
    if (in_subset && ch == ']') {
      in_subset = false;
    } else if (!in_subset && ch == '[') {
      in_subset = true;
    } else if (!in_subset && ch == '>') {
      XmlEvent e{XmlEventKind::Doctype, {}, trim_space(s_.substr(start, p - start))};
      pos_ = p + 1;
      return e;
    }
    ++p;
  }
  return fail(pos_, "document type declaration is not closed");
}

std::optional<XmlRawAttribute> XmlAttributes::next() {
  const std::size_t n = s_.size();
  pos_ = skip_space(s_, pos_);
  const std::size_t name_stop = name_end(s_, pos_, "=");
  const std::size_t eq = skip_space(s_, name_stop);
  const std::size_t open = skip_space(s_, eq + 1);
  if (name_stop == pos_ || eq >= n || s_[eq] != '=' || open >= n || (s_[open] != '"' && s_[open] != '\'')) {
    pos_ = n;
    return std::nullopt;
  }
  const std::size_t close = s_.find(s_[open], open + 1);
  if (close == std::string_view::npos) {
    pos_ = n;
    return std::nullopt;
  }
  XmlRawAttribute a{s_.substr(pos_, name_stop - pos_), s_.substr(open + 1, close - open - 1)};
  pos_ = close + 1;
  return a;
}

std::optional<std::string> xml_escape_text(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.front() != '#') {
    for (const PredefinedEntity& e : kPredefined) {
      if (e.name == name) return std::string(e.text);
    }
    return std::nullopt;
  }
  std::string_view digits = name.substr(1);
  std::uint32_t base = 10;
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : digits) {
    std::uint32_t d = 16;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<std::uint32_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<std::uint32_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<std::uint32_t>(ch - 'A' + 10);
    }
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, value);
  return out;
}

std::optional<std::string> xml_unescape(std::string_view raw) {
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, amp));
  while (amp != std::string_view::npos) {
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> text = xml_escape_text(raw.substr(amp + 1, semi - amp - 1));
    if (!text) return std::nullopt;
    out += *text;
    amp = raw.find('&', semi + 1);
    out += raw.substr(semi + 1, (amp == std::string_view::npos ? raw.size() : amp) - semi - 1);
  }
  return out;
}

std::optional<std::string> xml_attribute(const XmlEvent& element, std::string_view name) {
  XmlAttributes attributes(element.text);
  while (const std::optional<XmlRawAttribute> a = attributes.next()) {
    if (xml_local_name(a->name) != name) continue;
    std::optional<std::string> value = xml_unescape(a->value);
    return value ? std::move(value) : std::string(a->value);
  }
  return std::nullopt;
}

}  // namespace bv::doc_extract
