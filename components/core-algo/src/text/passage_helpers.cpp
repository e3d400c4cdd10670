#include "core-algo/text/passage_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core-algo/text/coverage.hpp"

namespace bv::core_algo {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

bool contains(std::span<const std::string> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<PassageFeatureRow> passage_feature_rows(std::span<const InstantAnswerPassage> passages,
                                                    std::size_t start_rank, std::span<const double> scores,
                                                    std::optional<double> best_score,
                                                    const std::optional<InstantAnswerScores>& answer,
                                                    std::span<const std::string> answer_labels,
                                                    std::span<const std::string> question_terms) {
  std::vector<PassageFeatureRow> rows;
  rows.reserve(passages.size());
  for (std::size_t k = 0; k < passages.size(); ++k) {
    const InstantAnswerPassage& p = passages[k];
    std::size_t r = start_rank + k;
    PassageFeatureRow row;
    row.reciprocal_rank = 1.0 / static_cast<double>(r + 1);
    double score = r < scores.size() ? scores[r] : 0.0;
    if (best_score && *best_score > 0.0) row.relative_score = clamp01(score / *best_score);
    if (answer) {
      for (const auto& [label, s] : answer->passage_scores) {
        if (label != p.label) continue;
        row.answer_score = clamp01(s);
        row.has_answer_score = 1.0;
        break;
      }
    }
    if (contains(answer_labels, p.label)) {
      row.in_answer = 1.0;
      if (answer) row.answer_sufficiency = answer->sufficiency;
    }
    if (!question_terms.empty()) {
      std::vector<std::string> tokens = coverage_tokens(p.text);
      std::size_t found = 0;
      for (const std::string& t : question_terms)
        if (std::find(tokens.begin(), tokens.end(), t) != tokens.end()) ++found;
      row.terms_found = static_cast<double>(found);
      row.term_coverage = static_cast<double>(found) / static_cast<double>(question_terms.size());
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::optional<std::string>> passage_texts_with_second_note(std::span<const InstantAnswerPassage> passages,
                                                                       std::size_t start, std::size_t limit,
                                                                       std::span<const std::string> excluded) {
  std::vector<std::optional<std::string>> out;
  out.reserve(passages.size());
  for (std::size_t k = 0; k < passages.size(); ++k) {
    const InstantAnswerPassage& p = passages[k];
    if (!p.next_text || start + k >= limit || contains(excluded, *p.next_text)) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(fmt::format("{}\n\n{}", p.text, *p.next_text));
  }
  return out;
}

bool is_table_passage(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = trim_white_space_start(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (!line.empty() && line.front() != '|') return false;
    if (nl == std::string_view::npos) return true;
    start = nl + 1;
  }
}

std::vector<std::string> mask_nonblank_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    out.emplace_back(is_blank(piece) ? std::string(piece) : std::string("[secret removed]"));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {

bool opens_name(char32_t c) { return is_white_space(c) || c == U'(' || c == U'"' || c == U'\''; }

bool closes_name(char32_t c) {
  return is_white_space(c) || c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?' ||
         c == U')' || c == U'"' || c == U'\'';
}

}  // namespace

bool name_in_any_text(std::span<const std::string_view> texts, std::string_view name) {
  std::string lower = to_lowercase(name);
  if (lower.empty()) return false;
  for (std::string_view t : texts) {
    for (std::size_t at = t.find(lower); at != std::string_view::npos; at = t.find(lower, at + 1)) {
      std::size_t end = at + lower.size();
      bool before_ok = at == 0 || opens_name(decode_utf8_before(t, at).cp);
      bool after_ok = end == t.size() || closes_name(decode_utf8(t, end).cp);
      if (before_ok && after_ok) return true;
    }
  }
  return false;
}

}  // namespace bv::core_algo
