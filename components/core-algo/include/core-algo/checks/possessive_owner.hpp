#pragma once
// The owner of a possessive question ("What is Atlas's launch date?") that
// the answer's passage never names, while the sentence does carry the
// asked-for attribute: a sign the sentence answers for someone else.
#include <optional>
#include <string>
#include <string_view>

namespace bv::core_algo {

// The owner when the trimmed question is a possessive question whose owner
// is no question or pointing word ("What", "It", "There", ...), every
// attribute word occurs as a whole word in the sentence (any case), and the
// passage does not hold the owner as a whole word; none otherwise.
std::optional<std::string> possessive_owner_absent(std::string_view question, std::string_view sentence,
                                                   std::string_view passage);

}  // namespace bv::core_algo
