#include "core-algo/checks/possessive_owner.hpp"

#include "check_words.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/subject_phrases.hpp"

namespace bv::core_algo {

namespace {

constexpr std::string_view kNotOwners[] = {"It",   "Who",  "How",  "Why",   "What", "When",
                                           "That", "Here", "Where", "Which", "There"};

}  // namespace

std::optional<std::string> possessive_owner_absent(std::string_view question, std::string_view sentence,
                                                   std::string_view passage) {
  std::optional<Captures> m = possessive_question_pattern().captures(trim_white_space(question));
  if (!m) return std::nullopt;
  std::string_view owner = m->group(1).value_or("");
  if (owner.empty() || checks_detail::in_table(kNotOwners, owner)) return std::nullopt;
  for (std::string_view attribute : checks_detail::white_space_words(m->group(2).value_or("")))
    if (!contains_whole_phrase(sentence, attribute)) return std::nullopt;
  if (contains_whole_word(passage, owner)) return std::nullopt;
  return std::string(owner);
}

}  // namespace bv::core_algo
