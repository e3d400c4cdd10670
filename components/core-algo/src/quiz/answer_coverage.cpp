#include "core-algo/quiz/answer_coverage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core-algo/checks/sentence_support.hpp"
#include "core-algo/quiz/contradictions.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "quiz/prepared_text.hpp"
#include "quiz/quiz_text.hpp"

namespace bv::core_algo {

namespace {

bool is_table_row(std::string_view line) { return line.size() >= 2 && line.front() == '|' && line.back() == '|'; }

bool is_list_item(std::string_view line) {
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') return true;
  return quiz::starts_with_list_number(line);
}

std::string table_point(std::string_view row) {
  std::string out;
  detail::for_each_piece(row, [](char32_t c) { return c == '|'; }, [&](std::string_view cell) {
    cell = trim_white_space(cell);
    if (cell.empty()) return;
    if (!out.empty()) out += ", ";
    out += cell;
  });
  return out;
}

// The share of `tokens` (duplicates counted) found in `set`; 0 for none.
double token_recall(const std::vector<std::string>& tokens, const WordSet& set) {
  if (tokens.empty()) return 0;
  std::size_t found = std::count_if(tokens.begin(), tokens.end(), [&](const std::string& t) { return set.contains(t); });
  return static_cast<double>(found) / static_cast<double>(tokens.size());
}

// An answer sentence and its clauses, prepared once for every checklist
// sentence.
struct PreparedAnswer {
  quiz::PreparedText whole;
  std::vector<quiz::PreparedText> clauses;
};

PreparedAnswer prepare_answer(std::string_view sentence) {
  PreparedAnswer out{quiz::prepare_text(sentence), {}};
  for (std::string_view clause : contrast_clauses(sentence)) out.clauses.push_back(quiz::prepare_text(clause));
  return out;
}

// The answer sentence, or one of its clauses, set against the reference by
// its direction words.
bool conflicts_in_direction(const PreparedAnswer& answer, const quiz::PreparedText& reference) {
  if (quiz::direction_conflict(answer.whole, reference)) return true;
  return std::any_of(answer.clauses.begin(), answer.clauses.end(),
                     [&](const quiz::PreparedText& c) { return quiz::direction_conflict(c, reference).has_value(); });
}

// The work shared by the checklist and answer judgements of one call.
struct CoverageContext {
  std::vector<quiz::PreparedSentence> checklist;
  std::vector<PreparedAnswer> answers;
  std::vector<std::vector<std::size_t>> contradictions;  // per answer sentence
  std::vector<std::vector<char>> conflicts;              // [answer][checklist]
};

CoverageContext prepare_context(const CoverageInput& input) {
  CoverageContext ctx;
  ctx.checklist = quiz::prepare_sentences(input.checklist);
  for (const auto& sentence : input.answer_sentences) {
    PreparedAnswer answer = prepare_answer(sentence);
    std::vector<std::size_t> contradicted;
    for (const auto& clause : answer.clauses)
      if (auto i = quiz::clause_contradiction(clause.text, ctx.checklist)) contradicted.push_back(*i);
    std::vector<char> conflicts;
    for (const auto& reference : ctx.checklist) conflicts.push_back(conflicts_in_direction(answer, reference.text));
    ctx.answers.push_back(std::move(answer));
    ctx.contradictions.push_back(std::move(contradicted));
    ctx.conflicts.push_back(std::move(conflicts));
  }
  return ctx;
}

struct Embeddings;
bool unsupported(const CoverageInput& input, const Embeddings& sources, std::size_t index, const WordSet& source_tokens,
                 std::span<const std::size_t> contradicted, std::optional<bool> any_conflict);

}  // namespace

std::vector<std::string> material_points(std::string_view text) {
  std::vector<std::string> points;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t at = text.find("\n\n", from);
    std::string_view block = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    std::optional<std::string> open;
    auto close = [&] {
      if (open) points.push_back(std::move(*open));
      open.reset();
    };
    quiz::for_each_line(block, [&](std::string_view raw) {
      std::string_view line = trim_white_space(raw);
      if (line.empty()) return;
      if (is_table_row(line)) {
        close();
        if (line.find_first_not_of(" -:|") == std::string_view::npos) return;
        if (std::string cells = table_point(line); !cells.empty()) points.push_back(std::move(cells));
      } else if (is_markdown_heading(line)) {
        close();
        points.emplace_back(line);
      } else if (is_list_item(line)) {
        close();
        open.emplace(line);
      } else if (open) {
        *open += ' ';
        *open += line;
      } else {
        open.emplace(line);
      }
    });
    close();
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  return points;
}

std::vector<std::string> source_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& point : material_points(text))
    for (auto& s : content_sentence_texts(split_sentences("", point))) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> split_answer_sentences(std::string_view text) {
  return content_sentence_texts(split_sentences("", text));
}

