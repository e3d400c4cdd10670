#pragma once
// The subject check of an instant answer: whether the chosen answer sentence
// is about what the question asks (the amount of a price question, the
// number of a count question, the question's terms, owner, time frame and
// code token), and, when those agree, where the sentence stands in its
// passage (subject_placement.hpp). The first disagreement found is
// reported. Pure functions over borrowed text; results own their texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {

enum class SubjectMismatchKind : std::uint8_t {
  SubjectAfterSentence = 0,
  CodeTokenNearby = 1,
  CodeTokenInProse = 2,
  PriceWithoutAmount = 3,
  CountWithoutNumber = 4,
  QuestionNameUnsupported = 5,
  NounOnlyInName = 6,
  DifferentTimeFrame = 7,
  OtherSubjectNamed = 8,
  CommentOnly = 9,
  TermMissing = 10,
  SubjectInSiblingItem = 11,
  DifferentCodeToken = 12,
  DifferentEntity = 13,
  OwnerMissing = 14,
  KeywordsMissing = 15,
  TermInOtherPassage = 16,
  PassageNamesOther = 17,
};

// A disagreement between a question and its answer sentence. Every kind but
// PriceWithoutAmount, CountWithoutNumber and CommentOnly carries a text.
struct SubjectMismatch {
  SubjectMismatchKind kind;
  std::optional<std::string> text;

  bool operator==(const SubjectMismatch&) const = default;
};

// `others` are the other top passages of the answer in ranking order,
// without the chosen one.
std::optional<SubjectMismatch> check_answer_subject(std::string_view question, std::string_view sentence,
                                                    std::string_view passage,
                                                    std::span<const std::string_view> others);

// The question without a leading "Question 3:", "Q2)" or "12." number (one
// to three digits, then ")", "." or ":" and white space); unchanged when no
// such number leads or nothing follows it.
std::string_view strip_question_number(std::string_view question);

// The possible subjects of a question: its words (trimmed, possessive off)
// that mix digits and letters, anywhere, and its capitalised words after
// the first. `word` is the text, `has_digit` marks a code-like token.
std::vector<SubjectCandidate> question_subject_candidates(std::string_view question);

// A word's shape for comparing code tokens: none without both an ASCII digit
// and a letter; otherwise lower-cased with digit runs as "#" and "#st",
// "#nd", "#rd" read as "#th" ("k2.3" and "k2.4" both give "k#.#").
std::optional<std::string> token_shape(std::string_view text);

}  // namespace bv::core_algo
