/*
 * Cuts the plain text of a session document into titled sections and answers questions about the
 * result. The text is made well-formed, then goes line by line through Splitter, which joins
 * wrapped lines into a pending body and remembers the heading and entry titles above it. When a
 * body ends, flush_section_body gives it a title and cuts it into chunks. The order of lines
 * matters, since a line is judged by the state its predecessors left, and finish must follow the
 * last line to write out the body still pending. The remaining functions look up headings and
 * neighbours in finished sections.
 */
#include "local-retrieval/session_docs/sections.hpp"

#include "base/panic.hpp"
#include "core-algo/text/unicode.hpp"
#include "session_docs/session_text.hpp"
#include "session_docs/tables.hpp"

namespace bv::local_retrieval {
namespace {

namespace ca = core_algo;
using session_words::word_count;

constexpr std::string_view SENTENCE_END = ". ";

bool is_single_ascii_capital(std::string_view word) { return word.size() == 1 && ca::is_ascii_upper(word[0]); }

// Only letters are tested: "ORK" passes, "Ork" does not, and a word without letters such as "2020"
// passes too.
bool has_only_ascii_capital_letters(std::string_view word) {
  bool only = true;
  ca::for_each_char(word, [&](char32_t c, std::size_t, std::size_t) {
    if (ca::is_alphabetic(c) && !ca::is_ascii_upper(c)) only = false;
  });
  return only;
}

// Stops as soon as enough are found, so a long text is not read to its end for a small threshold.
std::size_t letter_digit_count(std::string_view text, std::size_t enough) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < enough;) {
    const auto c = ca::decode_utf8(text, i);
    if (ca::is_letter_or_digit(c.cp)) ++n;
    i += c.len;
  }
  return n;
}

bool is_lower_case_start(std::string_view text) {
  return !text.empty() && ca::is_lowercase(ca::decode_utf8(text, 0).cp);
}

