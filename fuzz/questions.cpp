// Question detection and normalisation over one transcript turn and the turn
// before it (split at the first NUL byte). Every text the rules give back stays
// valid UTF-8, folding is idempotent once its result holds a lowercase letter
// (spelled letters and "I" can leave a shouted text in capitals, which a second
// fold rightly treats as shouting again), and a question without a previous
// turn normalises to its folded, trimmed text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core-algo/policy/detection/question_verdict.hpp"
#include "core-algo/policy/questions/fallback_verdict.hpp"
#include "core-algo/policy/questions/fragment_join.hpp"
#include "core-algo/policy/questions/heading_questions.hpp"
#include "core-algo/policy/questions/heard_question.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/policy/questions/question_normalize.hpp"
#include "core-algo/policy/questions/request_question.hpp"
#include "core-algo/policy/questions/split_questions.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/unicode.hpp"
#include "fuzz/check.hpp"

namespace {

bool has_lowercase(std::string_view text) {
  bool lower = false;
  bv::core_algo::for_each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    lower = lower || bv::core_algo::is_lowercase(c) || (c >= U'a' && c <= U'z');
  });
  return lower;
}

void kept(std::string_view input, std::string_view output) {
  bv::fuzz::check_utf8_kept(input, output, "question text stays valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::core_algo;
  bv::fuzz::Fields fields(bv::fuzz::as_text(data, size), '\0');
  const std::string_view question = fields.next();
  const std::optional<std::string_view> previous =
      fields.done() ? std::nullopt : std::optional<std::string_view>(fields.rest());
  const std::string_view both = bv::fuzz::as_text(data, size);

  (void)detect_question(question);
  (void)classify_question(question);
  (void)is_compound_question(question);
  (void)mentions_own_context(question);
  (void)is_reasoning_heavy(question);
  (void)has_change_over_time_marker(question);
  (void)detect_request_question(question);
  (void)is_statement_like(question);
  (void)is_lowercase_statement_fragment(question);
  (void)is_topic_transition(question);
  (void)is_rhetorical_idiom(question);
  (void)fallback_question_verdict(question, [](std::string_view) { return std::optional<std::vector<float>>{}; });
  (void)turn_ends_sentence(question);
  (void)has_question_opener_clause(question);
  (void)looks_like_complete_sentence(question);
  kept(question, leading_question_word(question));
  for (const std::string& w : turn_words(question)) kept(question, w);
  for (const std::string& q : split_into_questions(question)) kept(question, q);
  for (const std::string& w : content_word_keys(question)) kept(question, w);

  const std::string folded = fold_question_text(question);
  kept(question, folded);
  BV_FUZZ_CHECK(!has_lowercase(folded) || fold_question_text(folded) == folded);
  BV_FUZZ_CHECK(normalize_question(question, std::nullopt) == std::string(trim_white_space(folded)));

  const std::string normalized = normalize_question(question, previous);
  kept(both, normalized);
  kept(both, contextualize_follow_up(question, previous));
  (void)resolve_pronouns(question, previous);
  (void)resolve_back_reference(question);

  if (previous) {
    const std::string_view passages[] = {*previous};
    kept(both, normalize_heard_question(question, passages));
    kept(both, homophone_canonical_form(question, passages));
    (void)answer_heading_question(question, *previous, question);
    if (auto joined = join_fragment_pair(question, *previous)) kept(both, *joined);
  }
  if (auto turn = complete_turn_text(question, previous.has_value())) kept(question, *turn);
  return 0;
}
