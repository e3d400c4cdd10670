#pragma once
// Repairs what speech recognition heard against the passages retrieved for
// the question: homophones («cue» for «queue»), spelled acronyms («P R»)
// and the passages' capitalisation («postgres» as «Postgres»). Pure.
#include <span>
#include <string>
#include <string_view>

namespace bv::core_algo {

// Without passages, or with nothing that applies, the question unchanged.
std::string homophone_canonical_form(std::string_view question, std::span<const std::string_view> passages);

}  // namespace bv::core_algo
