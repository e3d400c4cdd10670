#pragma once
// Small surface cues of spoken English questions. Word-list tests take
// lowercase clean words; text tests take lowercase text unless noted.
#include <span>
#include <string_view>

namespace bv::core_algo {

// «i'm curious ...», «i wonder ...», «i'd like to know ...», «i want an answer».
bool has_indirect_question_cue(std::span<const std::string_view> words);
// «if ...» holding a question word directly followed by an auxiliary or "happens".
bool is_conditional_embedded_question(std::span<const std::string_view> words);
// A copula followed by "like", a contraction or a participle («was based»).
bool is_copula_statement(std::span<const std::string_view> words);
// «let's say/assume/suppose/imagine/pretend» followed by more.
bool is_lets_suppose(std::span<const std::string_view> words);
// A word ending in "'s" (two characters or more) or "its".
bool is_possessive_word(std::string_view word);
// «right a/an/me/some/code/down ...» or «ride a/an ...» (write misheard).
bool starts_with_misheard_write(std::string_view text);
// «i will you ...» with a fourth word.
bool starts_with_i_will_you(std::string_view text);
// «tell me how/why/...» starting within the first four words.
bool has_tell_me_cue(std::string_view text);
// «x vs y»: a choice with no statement words; words of any case.
bool is_versus_choice(std::span<const std::string_view> words);
// A letter or digit follows the first '?' (text of any case).
bool has_text_after_question_mark(std::string_view text);

}  // namespace bv::core_algo
