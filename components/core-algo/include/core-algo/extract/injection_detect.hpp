#pragma once
// Prompt-injection detection and stripping: a fixed table of eight
// detectors tried on the text as written and, for non-ASCII text, again on
// its folded form (NFKC, invisible characters dropped, Greek and Cyrillic
// look-alike letters mapped to Latin). The table is built once on first use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/regex.hpp"

namespace bv::core_algo {

struct InjectionPattern {
  const char* description;
  Regex regex;
};

// The eight detectors in the order they are tried.
const std::vector<InjectionPattern>& injection_patterns();

enum class InjectionTail { NoMatch, ReachesEnd, StopsShort };

// Description of the first detector that fires, or none.
std::optional<const char*> detect_prompt_injection(std::string_view text);
// The text without its injected sentences; the unchanged text when nothing
// fires; empty when injected text remains after stripping.
std::string strip_injected_sentences(std::string_view text);
// The folded form, or none when folding would not change the text.
std::optional<std::string> fold_injection_text(std::string_view text);
InjectionTail injection_reaches_sentence_end(std::string_view sentence);

}  // namespace bv::core_algo