bool is_substantive_sentence(std::string_view sentence) {
  return !is_markdown_heading(sentence) && !is_title_like_line(sentence) && coverage_tokens(sentence).size() > 2;
}

std::vector<std::string> coverage_checklist(std::string_view material, std::string_view lead) {
  std::vector<std::string> kept = source_sentences(material);
  std::erase_if(kept, [](const std::string& s) { return !is_substantive_sentence(s); });
  std::size_t start = 0;
  auto lead_sentences = split_answer_sentences(lead);
  if (!lead_sentences.empty()) {
    std::string_view first = trim_white_space(lead_sentences.front());
    auto found = std::find_if(kept.begin(), kept.end(),
                              [&](const std::string& s) { return s.find(first) != std::string::npos; });
    if (found != kept.end()) start = found - kept.begin();
  }
  std::size_t end = std::min(kept.size(), start + kMaxChecklistSentences);
  return {std::make_move_iterator(kept.begin() + start), std::make_move_iterator(kept.begin() + end)};
}

namespace {

float vector_norm(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

std::vector<float> vector_norms(std::span<const std::vector<float>> vectors) {
  std::vector<float> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.push_back(vector_norm(v));
  return out;
}

// Embeddings with their norms, computed once per call.
struct Embeddings {
  std::span<const std::vector<float>> vectors;
  std::vector<float> norms;
  explicit Embeddings(std::span<const std::vector<float>> v) : vectors(v), norms(vector_norms(v)) {}
};

// Four dot products run side by side so the additions overlap; each sum
// still runs in index order, so every cosine equals the one-at-a-time value.
float max_cosine(std::span<const float> query, const Embeddings& candidates) {
  float query_norm = vector_norm(query);
  float best = std::numeric_limits<float>::lowest();
  auto consider = [&](float dot, std::size_t c) {
    float denominator = query_norm * candidates.norms[c];
    float cosine = denominator == 0 ? 0.0f : dot / denominator;
    if (!std::isnan(cosine)) best = std::max(best, cosine);
  };
  const std::size_t count = candidates.vectors.size();
  std::size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    const auto &v0 = candidates.vectors[c], &v1 = candidates.vectors[c + 1], &v2 = candidates.vectors[c + 2],
               &v3 = candidates.vectors[c + 3];
    const float *p0 = v0.data(), *p1 = v1.data(), *p2 = v2.data(), *p3 = v3.data();
    std::size_t common = std::min({query.size(), v0.size(), v1.size(), v2.size(), v3.size()});
    float d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    for (std::size_t i = 0; i < common; ++i) {
      float q = query[i];
      d0 += q * p0[i];
      d1 += q * p1[i];
      d2 += q * p2[i];
      d3 += q * p3[i];
    }
    float dots[4] = {d0, d1, d2, d3};
    const float* lanes[4] = {p0, p1, p2, p3};
    const std::size_t sizes[4] = {v0.size(), v1.size(), v2.size(), v3.size()};
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t n = std::min(query.size(), sizes[k]);
      for (std::size_t i = common; i < n; ++i) dots[k] += query[i] * lanes[k][i];
      consider(dots[k], c + k);
    }
  }
  for (; c < count; ++c) {
    const auto& v = candidates.vectors[c];
    std::size_t n = std::min(query.size(), v.size());
    float dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot += query[i] * v[i];
    consider(dot, c);
  }
  return best;
}

}  // namespace

