#pragma once
// Heard-term matching: speech recognition mishears the user's own vocabulary
// (product names, code names, jargon) as ordinary words, near misses or split
// words ("kuber netes", "docka"). The words of the material retrieved for a
// question hold the right spelling; matching proposes replacements and
// applying them gives a corrected text to search again. Pure functions; the
// vocabulary set is read-only while they run.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace bv::core_algo {

struct HeardTermReplacement {
  // One heard word (lowercase, apostrophes trimmed, final "'s" removed) or
  // two adjacent heard words joined by one space.
  std::string heard;
  // The material's word, letters a-z only.
  std::string replacement;

  bool operator==(const HeardTermReplacement&) const = default;
};

struct VocabularyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Ordinary words: a heard word found here counts as correctly heard, and a
// material word found here is only a weak candidate.
using VocabularySet = std::unordered_set<std::string, VocabularyHash, std::equal_to<>>;

// The lines of a word-piece vocabulary file that are plain words: at least
// two bytes, all of them "a" to "z" once trimmed.
VocabularySet vocabulary_line_set(std::string_view vocabulary_text);

// Joined-word replacements in heard order, then single-word replacements in
// heard order; no two with the same `heard`. Empty without a vocabulary.
std::vector<HeardTermReplacement> match_heard_terms(std::string_view heard_text,
                                                    std::span<const std::string_view> material,
                                                    const VocabularySet& vocabulary);

// The text with every matching word (or pair of words separated by spaces
// only) replaced; a possessive "'s" and surrounding apostrophes stay.
std::string apply_heard_terms(std::string_view text, std::span<const HeardTermReplacement> replacements);

}  // namespace bv::core_algo
