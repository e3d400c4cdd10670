#include "core-algo/extract/candidate_build.hpp"

#include "core-algo/extract/injection_detect.hpp"
#include "core-algo/text/unicode.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

bool is_upper_letter(char32_t c) { return is_ascii_upper(c) || is_uppercase(c); }

bool has_letter_or_digit(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) { found = found || is_letter_or_digit(c); });
  return found;
}

std::string_view without_heading_marks(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  return trim_white_space(t);
}

// The sentence's text outside HTML comments; `inside` carries whether the
// scan is within a comment, in and out.
std::string visible_text(std::string_view text, bool& inside) {
  std::string out;
  std::size_t p = 0;
  while (p < text.size()) {
    if (!inside) {
      std::size_t open = text.find("<!--", p);
      out.append(text.substr(p, open == std::string_view::npos ? std::string_view::npos : open - p));
      if (open == std::string_view::npos) break;
      inside = true;
      p = open + 4;
    } else {
      std::size_t close = text.find("-->", p);
      if (close == std::string_view::npos) break;
      inside = false;
      p = close + 3;
    }
  }
  return out;
}

bool is_lead_title(std::span<const SentenceSpan> sentences, std::size_t k) {
  const SentenceSpan& s = sentences[k];
  if (s.ordinal != 0 || k + 1 >= sentences.size() || sentences[k + 1].source != s.source) return false;
  std::string_view t = trim_white_space(s.text);
  if (t.empty() || t.find('\n') != std::string_view::npos) return false;
  std::size_t words = answer_words::white_space_words(t).size();
  if (words < 2 || words > 12) return false;
  if (!is_alphabetic(decode_utf8(t, 0).cp)) return false;
  char last = t.back();
  return last != '?' && last != '!' && last != '.';
}

}  // namespace

bool ends_with_question_mark(std::string_view text) {
  std::string_view t = trim_white_space_end(text);
  while (!t.empty()) {
    Utf8Char c = decode_utf8_before(t, t.size());
    if (c.cp == U'"' || c.cp == U'\'' || c.cp == U')' || c.cp == U']' || c.cp == 0x2019 || c.cp == 0x201D) {
      t.remove_suffix(c.len);
    } else {
      break;
    }
  }
  if (t.size() < 2 || t.back() != '?') return false;
  return is_letter_or_digit(decode_utf8_before(t, t.size() - 1).cp);
}

std::optional<std::size_t> last_capitalised_line_start(std::string_view text) {
  for (std::size_t p = text.rfind('\n'); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : text.rfind('\n', p - 1)) {
    std::size_t i = p + 1;
    while (i < text.size()) {
      Utf8Char c = decode_utf8(text, i);
      if (is_letter_or_digit(c.cp)) {
        if (is_upper_letter(c.cp)) return p + 1;
        break;
      }
      i += c.len;
    }
  }
  return std::nullopt;
}

std::string_view faq_question_text(std::string_view text) {
  std::string_view t = without_heading_marks(text);
  if (auto p = last_capitalised_line_start(t)) {
    if (has_letter_or_digit(t.substr(0, *p))) return t.substr(*p);
  }
  return t;
}

std::vector<AnswerCandidate> build_answer_candidates(std::span<const SentenceSpan> sentences) {
  std::vector<AnswerCandidate> out;
  bool in_comment = false;
  std::optional<std::string> heading;
  std::string heading_lines;
  for (std::size_t k = 0; k < sentences.size(); ++k) {
    const SentenceSpan& s = sentences[k];
    bool inside = in_comment && s.ordinal != 0;
    const bool visible = has_letter_or_digit(visible_text(s.text, inside));
    in_comment = inside;
    if (s.ordinal == 0) {
      heading.reset();
      heading_lines.clear();
    }
    const bool after_question =
        k > 0 && sentences[k - 1].ordinal + 1 == s.ordinal && ends_with_question_mark(sentences[k - 1].text);
    const bool is_heading = is_markdown_heading(s.text) || (is_standalone_heading(s.text) && !after_question) ||
                            is_lead_title(sentences, k);
    if (is_heading) {
      if (visible) {
        std::string h(without_heading_marks(s.text));
        if (!ends_with_question_mark(h)) heading_lines += h + "\n";
        heading = std::move(h);
      }
      continue;
    }
    if (!visible || detect_prompt_injection(s.text)) continue;
    AnswerCandidate c{s.source, s.text, s.start, s.end, s.ordinal, heading_lines, heading, std::nullopt};
    if (ends_with_question_mark(s.text)) {
      if (!after_question) continue;
      auto p = last_capitalised_line_start(s.text);
      if (!p) continue;
      std::string_view lead = trim_white_space_end(std::string_view(s.text).substr(0, *p));
      if (!has_letter_or_digit(lead)) continue;
      c.text = std::string(lead);
    }
    if (after_question) c.faq_question = std::string(faq_question_text(sentences[k - 1].text));
    c.end = c.start + c.text.size();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace bv::core_algo
