#pragma once
// Turns a follow-up question («how does it scale?» after «How does Kafka
// work?») into a text that stands by itself, repairs transcripts written
// entirely in capitals, and recognises rhetorical idioms. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace bv::core_algo {

// The casing repaired when the text is all capitals («WHAT IS THE A P I» gives
// «What is the API»); otherwise an exact copy.
std::string fold_question_text(std::string_view text);
// The question refers back to something said before («why?», «the other one»).
bool resolve_back_reference(std::string_view question);
// A clean word after the first begins with an uppercase letter ("I" excepted).
bool has_capitalised_word_after_first(std::string_view text);
// The question leans on the previous one (a connector, a back reference, a pronoun).
bool resolve_pronouns(std::string_view question, std::optional<std::string_view> previous);
// Narrower than resolve_pronouns: with a previous question and a non-empty
// folded question, a back reference, or a pronoun ("it", "its", "they",
// "them", "their", "those", "these", "one", "ones") in a question that names
// no subject of its own, so the pronoun's subject is the previous question's.
bool leans_on_previous_question(std::string_view question, std::optional<std::string_view> previous);
// "it" replaced by the previous question's subject, or the question in the
// context template, or the question alone.
std::string normalize_question(std::string_view question, std::optional<std::string_view> previous);
// The question in the context template when it leans on the previous one.
std::string contextualize_follow_up(std::string_view question, std::optional<std::string_view> previous);
// The text holds a rhetorical idiom («what could possibly go wrong»).
bool is_rhetorical_idiom(std::string_view text);

}  // namespace bv::core_algo
