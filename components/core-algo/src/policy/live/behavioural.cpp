#include "core-algo/policy/live/behavioural.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 6> kPrompts = {"tell me about a time", "describe a time", "a situation where",
                                                      "a situation when",     "give an example of a",
                                                      "give me an example of a time"};
constexpr std::array<std::string_view, 8> kListenerWords = {"you",    "your",    "yours", "you'd",
                                                            "you've", "you're",  "you'll", "yourself"};
constexpr std::array<std::string_view, 99> kPersonalTopics = {
    "stress",      "pressure",   "conflict",   "disagree",     "argument",      "manager",     "boss",
    "supervisor",  "coworker",   "co-worker",  "colleague",    "teammate",      "peer",        "stakeholder",
    "feedback",    "critici",    "mistake",    "fail",         "weakness",      "strength",    "motivat",
    "career",      "hire",       "hiring",     "salary",       "compensation",  "role",        "job",
    "position",    "leave",      "leaving",    "quit",         "interest",      "passion",     "proud",
    "accomplish",  "achiev",     "challeng",   "goal",         "priorit",       "deadline",    "learn",
    "grow",        "trust",      "decision",   "decide",       "situation",     "persuade",    "convince",
    "lead",        "mentor",     "culture",    "values",       "life balance",  "burnout",     "yourself",
    "personal",    "feel",       "emotion",    "enjoy",        "favorite",      "favourite",   "hobby",
    "free time",   "weekend",    "experience", "ever",         "a time",        "example",     "background",
    "resume",      "prefer",     "comfortable", "communicat",  "collaborat",    "relationship", "people",
    "person",      "joining",    "join",       "daily",        "week",          "years",       "year",
    "month",       "company",    "office",     "remote work",  "schedule",      "hours",       "overtime",
    "team member", "interview",  "questions for", "question for", "hear me",     "tasks",       "outside of work",
    "for fun"};
constexpr std::array<std::string_view, 5> kBackReferences = {"you mentioned", "you said", "you brought up",
                                                             "you talked about", "you referred to"};
constexpr std::array<std::string_view, 51> kWorkArtefacts = {
    "team",     "team's",   "system",   "systems",   "service",  "services",  "stack",     "app",
    "apps",     "application", "api",   "apis",      "codebase", "code",      "architecture", "pipeline",
    "pipelines", "infrastructure", "infra", "database", "databases", "schema", "cluster",  "product",
    "platform", "project",  "proposal", "proposals", "design",   "setup",     "deployment", "deploys",
    "deploy",   "tests",    "test",     "data",      "model",    "queue",     "cache",     "cloud",
    "repo",     "repository", "release", "releases", "roadmap",  "sdk",       "backend",   "frontend",
    "network",  "plan",     "ci"};
constexpr std::array<std::string_view, 31> kPastVerbs = {
    "made", "led",  "did",   "had",    "were",    "was",  "built", "wrote",   "took",   "gave", "chose",
    "ran",  "went", "faced", "overcame", "got",   "found", "brought", "dealt", "learnt", "felt", "thought",
    "saw",  "became", "began", "left", "met",     "spent", "told",  "won",     "lost"};
constexpr std::array<std::string_view, 47> kPresentVerbs = {
    "have",  "want",    "like",    "love",    "enjoy",   "feel",   "think",  "see",    "prefer", "need",
    "hope",  "wish",    "mind",    "consider", "believe", "remember", "describe", "rate", "define", "know",
    "stay",  "keep",    "get",     "cope",    "deal",    "balance", "motivate", "grow",  "learn",  "prioritize",
    "prioritise", "spend", "plan", "expect",  "bring",   "fit",    "say",    "mean",   "imagine", "react",
    "respond", "recharge", "relax", "unwind", "work",    "do",     "be"};
constexpr std::array<std::string_view, 14> kFrequencyAdverbs = {
    "even", "best", "most", "first", "ever", "often", "really", "always", "usually", "normally", "actually",
    "typically", "generally", "personally"};
constexpr std::array<std::string_view, 8> kModalsBefore = {"will", "could", "should", "can",
                                                           "might", "must", "would", "do"};
constexpr std::array<std::string_view, 6> kModalsAfter = {"can", "will", "would", "could", "might", "should"};
constexpr std::array<std::string_view, 11> kPastAuxiliaries = {"did",    "had",    "was",    "have",
                                                               "were",   "ever",   "hadn't", "wasn't",
                                                               "didn't", "haven't", "weren't"};

