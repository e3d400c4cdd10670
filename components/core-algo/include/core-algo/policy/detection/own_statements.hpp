#pragma once
// Tests that keep the speaker's own talk from being taken as a question put
// to the user. Word lists are lowercase clean words.
#include <span>
#include <string_view>

namespace bv::core_algo {

// The turn reads as the speaker's own statement or report («we finished the
// project», «in my view it works», «they asked what we did») with nothing
// addressed to the listener. `text` is the acknowledgement form, `words`
// its clean words.
bool is_own_statement(std::string_view text, std::span<const std::string_view> words);
// A leading question word opens a statement («what i did was», «how it
// works», «which is why», «what a day», «when you think about it»).
bool is_wh_statement(std::span<const std::string_view> words);
// «what happened was great», «what i liked was the team».
bool is_past_wh_cleft(std::span<const std::string_view> words);
// «when the team finished the project».
bool is_past_temporal_clause(std::span<const std::string_view> words);
// «which was great»; not a comparison or anything about the listener.
bool is_which_statement(std::span<const std::string_view> words);

}  // namespace bv::core_algo