float max_cosine_similarity(std::span<const float> query, std::span<const std::vector<float>> candidates) {
  return max_cosine(query, Embeddings(candidates));
}

bool is_unsupported_answer_sentence(const CoverageInput& input, std::size_t index, const WordSet& source_tokens,
                                    std::span<const std::size_t> contradicted) {
  return unsupported(input, Embeddings(input.source_embeddings), index, source_tokens, contradicted, std::nullopt);
}

namespace {

// `any_conflict` is the direction test against the checklist when the caller
// already ran it.
bool unsupported(const CoverageInput& input, const Embeddings& sources, std::size_t index, const WordSet& source_tokens,
                 std::span<const std::size_t> contradicted, std::optional<bool> any_conflict) {
  const std::string& sentence = input.answer_sentences[index];
  auto tokens = coverage_tokens(sentence);
  if (tokens.size() < 3) return false;
  float similarity = max_cosine(input.answer_embeddings[index], sources);
  if (similarity < kCoverageSimilarity && token_recall(tokens, source_tokens) < kCoverageTokenRecall) return true;
  if (any_conflict) {
    if (*any_conflict) return true;
  } else {
    PreparedAnswer answer = prepare_answer(sentence);
    for (const auto& reference : input.checklist)
      if (conflicts_in_direction(answer, quiz::prepare_text(reference))) return true;
  }
  if (!contradicted.empty()) return true;
  std::vector<std::string_view> texts(input.source_texts.begin(), input.source_texts.end());
  return !check_sentence_support(sentence, texts, input.question, true, false).empty();
}

}  // namespace

CoverageResult answer_coverage(const CoverageInput& input) {
  CoverageResult result;
  CoverageContext ctx = prepare_context(input);
  WordSet answer_tokens;
  for (const auto& answer : ctx.answers) answer_tokens.insert(answer.whole.tokens.begin(), answer.whole.tokens.end());
  const Embeddings answer_embeddings(input.answer_embeddings);
  std::size_t judged = std::min(input.checklist.size(), input.checklist_embeddings.size());
  for (std::size_t i = 0; i < judged; ++i) {
    const std::string& point = input.checklist[i];
    bool missed = std::any_of(ctx.conflicts.begin(), ctx.conflicts.end(), [&](const auto& row) { return row[i]; }) ||
                  std::any_of(ctx.contradictions.begin(), ctx.contradictions.end(), [&](const auto& list) {
                    return std::find(list.begin(), list.end(), i) != list.end();
                  });
    bool covered = !missed && (max_cosine(input.checklist_embeddings[i], answer_embeddings) >=
                                   kCoverageSimilarity ||
                               token_recall(coverage_tokens(point), answer_tokens) >= kCoverageTokenRecall);
    (covered ? result.covered : result.missed).push_back(i);
  }
  WordSet source_tokens;
  for (const auto& s : input.source_sentences)
    for (auto& t : coverage_tokens(s)) source_tokens.insert(std::move(t));
  const Embeddings source_embeddings(input.source_embeddings);
  std::size_t answers = std::min(input.answer_sentences.size(), input.answer_embeddings.size());
  for (std::size_t j = 0; j < answers; ++j) {
    bool any_conflict = std::find(ctx.conflicts[j].begin(), ctx.conflicts[j].end(), 1) != ctx.conflicts[j].end();
    if (unsupported(input, source_embeddings, j, source_tokens, ctx.contradictions[j], any_conflict))
      result.not_in_notes.push_back(j);
  }
  if (!input.checklist.empty())
    result.coverage = static_cast<double>(result.covered.size()) / static_cast<double>(input.checklist.size());
  return result;
}

}  // namespace bv::core_algo