// A copy with every ill-formed sequence replaced by U+FFFD, so that section
// texts, titles and hits are always well-formed; none when the text already is.
std::optional<std::string> well_formed_copy(std::string_view text) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::size_t i = 0;
  // The decoder reports an ill-formed sequence as U+FFFD, which may also stand in the text
  // legitimately; comparing the bytes tells the two apart.
  auto ill_formed_at = [&](std::size_t at, ca::Utf8Char c) {
    return c.cp == 0xFFFD && text.substr(at, c.len) != REPLACEMENT;
  };
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto c = ca::decode_utf8(text, i);
    if (ill_formed_at(i, c)) break;
    i += c.len;
  }
  if (i == text.size()) return std::nullopt;
  // The well-formed start is copied in one piece; from the first ill-formed sequence on, the copy
  // goes character by character.
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const auto c = ca::decode_utf8(text, i);
    if (ill_formed_at(i, c)) {
      out += REPLACEMENT;
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// The body being gathered, with what the joining tests ask of it kept up to
// date as lines join, so that a long paragraph is never rescanned per line.
class PendingBody {
 public:
  explicit PendingBody(std::string text) : text_(std::move(text)) {
    words_ = word_count(text_);
    find_label_colon(0);
  }

  // The piece is joined with a space, so the word counts of both parts simply add up.
  void append(std::string_view piece) {
    const std::size_t old = text_.size();
    text_ += ' ';
    text_ += piece;
    words_ += word_count(piece);
    // A ": " may straddle the join when the body ended with ':'.
    if (colon_ == std::string::npos) find_label_colon(old == 0 ? 0 : old - 1);
  }

  const std::string& text() const { return text_; }
  std::size_t words() const { return words_; }
  bool is_label() const { return colon_ != std::string::npos && label_; }
  // Such an ending means the next line starts something new even when it begins in lower case.
  bool ends_sentence_or_label() const { return text_.ends_with('.') || text_.ends_with(':'); }

 private:
  // Text is only ever added at the end, so the first ": " stays where it was found, and label_ is
  // settled with it.
  void find_label_colon(std::size_t from) {
    colon_ = text_.find(": ", from);
    if (colon_ != std::string::npos) label_ = word_count(std::string_view(text_).substr(0, colon_)) < 5;
  }

  std::string text_;
  std::size_t words_ = 0;
  std::size_t colon_ = std::string::npos;  // the first ": ", once there is one
  bool label_ = false;
};

// Takes the lines in document order and turns them into sections. At most one body is pending at a
// time; a heading, a bullet, a blank line or an unrelated line ends it.
class Splitter {
 public:
  explicit Splitter(std::string_view name) : name_(name) {}

  void line(std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view trimmed = ca::trim_white_space(raw);
    if (trimmed.empty()) {
      // A blank line ends the body but keeps the heading and the entry titles, so bullets after a
      // gap still belong to the entry above them.
      flush();
      in_bullet_ = false;
      return;
    }
    // Counted in bytes, so a tab counts as one, just like a space.
    const std::size_t indent = raw.size() - ca::trim_white_space_start(raw).size();
    const bool bullet = is_bullet_line(raw);
    std::optional<std::string> heading = heading_kind(trimmed);

    // A line indented deeper than its bullet continues it: after "  - Led the team" with indent 2,
    // a line with indent 4 is appended, while one with indent 2 goes on to other_line. New bullets
    // and headings are exempt whatever their indent.
    if (in_bullet_ && body_ && indent > bullet_indent_ && !bullet && !heading) {
      body_->append(normalize_title_line(raw));
      return;
    }
    if (heading) {
      // Flushing must come before the heading and titles change, because the pending body still
      // belongs under the old ones.
      flush();
      heading_ = std::move(*heading);
      entry_titles_.clear();
      in_bullet_ = false;
      in_title_run_ = false;
      return;
    }
    if (bullet) {
      flush();
      body_.emplace(bullet_text(raw));
      in_bullet_ = true;
      bullet_indent_ = indent;
      in_title_run_ = false;
      return;
    }
    other_line(normalize_title_line(raw));
  }

  std::vector<SessionSection> finish() {
    flush();
    return std::move(sections_);
  }

 private:
  // Handles a line that is neither blank, heading nor bullet: it continues the pending body,
  // starts a new one, or becomes an entry title.
  void other_line(std::string t) {
    in_bullet_ = false;
    if (body_ && joins_body(t)) {
      body_->append(t);
      return;
    }
    flush();
    if (!looks_like_title_line(t)) {
      body_.emplace(std::move(t));
      in_title_run_ = false;
      return;
    }
    // An entry title line: kept for the bullets that follow, and a section
    // of its own under the heading alone. Two in a row (employer, then role)
    // make one list; a third starts a new one.
    if (!in_title_run_ || entry_titles_.size() > 1) entry_titles_.clear();
    // Traced: "Acme" gives [Acme], "Engineer" directly after it [Acme, Engineer], and a third
    // title line clears both first. Ordinary text or a bullet in between ends the run, so the next
    // title line also starts afresh.
    entry_titles_.push_back(t);
    in_title_run_ = true;
    // Written out at once and not kept as the pending body, so a following line cannot be joined
    // to the title.
    flush_section_body(t, name_, heading_, {}, sections_);
  }

  // Needs a pending body. A line joins either because it begins in lower case after an unfinished
  // line, or because both sides have at least eight words and read as running prose. Labels such
  // as "Languages: C++" stay apart in both cases.
  bool joins_body(std::string_view t) const {
    const bool label = is_label_line(t);
    if (!body_->ends_sentence_or_label() && !t.empty() && !label && is_lower_case_start(t)) return true;
    return body_->words() >= 8 && word_count(t) >= 8 && !looks_like_title_line(t) && !body_->is_label() && !label;
  }

  void flush() {
    if (!body_) return;
    flush_section_body(body_->text(), name_, heading_, entry_titles_, sections_);
    body_.reset();
  }

  // A view: the document name must outlive the splitter.
  std::string_view name_;
  std::optional<PendingBody> body_;
  std::string heading_;
  std::vector<std::string> entry_titles_;
  bool in_bullet_ = false;
  // Has a meaning only while in_bullet_ is set.
  std::size_t bullet_indent_ = 0;
  bool in_title_run_ = false;
  std::vector<SessionSection> sections_;
};

}  // namespace

