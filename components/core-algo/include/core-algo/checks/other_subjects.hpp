#pragma once
// Signs that an answer sentence or passage is about another subject than
// the question's: a section heading above the sentence the question does
// not ask about, a name of the question the passage lacks while the
// material names something else in its place, a heading entity the
// material never ties to the question's name, and a possessive owner the
// passage never mentions. Pure functions over borrowed text.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-algo/checks/subject_check.hpp"

namespace bv::core_algo {

// Another "##" title-case heading of the passage (not the subject itself)
// has a word of four or more characters, not a word of the subject, that
// the text uses as a whole word.
bool other_heading_word_in_text(std::string_view text, std::string_view passage, std::string_view subject);
// The text does not use the title-case subject's longer words but does use
// a word of another heading of the passage.
bool text_names_other_heading(std::string_view text, std::string_view passage, std::string_view subject);
// The "##" heading right above `position` (a character boundary), when the
// other texts know it, the question does not name it, and a question word
// is covered neither by the passage nor by the other texts under it.
std::optional<std::string> heading_names_other_subject(std::string_view question, std::string_view passage,
                                                       std::size_t position,
                                                       std::span<const std::string_view> other_texts);
// OtherSubjectNamed with that heading, for the sentence located in the
// passage (or its part after a "Label: "), unless the reference text names
// the heading and the question uses no word of another heading.
std::optional<SubjectMismatch> sentence_names_other_subject(std::string_view question, std::string_view reference,
                                                            std::string_view sentence, std::string_view passage,
                                                            std::span<const std::string_view> other_texts);
// A capitalised name (or acronym) of the question that the passage lacks
// while only some other texts hold it, or while the passage puts another
// capitalised word before the word that follows the name in the question.
std::optional<std::string> question_name_unsupported(std::string_view question, std::string_view passage,
                                                     std::span<const std::string_view> other_texts);
// The name of the passage's opening heading that the material never ties
// to `name` (the question's name the passage lacks).
std::optional<std::string> passage_names_other_entity(std::string_view question, std::string_view passage,
                                                      std::span<const std::string_view> other_texts,
                                                      std::string_view name);
// The owner of "<Owner>'s <attribute>?" when the sentence states the
// attribute but the passage never names the owner.
std::optional<std::string> possessive_owner_unsupported(std::string_view question, std::string_view sentence,
                                                        std::string_view passage);

// The heading says nothing the question asks about: no heading word of four
// or more characters is a whole word of the question, and it reads as a title.
bool sentence_shares_long_word(std::string_view question, std::string_view passage, std::string_view heading);

}  // namespace bv::core_algo
