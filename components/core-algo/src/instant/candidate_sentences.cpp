#include "core-algo/instant/candidate_sentences.hpp"

#include <algorithm>

#include "core-algo/extract/answer_span.hpp"
#include "core-algo/extract/candidate_rank.hpp"
#include "core-algo/extract/code_passage.hpp"
#include "core-algo/extract/injection_detect.hpp"
#include "core-algo/instant/code_answers.hpp"
#include "core-algo/instant/section_sentences.hpp"
#include "core-algo/instant/selections.hpp"
#include "core-algo/text/sentences.hpp"
#include "instant_lines.hpp"

namespace bv::core_algo {

namespace {

bool on_char_boundary(std::string_view text, std::size_t at) {
  return at <= text.size() && (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

const InstantAnswerPassage* code_passage_for(std::span<const InstantAnswerPassage> passages, std::string_view label) {
  for (const InstantAnswerPassage& p : passages) {
    if (p.label == label && is_code_file_path(p.path)) return &p;
  }
  return nullptr;
}

// The lead-ins of one passage from one context whose units start at or after `boundary`.
void add_lead_ins(const InstantAnswerPassage& passage, std::string_view context, std::size_t boundary,
                  std::span<const SentenceSpan> units, std::vector<CandidateLeadIn>& out) {
  auto first = std::find_if(units.begin(), units.end(), [&](const SentenceSpan& u) {
    return u.source == passage.label && u.start >= boundary && !is_markdown_heading(u.text);
  });
  if (first == units.end() || !starts_with_pronoun(first->text)) return;
  std::vector<SentenceSpan> sentences = split_sentences("", context);
  auto last = std::find_if(sentences.rbegin(), sentences.rend(),
                           [](const SentenceSpan& s) { return !is_markdown_heading(s.text); });
  if (last == sentences.rend()) return;
  const std::string_view text = passage.text;
  for (auto it = first; it != units.end(); ++it) {
    if (it->source != passage.label || it->start < first->start || it->start > text.size()) continue;
    if (!on_char_boundary(text, first->start) || !on_char_boundary(text, it->start)) continue;
    if (text.substr(first->start, it->start - first->start).find("\n\n") != std::string_view::npos) continue;
    out.push_back(CandidateLeadIn{passage.label, it->start, last->text});
  }
}

std::vector<CandidateLeadIn> lead_ins_of(std::span<const InstantAnswerPassage> passages,
                                         std::span<const SentenceSpan> units) {
  std::vector<CandidateLeadIn> out;
  for (const InstantAnswerPassage& p : passages) {
    if (is_code_file_path(p.path)) continue;
    if (p.previous_text) add_lead_ins(p, *p.previous_text, 0, units, out);
    if (p.next_text && p.next_text->size() < p.text.size() && p.text.ends_with(*p.next_text)) {
      std::size_t b = p.text.size() - p.next_text->size();
      add_lead_ins(p, p.text.substr(0, b), b, units, out);
    }
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> next_chunk_extensions(std::span<const InstantAnswerPassage> passages,
                                                              std::size_t top_count) {
  const std::size_t top = std::min(top_count, passages.size());
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const InstantAnswerPassage& p = passages[i];
    bool repeats_top = p.next_text && std::any_of(passages.begin(), passages.begin() + static_cast<std::ptrdiff_t>(top),
                                                  [&](const InstantAnswerPassage& t) { return t.text == *p.next_text; });
    if (i < top && p.next_text && !repeats_top) {
      out.push_back(std::string(p.text).append("\n\n").append(*p.next_text));
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

std::vector<CandidateSentence> candidate_sentences(std::span<const InstantAnswerPassage> passages,
                                                   std::string_view question, std::size_t limit) {
  std::vector<SentenceSpan> units = sentences_of_passages(passages);
  if (asks_for_code_symbol(question) && !units.empty()) {
    bool any_declaration = std::any_of(units.begin(), units.end(), [&](const SentenceSpan& u) {
      const InstantAnswerPassage* p = code_passage_for(passages, u.source);
      return p != nullptr && declared_symbol_of_line(p->text, u).has_value();
    });
    if (any_declaration) keep_spans_with_declared_symbol(units, passages);
  }
  std::vector<std::string_view> symbols = code_symbols_for_units(units, passages, question);
  if (!symbols.empty()) keep_spans_for_named_symbols(units, passages, symbols);
  std::vector<AnswerSentence> rows = table_sentences_of_prose_passages(passages, units);
  if (!rows.empty()) units = spans_with_inner_sentences(units, rows);

  std::vector<CandidateLeadIn> lead_ins = lead_ins_of(passages, units);
  std::vector<RankedCandidate> ranked = rank_answer_candidates(question, units, lead_ins, limit);

  std::vector<CandidateSentence> out;
  out.reserve(ranked.size());
  for (RankedCandidate& r : ranked) {
    CandidateSentence c;
    c.label = std::move(r.source);
    c.text = std::move(r.text);
    c.start = r.start;
    c.end = r.end;
    c.ordinal = r.ordinal;
    c.display = std::move(r.display);
    c.lexical_score = r.score;
    auto lead = std::find_if(lead_ins.begin(), lead_ins.end(),
                             [&](const CandidateLeadIn& l) { return l.source == c.label && l.start == c.start; });
    if (lead != lead_ins.end() && !r.context_matched) {
      c.lead_in = lead->text;
      c.has_lead_in = true;
      c.display = lead->text + " " + c.text;
    }
    auto row = std::find_if(rows.begin(), rows.end(), [&](const AnswerSentence& a) {
      return a.label == c.label && a.start == c.start && a.table_row.has_value();
    });
    if (row != rows.end()) {
      if (std::size_t at = c.display.find(c.text); at != std::string::npos) c.display.replace(at, c.text.size(), *row->table_row);
    } else if (const InstantAnswerPassage* p = code_passage_for(passages, c.label); p != nullptr && c.display == c.text) {
      if (std::optional<std::string> display = code_candidate_display(p->text, c)) c.display = std::move(*display);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<AnswerText> answer_text_of_candidate(std::span<const InstantAnswerPassage> passages,
                                                   const CandidateSentence& candidate, std::string_view question) {
  auto it = std::find_if(passages.begin(), passages.end(),
                         [&](const InstantAnswerPassage& p) { return p.label == candidate.label; });
  if (it == passages.end()) return std::nullopt;
  const std::size_t index = static_cast<std::size_t>(it - passages.begin());
  const std::string_view text = it->text;
  AnswerSpan span = extract_answer_span(text, candidate.start, candidate.end);
  if (asks_about_sequel(question)) span = extend_span_with_sequel(text, span);
  std::string answer;
  if (is_code_file_path(it->path)) {
    span = extend_code_span(text, span);
    answer = append_constant_definitions(span.text, texts_from_same_file(passages, passages, index));
  } else {
    answer = span.text;
    if (candidate.text.find('\n') == std::string::npos &&
        trim_white_space_start(candidate.text).starts_with('|')) {
      for (const SentenceSpan& s : split_sentences(it->label, text)) {
        if (s.start > candidate.start || s.end < candidate.end) continue;
        for (const AnswerSentence& row : table_row_sentences(text, s, std::nullopt)) {
          if (row.start == candidate.start && row.table_row) {
            answer = *row.table_row;
            break;
          }
        }
        break;
      }
    }
  }
  std::string cleaned(trim_white_space(strip_injected_sentences(answer)));
  if (cleaned.empty()) return std::nullopt;
  return AnswerText{std::move(cleaned), index, nullptr};
}

std::optional<AnswerText> answer_text_with_override(std::span<const InstantAnswerPassage> passages,
                                                    const CandidateSentence& candidate, std::string_view question,
                                                    std::optional<std::string_view> override_text) {
  std::optional<AnswerText> answer = answer_text_of_candidate(passages, candidate, question);
  if (answer && override_text) {
    answer->text = std::string(trim_white_space(strip_injected_sentences(*override_text)));
  }
  return answer;
}

std::string joined_answer_text(const AnswerText& answer) {
  if (answer.leading_part) return answer.leading_part->text + "\n" + answer.text;
  return answer.text;
}

}  // namespace bv::core_algo