// Compares the line with the recognised headings after removing trailing colons, mending
// letter-spaced capitals, lower-casing and writing "&" as "and". The result is the table's title
// and not the line's own spelling, so variants of a heading end up under one title.
std::optional<std::string> heading_kind(std::string_view line) {
  std::string_view s = ca::trim_white_space(line);
  while (s.ends_with(':')) s.remove_suffix(1);
  s = ca::trim_white_space(s);
  // The limit is in bytes, so accented letters use it up faster.
  if (s.empty() || s.size() > MAX_HEADING_BYTES) return std::nullopt;

  std::vector<std::string_view> words;
  session_words::for_each_white_space_word(s, [&](std::string_view w) { words.push_back(w); });
  std::string rebuilt;
  for (std::size_t i = 0; i < words.size(); ++i) {
    rebuilt += words[i];
    // Letter-spaced capitals ("W ORK E XPERIENCE") read as whole words.
    if (is_single_ascii_capital(words[i]) && i + 1 < words.size() && has_only_ascii_capital_letters(words[i + 1])) {
      // Takes the next word as well, so the loop goes on after it: "W", "ORK", "E", "XPERIENCE"
      // become "WORK EXPERIENCE".
      rebuilt += words[++i];
    }
    rebuilt += ' ';
  }
  std::string lowered = ca::to_lowercase(ca::trim_white_space(rebuilt));
  std::string replaced;
  for (char c : lowered) {
    if (c == '&') {
      replaced += "and";
    } else {
      replaced += c;
    }
  }
  const auto index = session_tables::section_heading_index(ca::trim_white_space(replaced));
  if (!index) return std::nullopt;
  return session_tables::section_heading_titles()[*index];
}

bool is_bullet_line(std::string_view line) {
  const std::string_view s = ca::trim_white_space_start(line);
  // The hyphen, asterisk and dash need a space after them, so that "-5" or "*note" is not a
  // bullet; the other marks count without one.
  for (std::string_view mark : {"•", "- ", "* ", "– ", "▪", "◦"}) {
    if (s.starts_with(mark)) return true;
  }
  return false;
}

// Strips a whole run of marks, so "-- item" gives "item". A space ends the run: "- - x" gives "-
// x".
std::string bullet_text(std::string_view line) {
  std::string_view s = ca::trim_white_space_start(line);
  while (!s.empty()) {
    const auto c = ca::decode_utf8(s, 0);
    if (c.cp != U'*' && c.cp != U'-' && c.cp != U'–' && c.cp != U'•' && c.cp != U'◦' && c.cp != U'▪') break;
    s.remove_prefix(c.len);
  }
  return std::string(ca::trim_white_space(s));
}

// Three or more spaces are read as a column gap and become a separator, shorter runs one space:
// "Acme  Corp" followed by six spaces and "2019" gives the pieces "Acme Corp" and "2019". The six
// spaces are found as two gaps, but the empty piece between them is skipped, so one separator
// results.
std::string normalize_title_line(std::string_view line) {
  std::string_view rest = ca::trim_white_space(line);
  std::string out;
  while (true) {
    const std::size_t gap = rest.find("   ");
    std::string piece;
    session_words::for_each_white_space_word(rest.substr(0, gap), [&](std::string_view w) {
      if (!piece.empty()) piece += ' ';
      piece += w;
    });
    if (!piece.empty()) {
      if (!out.empty()) out += TITLE_SEPARATOR;
      out += piece;
    }
    if (gap == std::string_view::npos) break;
    rest.remove_prefix(gap + 3);
  }
  return out;
}

// A label has fewer than five words before its first ": ", so a sentence with a late colon is not
// one.
bool is_label_line(std::string_view text) {
  const std::size_t colon = text.find(": ");
  return colon != std::string_view::npos && word_count(text.substr(0, colon)) < 5;
}

// Up to eight words pass without further signs, nine to twenty need a visible column separator,
// and more never pass. A final full stop or a ": " rules a title out at any length.
bool looks_like_title_line(std::string_view text) {
  const std::size_t w = word_count(text);
  if (w == 0 || text.ends_with('.') || text.find(": ") != std::string_view::npos) return false;
  if (w <= 8) return true;
  if (w > 20) return false;
  return text.find(" · ") != std::string_view::npos || text.find(" | ") != std::string_view::npos;
}

