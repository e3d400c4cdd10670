#include "core-algo/instant/section_sentences.hpp"

#include <algorithm>

#include "core-algo/extract/code_passage.hpp"
#include "instant_lines.hpp"

namespace bv::core_algo {

using instant_detail::Line;
using instant_detail::lines_of;

std::vector<SentenceSpan> units_of_passage(const InstantAnswerPassage& passage) {
  if (is_code_file_path(passage.path)) {
    std::vector<SentenceSpan> units = code_passage_units(passage.label, passage.text);
    drop_documented_declarations_and_imports(units, passage.text);
    return units;
  }
  return split_sentences(passage.label, passage.text);
}

bool is_bullet_list(std::string_view text) {
  std::size_t items = 0;
  for (const Line& line : lines_of(text)) {
    std::string_view t = trim_white_space(line.text);
    if (t.empty()) continue;
    if (t.size() < 2 || !instant_detail::starts_with_bullet_marker(t)) return false;
    ++items;
  }
  return items >= 2;
}

namespace {

std::optional<std::string> heading_before(std::string_view text, std::size_t start) {
  std::vector<Line> lines = lines_of(text.substr(0, std::min(start, text.size())));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!is_markdown_heading(it->text)) continue;
    std::string_view h = trim_white_space_start(it->text);
    while (!h.empty() && h.front() == '#') h.remove_prefix(1);
    return std::string(trim_white_space(h));
  }
  return std::nullopt;
}

std::string_view unit_slice(std::string_view text, const SentenceSpan& unit) {
  std::size_t from = std::min(unit.start, text.size());
  std::size_t to = std::clamp(unit.end, from, text.size());
  return text.substr(from, to - from);
}

std::vector<std::string_view> table_cells(std::string_view line) {
  std::string_view t = trim_white_space(line);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string_view> cells;
  std::size_t from = 0;
  while (true) {
    std::size_t bar = t.find('|', from);
    cells.push_back(trim_white_space(t.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return cells;
}

bool is_separator(const std::vector<std::string_view>& cells) {
  return std::all_of(cells.begin(), cells.end(), [](std::string_view c) {
    return !c.empty() && c.find_first_not_of("-:") == std::string_view::npos;
  });
}

}  // namespace

std::vector<AnswerSentence> table_row_sentences(std::string_view passage_text, const SentenceSpan& unit,
                                                const std::optional<std::string>& heading) {
  std::vector<Line> kept;
  for (Line line : lines_of(unit_slice(passage_text, unit), std::min(unit.start, passage_text.size()))) {
    line.text = trim_white_space_end(line.text);
    if (trim_white_space_start(line.text).starts_with('|')) kept.push_back(line);
  }
  std::vector<AnswerSentence> out;
  std::optional<std::vector<std::string_view>> header;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::vector<std::string_view> cells = table_cells(kept[i].text);
    if (is_separator(cells)) continue;
    if (i + 1 < kept.size() && is_separator(table_cells(kept[i + 1].text))) {
      header = std::move(cells);
      continue;
    }
    std::string_view trimmed = trim_white_space(kept[i].text);
    std::string rendering;
    if (header) {
      std::size_t n = std::min(header->size(), cells.size());
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) rendering += "; ";
        rendering.append((*header)[k]).append(": ").append(cells[k]);
      }
    } else {
      rendering = std::string(trimmed);
    }
    std::size_t lead = kept[i].text.size() - trim_white_space_start(kept[i].text).size();
    out.push_back(AnswerSentence{unit.source, std::string(trimmed), kept[i].offset + lead,
                                 kept[i].offset + kept[i].text.size(), unit.ordinal, std::move(rendering), heading});
  }
  return out;
}

std::vector<AnswerSentence> answer_sentences_of_passage(const InstantAnswerPassage& passage) {
  std::vector<AnswerSentence> out;
  for (const SentenceSpan& unit : units_of_passage(passage)) {
    std::optional<std::string> heading = heading_before(passage.text, unit.start);
    if (is_bullet_list(unit.text)) {
      std::size_t base = std::min(unit.start, passage.text.size());
      for (const Line& line : lines_of(unit_slice(passage.text, unit), base)) {
        std::string_view end_trimmed = trim_white_space_end(line.text);
        if (end_trimmed.empty()) continue;
        std::string_view t = trim_white_space_start(end_trimmed);
        std::size_t start = line.offset + (end_trimmed.size() - t.size());
        out.push_back(AnswerSentence{unit.source, std::string(t), start, line.offset + end_trimmed.size(), unit.ordinal,
                                     std::nullopt, heading});
      }
      continue;
    }
    std::vector<Line> unit_lines = lines_of(unit.text);
    bool has_table_line = std::any_of(unit_lines.begin(), unit_lines.end(),
                                      [](const Line& l) { return trim_white_space_start(l.text).starts_with('|'); });
    if (has_table_line) {
      std::vector<AnswerSentence> rows = table_row_sentences(passage.text, unit, heading);
      std::move(rows.begin(), rows.end(), std::back_inserter(out));
      continue;
    }
    out.push_back(AnswerSentence{unit.source, unit.text, unit.start, unit.end, unit.ordinal, std::nullopt, heading});
  }
  return out;
}

std::optional<std::size_t> prefer_heading_question_candidate(std::span<const InstantAnswerPassage> passages,
                                                             std::size_t top_count, std::string_view question,
                                                             std::span<const CandidateSentence> candidates,
                                                             std::span<const std::size_t> order,
                                                             const HeadingQuestionTest& answers_heading_question) {
  if (order.empty()) return std::nullopt;
  const std::size_t top = std::min(top_count, passages.size());
  auto matching_passage = [&](const CandidateSentence& c) -> const InstantAnswerPassage* {
    for (std::size_t i = 0; i < top; ++i) {
      if (passages[i].label == c.label && !is_code_file_path(passages[i].path)) return &passages[i];
    }
    return nullptr;
  };
  auto answers = [&](std::size_t candidate) {
    const CandidateSentence& c = candidates[candidate];
    const InstantAnswerPassage* p = matching_passage(c);
    return p != nullptr && answers_heading_question(question, p->text, c.text);
  };
  if (answers(order[0])) return std::nullopt;
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    if (answers(order[pos])) return pos;
  }
  return std::nullopt;
}

}  // namespace bv::core_algo
