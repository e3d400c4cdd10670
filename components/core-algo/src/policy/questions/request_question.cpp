#include "core-algo/policy/questions/request_question.hpp"

#include "core-algo/policy/questions/fallback_verdict.hpp"

namespace bv::core_algo {

// The guard is the statement test of the fallback verdict: one table of
// words, so the cascade and the fallback never disagree about a turn.
bool detect_request_question(std::string_view text) { return is_statement_like(text); }

}  // namespace bv::core_algo
