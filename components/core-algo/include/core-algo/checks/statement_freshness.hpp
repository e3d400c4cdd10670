#pragma once
// Whether a passage says it replaces something, or that it has itself been
// replaced: the first 400 characters, lower-cased, tested against the
// built-in freshness patterns. Kept small so the instant answers can take
// these over as their own without changing callers.
#include <string_view>

namespace bv::core_algo {

bool states_supersession(std::string_view text);
bool states_outdated(std::string_view text);

}  // namespace bv::core_algo
