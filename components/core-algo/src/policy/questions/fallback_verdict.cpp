#include "core-algo/policy/questions/fallback_verdict.hpp"

#include <array>
#include <cmath>
#include <string>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/japanese_questions.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;
using Sv = std::string_view;

constexpr auto STATEMENT_DETERMINERS = std::to_array<Sv>(
    {"a", "an", "my", "the", "our", "its", "his", "her", "this", "that", "their", "these", "those"});
constexpr auto INVERSION_SUBJECTS =
    std::to_array<Sv>({"i", "we", "it", "he", "you", "she", "they", "that", "this", "there"});
constexpr auto QUANTITY_WORDS = std::to_array<Sv>(
    {"about", "around", "roughly", "approximately", "almost", "nearly", "from", "in", "on", "at", "by", "with",
     "after", "before", "since", "until", "during", "via", "mostly", "two", "three", "four", "five", "six", "seven",
     "eight", "nine", "ten", "eleven", "twelve", "twenty", "thirty", "forty", "fifty", "hundred", "thousand"});
static_assert(QUANTITY_WORDS.size() == 36);
constexpr auto PERFECT_AUXILIARIES = std::to_array<Sv>({"is", "are", "was", "were", "has", "have", "had"});
constexpr auto PARTICIPLES = std::to_array<Sv>(
    {"done", "set", "sent", "told", "built", "made", "given", "taken", "written", "shown", "paid", "held", "kept",
     "run", "gone", "known", "seen", "signed", "split", "shut", "put", "cut", "won", "lost", "bought", "sold"});
static_assert(PARTICIPLES.size() == 26);
constexpr auto TRANSITION_LEAD_FILLERS =
    std::to_array<Sv>({"so", "ok", "okay", "and", "right", "alright", "good", "great"});
constexpr auto ORDINAL_OPENERS =
    std::to_array<Sv>({"next", "first", "second", "third", "fourth", "fifth", "finally", "lastly"});
constexpr auto ITEM_NOUNS = std::to_array<Sv>({"item", "topic", "point"});
constexpr auto LETS_VERBS = std::to_array<Sv>({"move", "turn", "talk", "switch", "go"});

bool ascii_digits_only(Sv w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// Clean words of the lowercased text after the leading words `skip` accepts.
template <typename Skip>
DetectionWords words_after_leading(const std::string& lower, Skip skip) {
  DetectionWords words = clean_words(lower);
  std::size_t i = 0;
  while (i < words.size() && skip(words[i])) ++i;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

}  // namespace

QuestionVerdict question_embedding_verdict(std::span<const float> v) {
  const auto weights = question_classifier_weights();
  if (!weights) return QuestionVerdict::Uncertain;
  return question_embedding_verdict(v, *weights);
}

QuestionVerdict question_embedding_verdict(std::span<const float> v,
                                           std::span<const float, kQuestionEmbeddingDims> weights) {
  if (v.size() != kQuestionEmbeddingDims) return QuestionVerdict::Uncertain;
  // One rounding per product and per sum, in index order: volatile keeps the
  // compiler from fusing or reordering them.
  float s = -0.0f;
  for (std::size_t i = 0; i < kQuestionEmbeddingDims; ++i) {
    volatile float product = v[i] * weights[i];
    s = s + product;
  }
  const float z = s + QUESTION_CLASSIFIER_BIAS;
  const float p = 1.0f / (1.0f + std::exp(-z));
  if (p >= 0.65f) return QuestionVerdict::LikelyQuestion;
  if (p <= 0.35f) return QuestionVerdict::LikelyNotQuestion;
  return QuestionVerdict::Uncertain;
}

bool is_topic_transition(Sv text) {
  const std::string lower = to_lowercase(text);
  const DetectionWords w = words_after_leading(lower, [](Sv word) { return in_table(TRANSITION_LEAD_FILLERS, word); });
  if (w.empty()) return false;
  if (in_table(ORDINAL_OPENERS, w[0])) return true;
  if (w.size() >= 2) {
    if ((w[0] == "final" || w[0] == "last") && in_table(ITEM_NOUNS, w[1])) return true;
    if ((w[0] == "moving" || w[0] == "turning") && w[1] == "on") return true;
    if (w[0] == "on" && w[1] == "to") return true;
    if ((w[0] == "let's" || w[0] == "lets") && in_table(LETS_VERBS, w[1])) return true;
  }
  return false;
}

bool is_statement_like(Sv text) {
  if (text.find('?') != Sv::npos) return false;
  const std::string lower = to_lowercase(text);
  const DetectionWords r =
      words_after_leading(lower, [](Sv word) { return detection::in_table<detection::FILLER_WORDS>(word); });
  for (Sv w : r)
    if (detection::in_table<detection::QUESTION_WORDS>(w) || w == "if" || w == "whether") return false;
  const bool det = !r.empty() && in_table(STATEMENT_DETERMINERS, r[0]);
  bool inv = false;
  for (std::size_t i = 0; i + 1 < r.size(); ++i)
    if (detection::in_table<detection::QUESTION_AUXILIARIES>(r[i]) && in_table(INVERSION_SUBJECTS, r[i + 1]))
      inv = true;
  bool act = false;
  bool qty = false;
  if (!r.empty()) {
    const Sv w = r[0];
    act = detection::in_table<detection::REQUEST_VERBS>(w) || detection::in_table<detection::TASK_VERBS>(w) ||
          detection::in_table<detection::QUESTION_AUXILIARIES>(w);
    qty = in_table(QUANTITY_WORDS, w) || ascii_digits_only(w);
    if (r.size() >= 3 && !act && in_table(PERFECT_AUXILIARIES, r[1]) &&
        (r[2].ends_with("ed") || in_table(PARTICIPLES, r[2]) || det))
      return true;
  }
  if (det) return true;
  if (act || inv) return false;
  if (qty) return true;
  return is_topic_transition(text);
}

bool is_lowercase_statement_fragment(Sv text) {
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  std::size_t pos = 0;
  const Sv first = next_raw_word(text, pos);
  if (first == "i" || (first.size() >= 2 && first.starts_with("i'"))) return false;
  return text.back() == '.';
}

QuestionVerdict fallback_question_verdict(Sv text, const QuestionEmbedder& embed) {
  return fallback_question_verdict(text, embed, question_classifier_weights());
}

QuestionVerdict fallback_question_verdict(Sv text, const QuestionEmbedder& embed,
                                          std::optional<std::span<const float, kQuestionEmbeddingDims>> weights) {
  const QuestionVerdict rules = detect_question(text);
  if (rules != QuestionVerdict::Uncertain) return rules;
  if (contains_kana(text)) return QuestionVerdict::Uncertain;
  // Without a complete weight table there is nothing to classify with: the
  // same as an embedder that yields no vector.
  if (!weights || !embed) return QuestionVerdict::Uncertain;
  const std::optional<std::vector<float>> vector = embed(text);
  if (!vector) return QuestionVerdict::Uncertain;
  if (question_embedding_verdict(*vector, *weights) != QuestionVerdict::LikelyQuestion) return QuestionVerdict::Uncertain;
  if (is_statement_like(text)) return QuestionVerdict::Uncertain;
  if (is_lowercase_statement_fragment(trim_white_space(text))) return QuestionVerdict::Uncertain;
  return QuestionVerdict::LikelyQuestion;
}

}  // namespace bv::core_algo
