#pragma once
// The rule test that keeps the embedding fallback from promoting a turn the
// words already show to be no question to the listener: a statement, an
// answer fragment or a move to the next topic. Pure; any thread may call it.
#include <string_view>

namespace bv::core_algo {

// False at once for text holding "?" (the question rules decide those).
bool detect_request_question(std::string_view text);

}  // namespace bv::core_algo
