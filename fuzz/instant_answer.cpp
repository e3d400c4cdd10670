// The instant-answer builder over a question and up to six passages (fields
// split at NUL bytes), with a scorer that rates each sentence by a hash of its
// text. An answer is never blank, stays valid UTF-8 when the input is, and
// points at a passage that was given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core-algo/instant/instant_answer.hpp"
#include "core-algo/text/unicode.hpp"
#include "fuzz/check.hpp"

namespace {

void check_answer(std::string_view input, const bv::core_algo::AnswerText& answer, std::size_t passages) {
  BV_FUZZ_CHECK(!bv::core_algo::is_blank(answer.text));
  BV_FUZZ_CHECK(answer.passage_index < passages);
  bv::fuzz::check_utf8_kept(input, answer.text, "answer stays valid UTF-8");
  if (answer.leading_part) check_answer(input, *answer.leading_part, passages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::core_algo;
  const std::string_view input = bv::fuzz::as_text(data, size);
  bv::fuzz::Fields fields(input, '\0');
  const std::string_view question = fields.next();
  static constexpr std::string_view kLabels[] = {"p0", "p1", "p2", "p3", "p4", "p5"};
  std::vector<InstantAnswerPassage> passages;
  while (!fields.done() && passages.size() < std::size(kLabels)) {
    InstantAnswerPassage p;
    p.label = kLabels[passages.size()];
    p.path = "kb/notes.md";
    p.text = fields.next();
    passages.push_back(p);
  }
  // Neighbouring chunks of the same file, as passage retrieval gives them.
  for (std::size_t i = 0; i + 1 < passages.size(); i += 2) {
    passages[i].next_text = passages[i + 1].text;
    passages[i + 1].previous_text = passages[i].text;
  }

  const SentenceScorer scorer = [](std::string_view, std::span<const std::string> texts)
      -> bv::Result<std::vector<double>> {
    std::vector<double> out;
    for (const std::string& t : texts) out.push_back(static_cast<double>(std::hash<std::string>{}(t) % 1000) / 1000.0);
    return out;
  };
  for (bool multilingual : {false, true}) {
    const InstantAnswerOutcome outcome = build_instant_answer(question, passages, 5, multilingual, scorer);
    if (const auto* answer = std::get_if<InstantAnswer>(&outcome)) {
      check_answer(input, answer->answer, passages.size());
      (void)answer->is_confident();
    } else if (const auto* failure = std::get_if<InstantAnswerFailure>(&outcome)) {
      if (failure->fallback) check_answer(input, *failure->fallback, passages.size());
    }
  }
  return 0;
}
