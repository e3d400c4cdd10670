#pragma once
// A text with the word sets the contradiction tests read, built once so that
// an answer's sentences and clauses are compared with every checklist
// sentence without splitting them again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core-algo/quiz/contradictions.hpp"
#include "core-algo/quiz/number_facts.hpp"
#include "core-algo/text/coverage.hpp"

namespace bv::core_algo::quiz {

struct PreparedText {
  std::string_view text;
  WordSet tokens;                  // coverage_token_set
  std::uint32_t direction_groups;  // bit 2r: a word of row r's group A is present, bit 2r + 1: of group B
};

PreparedText prepare_text(std::string_view text);

std::optional<std::size_t> direction_conflict(const PreparedText& tested, const PreparedText& reference);
// What the clause tests read of one statement.
struct StatementFacts {
  std::vector<std::string> words;  // lowercased, apostrophes kept
  std::unordered_set<std::string> word_set;
  NegationScopes scopes;
  WordSet all;  // negated and plain tokens
  StatementAgent agent = StatementAgent::Undetermined;
  std::optional<std::string> first;
  bool passive = false;
  std::vector<std::string> once_only;
  NumberFacts numbers;
  std::uint32_t scope_groups = 0;  // group bits of the scope and write/delete rows
};
StatementFacts statement_facts(std::string_view text);

// A checklist sentence prepared for both the direction and the clause tests.
struct PreparedSentence {
  PreparedText text;
  StatementFacts facts;
};
std::vector<PreparedSentence> prepare_sentences(std::span<const std::string> texts);

// clause_contradiction with the checklist prepared.
std::optional<std::size_t> clause_contradiction(std::string_view clause, std::span<const PreparedSentence> checklist);

}  // namespace bv::core_algo::quiz
