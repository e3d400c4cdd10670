#include "core-algo/instant/local_sufficiency.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core-algo/extract/answer_names.hpp"
#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {
namespace {

constexpr std::array<double, 11> kWeights = {2.15279195021,   0.315846921398,  0.083779261749,  0.806649190903,
                                             -0.029402631641, 0.062350160826,  -0.024844416879, -0.054909373527,
                                             0.0,             -0.032292797101, -0.36182660136};
constexpr std::array<double, 25> kCurveX = {
    0.224906610687, 0.310543005525, 0.375251233313, 0.39430634171,  0.407585211477, 0.43923732735,  0.463841533327,
    0.47287931799,  0.496726757335, 0.514319359918, 0.559131513579, 0.601848461467, 0.608455436146, 0.644191548785,
    0.673562135869, 0.691415221214, 0.705942026536, 0.733978436865, 0.758846508974, 0.768886110083, 0.794619385638,
    0.834438749355, 0.8598193918,   0.880482044457, 0.891548791211};
constexpr std::array<double, 25> kCurveY = {
    0.0,            0.113636363636, 0.157894736842, 0.157894736842, 0.210526315789, 0.214285714286, 0.230769230769,
    0.333333333333, 0.355555555556, 0.375,          0.525773195876, 0.6,            0.647058823529, 0.684210526316,
    0.7,            0.736842105263, 0.736842105263, 0.826086956522, 0.863636363636, 0.9,            0.923913043478,
    0.938775510204, 0.947368421053, 0.987341772152, 1.0};

bool is_alnum(char32_t c) { return c < 0x80 ? (is_ascii_letter(c) || is_ascii_digit(c)) : is_letter_or_digit(c); }

// Maximal alphanumeric runs, lowercased; `underscore` also keeps '_'.
std::vector<std::string> split_words(std::string_view text, bool underscore, bool lower) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in = false;
  auto flush = [&](std::size_t end) {
    if (in && end > start) {
      std::string_view w = text.substr(start, end - start);
      out.push_back(lower ? to_lowercase(w) : std::string(w));
    }
    in = false;
  };
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    bool keep = is_alnum(c) || (underscore && c == U'_');
    if (keep && !in) {
      start = at;
      in = true;
    } else if (!keep) {
      flush(at);
    }
  });
  flush(text.size());
  return out;
}

std::string term_prefix(std::string_view word) {
  return std::string(word.substr(0, utf8_prefix_bytes(word, 4)));
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return contains(hay, n); });
}

bool identifier_like(std::string_view word) {
  std::size_t alnum = 0;
  for_each_char(word, [&](char32_t c, std::size_t, std::size_t) { alnum += is_alnum(c) ? 1 : 0; });
  if (contains(word, "_") && alnum >= 3) return true;
  for (std::size_t i = 0; i + 1 < word.size(); ++i)
    if (word[i] >= 'a' && word[i] <= 'z' && word[i + 1] >= 'A' && word[i + 1] <= 'Z') return true;
  return false;
}

bool is_list_line(std::string_view line) {
  line = trim_white_space_start(line);
  if (line.starts_with("- ") || line.starts_with("* ")) return true;
  std::size_t dot = line.find(". ");
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::ranges::all_of(line.substr(0, dot), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_step_list(std::string_view text) {
  if (std::ranges::count(text, ',') >= 2) return true;
  std::size_t arrows = 0;
  for (std::size_t at = text.find("->"); at != std::string_view::npos; at = text.find("->", at + 2)) ++arrows;
  if (arrows >= 2) return true;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (is_list_line(line)) ++lines;
    if (last) break;
    start = nl + 1;
  }
  return lines >= 2;
}

bool has_file_location(std::string_view text) {
  std::size_t start = 0;
  bool in = false;
  bool found = false;
  auto piece_test = [&](std::string_view piece) {
    piece = trim_clause_punctuation(piece);
    if (piece.empty()) return;
    if (contains(piece, "/") || contains(piece, "\\")) found = true;
    std::size_t dot = piece.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      std::size_t after = piece.size() - dot - 1;
      if (after >= 1 && after <= 5) found = true;
    }
  };
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    bool space = is_white_space(c);
    if (!space && !in) {
      start = at;
      in = true;
    } else if (space && in) {
      piece_test(text.substr(start, at - start));
      in = false;
    }
  });
  if (in) piece_test(text.substr(start));
  return found;
}

}  // namespace

const CalibratedModel LOCAL_SUFFICIENCY_MODEL{kWeights, -0.241192356217, kCurveX, kCurveY};

std::array<double, 11> SufficiencyFeatures::as_array() const {
  return {score_logit,     margin,       source_agreement, term_coverage,    evidence_present, negation,
          own_context,     lookup_question, values_agree,  complete_sentence, unasked_names};
}

