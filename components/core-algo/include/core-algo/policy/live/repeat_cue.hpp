#pragma once
// Phrase tests over a transcribed question: a request to hear something
// again, a restatement of the question, and rhetorical tags.
#include <optional>
#include <string>
#include <string_view>

namespace bv::core_algo {

bool is_restatement_cue(std::string_view text);
// What is left once every repeat request is removed; absent when there was
// no request or nothing is left.
std::optional<std::string> strip_repeat_request(std::string_view text);
bool is_rhetorical_tag(std::string_view text);

}  // namespace bv::core_algo
