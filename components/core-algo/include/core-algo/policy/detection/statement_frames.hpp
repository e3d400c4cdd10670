#pragma once
// Leading fillers, statement frames and self-answered questions: the word
// tests that keep filler openers, statement-shaped turns and questions the
// speaker answers from the question rules. Callers pass lowercase words.
#include <span>
#include <string_view>

namespace bv::core_algo {

// The words from the first one that is not a discourse filler ("so",
// "okay", "honestly" ...); empty when every word is one.
std::span<const std::string_view> after_leading_fillers(std::span<const std::string_view> words);
// True for a turn framed as a statement or idiom although it looks like a
// question: a subject-less auxiliary («would be nice»), a pseudo-cleft
// («what i did was build a cache»), a comparison with "which ... than", or a
// fixed idiom («who knows», «let's say that»).
bool is_statement_frame(std::span<const std::string_view> words);
// True for a question the speaker answers in the same turn («did we cover
// it? we did.», «what was it, a hash map»). Any case.
bool is_self_answered_question(std::string_view text);

}  // namespace bv::core_algo