ExpectedEvidence expected_evidence(std::string_view question) {
  std::string q = to_lowercase(question);
  static constexpr std::array<std::string_view, 5> kinds = {"function", "method", "class", "struct", "constant"};
  for (std::string_view opener : {"what ", "which "})
    for (std::string_view kind : kinds)
      if (contains(q, std::string(opener) + std::string(kind))) return ExpectedEvidence::CodeIdentifier;
  if (contains_any(q, {"how many", "how much", "how long", "how fast", "what number", "which port", "what port",
                       "headcount", "rate limit", "percentage", "how often"}))
    return ExpectedEvidence::Number;
  if (contains_any(q, {"where ", "which file", "what file", "which folder"})) return ExpectedEvidence::FileLocation;
  if (contains_any(q, {"what are the steps", "list ", "which steps", "in what order", "what steps"}))
    return ExpectedEvidence::StepList;
  return ExpectedEvidence::Unspecified;
}

bool answer_has_evidence(ExpectedEvidence kind, std::string_view question, std::string_view answer_text) {
  switch (kind) {
    case ExpectedEvidence::Unspecified:
      return true;
    case ExpectedEvidence::Number:
      return detail::has_ascii_digit(answer_text);
    case ExpectedEvidence::CodeIdentifier: {
      std::unordered_set<std::string> asked;
      for (std::string& w : split_words(question, true, true)) asked.insert(std::move(w));
      for (const std::string& w : split_words(answer_text, true, false))
        if (identifier_like(w) && !asked.contains(to_lowercase(w))) return true;
      return false;
    }
    case ExpectedEvidence::FileLocation:
      return has_file_location(answer_text);
    case ExpectedEvidence::StepList:
      return has_step_list(answer_text);
  }
  return true;
}

std::vector<std::string> question_terms(std::string_view text) {
  std::unordered_set<std::string> seen;
  return keep_new_query_terms(split_words(text, false, true), seen);
}

double question_term_coverage(std::string_view question, std::string_view text) {
  std::vector<std::string> terms = question_terms(question);
  if (terms.empty()) return 1.0;
  std::unordered_set<std::string> prefixes;
  for (const std::string& w : split_words(text, false, true)) prefixes.insert(term_prefix(w));
  std::size_t covered = std::ranges::count_if(terms, [&](const std::string& t) { return prefixes.contains(term_prefix(t)); });
  return static_cast<double>(covered) / static_cast<double>(terms.size());
}

SufficiencyFeatures assess_local_sufficiency(const SufficiencyInput& in) {
  SufficiencyFeatures f;
  double p = std::clamp(in.best_score, 0.000000001, 0.999999999);
  f.score_logit = std::clamp(std::log(p / (1.0 - p)) / 10.0, -1.0, 1.0);
  f.margin = in.best_score > 0.0 ? std::clamp((in.best_score - in.second_score) / in.best_score, 0.0, 1.0) : 0.0;
  if (!in.passage_paths.empty()) {
    auto same = std::ranges::count(in.passage_paths, in.answer_path);
    f.source_agreement = static_cast<double>(same) / static_cast<double>(in.passage_paths.size());
  }
  f.term_coverage = question_term_coverage(in.question, in.answer_text);
  f.evidence_present = answer_has_evidence(expected_evidence(in.question), in.question, in.answer_text) ? 1.0 : 0.0;
  f.negation = has_negation_marker(in.question) ? 1.0 : 0.0;
  f.own_context = mentions_own_context(in.question) ? 1.0 : 0.0;
  QuestionClass cls = classify_question(in.question);
  f.lookup_question = (cls == QuestionClass::CodeLocation || cls == QuestionClass::ConfigLookup ||
                       cls == QuestionClass::Definition || cls == QuestionClass::Factoid)
                          ? 1.0
                          : 0.0;
  f.values_agree = in.values_agree ? 1.0 : 0.0;
  f.complete_sentence = looks_like_complete_sentence(in.answer_text) ? 1.0 : 0.0;
  f.unasked_names = (!answer_name_phrases(in.answer_text, in.question).empty() && f.term_coverage < 1.0) ? 1.0 : 0.0;
  return f;
}

double interpolate_calibration(std::span<const double> xs, std::span<const double> ys, double v) {
  std::size_t n = std::min(xs.size(), ys.size());
  if (n == 0) return v;
  // A NaN score compares false everywhere; answer the curve's floor so it
  // never reads as confident and never steers the search off the curve.
  if (std::isnan(v)) return ys[0];
  if (v <= xs[0]) return ys[0];
  if (v >= xs[n - 1]) return ys[n - 1];
  std::size_t i = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.begin() + n, v) - xs.begin());
  double lo = xs[i - 1];
  double hi = xs[i];
  if (hi > lo) return ys[i - 1] + (v - lo) * (ys[i] - ys[i - 1]) / (hi - lo);
  return ys[i];
}

double score_with_calibrated_model(const CalibratedModel& model, std::span<const double> features) {
  double z = 0.0;
  std::size_t n = std::min(model.weights.size(), features.size());
  for (std::size_t i = 0; i < n; ++i) z += model.weights[i] * features[i];
  z += model.bias;
  double r = 1.0 / (1.0 + std::exp(-z));
  return interpolate_calibration(model.curve_x, model.curve_y, r);
}

double score_local_sufficiency(const SufficiencyFeatures& features) {
  auto values = features.as_array();
  return score_with_calibrated_model(LOCAL_SUFFICIENCY_MODEL, values);
}

}  // namespace bv::core_algo