template <std::size_t N>
bool in(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, w) != list.end();
}

// Pieces of the lower-cased text between characters other than letters,
// digits, apostrophes and (when asked) hyphens.
std::vector<std::string> lower_words(std::string_view text, bool keep_hyphen) {
  std::string lower = to_lowercase(text);
  std::vector<std::string> out;
  std::string cur;
  for_each_char(lower, [&](char32_t c, std::size_t at, std::size_t len) {
    if (c == U'\u2019') c = U'\'';
    if (is_letter_or_digit(c) || c == U'\'' || (keep_hyphen && c == U'-')) {
      if (c == U'\'') cur += '\'';
      else cur.append(lower, at, len);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  });
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The word after "you" and its modal: a personal verb means the question
// is about the listener.
bool work_verb_from(const std::vector<std::string>& words, std::size_t from) {
  while (from < words.size() && in(words[from], kFrequencyAdverbs)) ++from;
  if (from >= words.size()) return false;
  const std::string& w = words[from];
  return !(in(w, kPastVerbs) || w.ends_with("ed") || in(w, kPresentVerbs) || in(w, kPastAuxiliaries));
}

}  // namespace

float logistic_score(const EmbeddingLogistic& model, std::span<const float> embedding) {
  if (model.weights.size() != kQuestionEmbeddingLength || embedding.size() != kQuestionEmbeddingLength) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < embedding.size(); ++i) sum += model.weights[i] * embedding[i];
  return 1.0f / (1.0f + std::exp(-(sum + model.bias)));
}

EmbeddingLogistic builtin_behavioural_model() { return EmbeddingLogistic{{}, kBehaviouralBias}; }

bool is_personal_prompt(std::string_view text) {
  for (const auto& w : lower_words(text, false)) {
    if (in(w, kListenerWords)) return true;
  }
  const std::string lower = to_lowercase(text);
  return std::ranges::any_of(kPrompts, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

bool asks_about_work_artefacts(std::string_view text) {
  const auto words = lower_words(text, true);
  std::string padded = " ";
  for (const auto& w : words) padded += w + " ";
  for (const auto topic : kPersonalTopics) {
    if (padded.find(std::string(" ").append(topic)) != std::string::npos) return false;
  }
  bool opens_with_reference = false;
  for (const auto opening : kBackReferences) {
    if (padded.starts_with(std::string(" ").append(opening).append(" ")))
      opens_with_reference = true;
  }
  bool result = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string_view prev = i > 0 ? std::string_view(words[i - 1]) : std::string_view();
    const std::string_view next = i + 1 < words.size() ? std::string_view(words[i + 1]) : std::string_view();
    if (w == "yourself" || w == "yours" || w == "you've" || w == "you're") return false;
    if (w == "your") {
      if (next == "own") return false;
      if (in(next, kWorkArtefacts) || (i + 2 < words.size() && in(words[i + 2], kWorkArtefacts))) {
        result = true;
        continue;
      }
      return false;
    }
    if (w == "you" && i == 0 && opens_with_reference) {
      result = true;
      continue;
    }
    if (w != "you" && w != "you'd" && w != "you'll") continue;
    if (in(prev, kPastAuxiliaries)) return false;
    std::size_t from;
    if (w == "you" && in(prev, kModalsBefore)) {
      from = i + 1;
    } else if (w == "you" && in(next, kModalsAfter)) {
      from = i + 2;
    } else if (w == "you" && prev == "are" && (next == "running" || next == "using" || next == "on")) {
      result = true;
      continue;
    } else if (w == "you") {
      return false;
    } else {
      from = i + 1;
    }
    if (!work_verb_from(words, from)) return false;
    result = true;
  }
  return result;
}

bool is_behavioural_question(std::string_view text, std::string_view context, std::span<const float> embedding,
                             std::optional<std::span<const float>> remainder_embedding,
                             const EmbeddingLogistic& model) {
  if (!is_personal_prompt(text) && !is_personal_prompt(context)) return false;
  const float p_e = logistic_score(model, embedding);
  const float p_r = remainder_embedding ? logistic_score(model, *remainder_embedding) : 0.0f;
  const float p = std::isnan(p_e) ? p_r : std::max(p_e, p_r);
  if (p < 0.35f) return false;
  if (p >= 0.55f) return true;
  return !asks_about_work_artefacts(text);
}

}  // namespace bv::core_algo
