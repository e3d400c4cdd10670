#include "core-algo/instant/selections.hpp"

#include <algorithm>

#include "base/panic.hpp"
#include "core-algo/checks/question_terms.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/extract/code_passage.hpp"
#include "core-algo/instant/code_answers.hpp"
#include "core-algo/instant/section_sentences.hpp"

namespace bv::core_algo {

std::vector<SentenceSpan> sentences_of_passages(std::span<const InstantAnswerPassage> passages) {
  std::vector<SentenceSpan> out;
  for (const InstantAnswerPassage& p : passages) {
    std::vector<SentenceSpan> units = units_of_passage(p);
    std::move(units.begin(), units.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<std::string_view> code_symbols_for_units(std::span<const SentenceSpan> units,
                                                     std::span<const InstantAnswerPassage> passages,
                                                     std::string_view question) {
  std::vector<std::string_view> out;
  for (const SentenceSpan& unit : units) {
    auto p = std::find_if(passages.begin(), passages.end(), [&](const InstantAnswerPassage& q) {
      return q.label == unit.source && is_code_file_path(q.path);
    });
    if (p == passages.end()) continue;
    if (auto symbol = question_names_declared_symbol(question, p->text, unit)) out.push_back(*symbol);
  }
  return out;
}

std::vector<AnswerSentence> table_sentences_of_prose_passages(std::span<const InstantAnswerPassage> passages,
                                                              std::span<const SentenceSpan> units) {
  std::vector<AnswerSentence> out;
  for (const InstantAnswerPassage& p : passages) {
    if (is_code_file_path(p.path)) continue;
    auto lists = table_sentences_of_passage(p.label, p.text, units, [](std::string_view text, const SentenceSpan& unit) {
      return table_row_sentences(text, unit, std::nullopt);
    });
    for (auto& list : lists) std::move(list.begin(), list.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<SentenceSpan> spans_with_inner_sentences(std::span<const SentenceSpan> units,
                                                     std::span<const AnswerSentence> records) {
  std::vector<SentenceSpan> out;
  for (const SentenceSpan& unit : units) {
    bool replaced = false;
    for (const AnswerSentence& r : records) {
      if (r.label != unit.source || r.start < unit.start || r.end > unit.end) continue;
      out.push_back(SentenceSpan{r.label, r.text, r.start, r.end, r.ordinal});
      replaced = true;
    }
    if (!replaced) out.push_back(unit);
  }
  return out;
}

std::vector<const InstantAnswerPassage*> passages_in_answer_order(std::span<const InstantAnswerPassage> passages,
                                                                  std::size_t top_count,
                                                                  std::span<const std::string> terms) {
  const std::size_t top = std::min(top_count, passages.size());
  std::vector<const InstantAnswerPassage*> out;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, top); ++i) out.push_back(&passages[i]);
  for (std::size_t i = 5; i < top; ++i) {
    if (std::any_of(terms.begin(), terms.end(),
                    [&](const std::string& t) { return contains_whole_word(passages[i].text, t); })) {
      out.push_back(&passages[i]);
    }
  }
  for (std::size_t i = top; i < passages.size(); ++i) out.push_back(&passages[i]);
  return out;
}

std::vector<std::string_view> best_passage_labels(std::span<const InstantAnswerPassage> passages,
                                                  std::size_t answer_index, std::optional<std::size_t> second_index) {
  std::vector<std::string_view> out;
  if (answer_index < passages.size()) out.push_back(passages[answer_index].label);
  if (second_index && *second_index < passages.size()) out.push_back(passages[*second_index].label);
  return out;
}

std::vector<std::string_view> texts_from_same_file(std::span<const InstantAnswerPassage> first,
                                                   std::span<const InstantAnswerPassage> others, std::size_t position) {
  if (position >= others.size()) bv::panic("passage position outside the passage list");
  std::vector<std::string_view> out;
  for (const InstantAnswerPassage& p : first) {
    if (p.path == others[position].path) out.push_back(p.text);
  }
  return out;
}

std::vector<std::string> label_text_lines(std::span<const std::string_view> labels,
                                          std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  const std::size_t n = std::min(labels.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::string(labels[i]).append(": ").append(texts[i]));
  }
  return out;
}

}  // namespace bv::core_algo