void flush_section_body(std::string_view body, std::string_view document, std::string_view heading,
                        std::span<const std::string> entry_titles, std::vector<SessionSection>& sections) {
  body = ca::trim_white_space(body);
  // Drops bodies with fewer than three letters or digits, such as ruled lines or empty bullets.
  if (letter_digit_count(body, 3) < 3) return;

  std::string title(heading);
  for (const auto& entry : entry_titles) {
    if (!title.empty()) title += TITLE_SEPARATOR;
    title += entry;
  }
  auto emit = [&](std::string_view chunk) {
    // The ordinal is the section's position in the vector before it is added, so it counts from 0
    // within a document when the vector starts empty.
    sections.push_back(SessionSection{std::string(document), title, std::string(chunk), sections.size()});
  };
  // A body of at most MAX_SECTION_CHARS is one chunk; the count stops early.
  if (ca::utf8_prefix_bytes(body, MAX_SECTION_CHARS) == body.size()) {
    emit(body);
    return;
  }
  // Whole sentences gathered while they fit; a longer sentence stays whole.
  std::size_t chunk_start = 0, chunk_chars = 0, at = 0;
  while (at < body.size()) {
    const std::size_t end_mark = body.find(SENTENCE_END, at);
    const std::size_t piece_end = end_mark == std::string_view::npos ? body.size() : end_mark + SENTENCE_END.size();
    const std::size_t piece_chars = ca::utf8_char_count(body.substr(at, piece_end - at));
    // The first test keeps an overlong first sentence from emitting an empty chunk. With a limit
    // of 100 and sentences of 60, 30 and 40 characters, the third would make 130, so the first two
    // are emitted together and the third starts a new chunk.
    if (at > chunk_start && chunk_chars + piece_chars > MAX_SECTION_CHARS) {
      emit(ca::trim_white_space(body.substr(chunk_start, at - chunk_start)));
      chunk_start = at;
      chunk_chars = 0;
    }
    chunk_chars += piece_chars;
    at = piece_end;
  }
  const std::string_view last = ca::trim_white_space(body.substr(chunk_start));
  if (!last.empty()) emit(last);
}

std::vector<SessionSection> split_into_sections(const SessionDocument& document) {
  const std::optional<std::string> repaired = well_formed_copy(document.text);
  // The view may point into repaired, which therefore has to live until the splitter is done.
  const std::string_view text = repaired ? std::string_view(*repaired) : document.text;
  Splitter splitter(document.name);
  std::size_t start = 0;
  // Using <= lets a text that ends in a line break yield one last empty line, which merely
  // flushes; the missing line break then ends the loop.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    splitter.line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return splitter.finish();
}

std::string section_embedding_text(const SessionSection& section) {
  if (section.title.empty()) return section.text;
  std::string out = section.title;
  out += ": ";
  out += section.text;
  return out;
}

// An index out of range is a caller's error and panics instead of reading as "no".
bool SessionDocs::section_heading_in(std::span<const std::string_view> names, std::size_t i) const {
  if (i >= sections.size()) panic("section index beyond the session documents");
  const std::string part = session_words::heading_part(sections[i].title);
  for (std::string_view name : names) {
    if (part == name) return true;
  }
  return false;
}

// Sections of other documents may lie in between and are skipped on both sides. At the first or
// last section of the document the missing neighbour stays unset, and an unknown document or
// ordinal gives neither.
NeighbourTexts session_docs_neighbours(const SessionDocs& docs, std::string_view document, std::size_t ordinal) {
  const SessionSection* previous = nullptr;
  for (std::size_t i = 0; i < docs.sections.size(); ++i) {
    const auto& section = docs.sections[i];
    if (section.document != document) continue;
    if (section.ordinal != ordinal) {
      previous = &section;
      continue;
    }
    NeighbourTexts out;
    if (previous) out.previous = previous->text;
    for (std::size_t j = i + 1; j < docs.sections.size(); ++j) {
      if (docs.sections[j].document == document) {
        out.next = docs.sections[j].text;
        break;
      }
    }
    return out;
  }
  return {};
}

}  // namespace bv::local_retrieval
