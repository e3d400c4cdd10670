#include "core-algo/policy/questions/split_questions.hpp"

#include <array>
#include <optional>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;
using Sv = std::string_view;

constexpr auto QUESTION_CONNECTORS = std::to_array<Sv>(
    {"and", "also", "plus", "separately", "then", "oh", "so", "but", "secondly", "second", "next"});
constexpr auto QUESTION_LEAD_INS = std::to_array<Sv>({"okay", "ok", "so", "and", "alright", "right", "now", "well"});
constexpr auto QUESTION_OPENERS = std::to_array<Sv>(
    {"who", "what", "when", "where", "why", "how", "which", "whose", "whom", "is", "are", "was", "were", "do",
     "does", "did", "can", "could", "will", "would", "should", "shall", "has", "have", "had", "may", "might", "am"});
static_assert(QUESTION_OPENERS.size() == 28);
constexpr auto LEADING_SKIP_WORDS = std::to_array<Sv>({"ok", "so", "oh", "and", "now", "but", "okay", "well", "also",
                                                       "plus", "then", "next", "right", "second", "alright",
                                                       "secondly", "separately"});

bool in_span(std::span<const Sv> list, Sv word) {
  for (Sv entry : list)
    if (entry == word) return true;
  return false;
}

bool is_courtesy_follow_up(const std::vector<std::string>& keys) {
  return keys.size() == 3 && keys[1] == "about" && (keys[0] == "how" || keys[0] == "what") &&
         (keys[2] == "you" || keys[2] == "yourself");
}

}  // namespace

std::string opener_key(Sv raw_word) {
  std::string key = to_lowercase(trim_to_alnum_quotes(raw_word));
  std::size_t cut = key.find('\'');
  if (const std::size_t typographic = key.find("\u2019"); typographic < cut) cut = typographic;
  if (cut != std::string::npos) key.resize(cut);
  return key;
}

bool starts_with_question_opener(Sv text, std::span<const Sv> skip_words) {
  const DetectionWords words = raw_words(text);
  std::size_t i = 0;
  std::string key;
  for (; i < words.size(); ++i) {
    key = opener_key(words[i]);
    if (!in_span(skip_words, key)) break;
  }
  if (i == words.size() || key.empty()) return false;
  return in_table(QUESTION_OPENERS, key) && words.size() - i >= 3;
}

std::vector<std::string> content_word_keys(Sv text) {
  std::vector<std::string> keys;
  for (Sv raw : raw_words(text)) {
    std::string key = opener_key(raw);
    if (key.empty()) continue;
    if (keys.empty() && in_table(LEADING_SKIP_WORDS, key)) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> split_into_questions(Sv text) {
  const std::vector<std::string> unchanged{std::string(text)};
  const Sv working = trim_white_space(text);
  std::vector<Sv> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < working.size(); ++i) {
    if (working[i] != '?') continue;
    pieces.push_back(trim_white_space(working.substr(start, i + 1 - start)));
    start = i + 1;
  }
  if (pieces.size() < 2 || !trim_white_space(working.substr(start)).empty()) return unchanged;

  std::vector<std::string> merged{std::string(pieces[0])};
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (starts_with_question_opener(pieces[i], QUESTION_CONNECTORS)) {
      merged.emplace_back(pieces[i]);
    } else {
      merged.back() += ' ';
      merged.back() += pieces[i];
    }
  }

  std::vector<std::string> out;
  std::optional<std::string> prefix;
  for (std::string& entry : merged) {
    std::string current = prefix ? *prefix + " " + entry : std::move(entry);
    prefix.reset();
    if (is_courtesy_follow_up(content_word_keys(current))) {
      prefix = std::move(current);
    } else {
      out.push_back(std::move(current));
    }
  }
  if (prefix) {
    if (out.empty()) {
      out.push_back(std::move(*prefix));
    } else {
      out.back() += ' ';
      out.back() += *prefix;
    }
  }
  if (out.size() > 1 && starts_with_question_opener(out[0], QUESTION_LEAD_INS)) return out;
  return unchanged;
}

}  // namespace bv::core_algo
