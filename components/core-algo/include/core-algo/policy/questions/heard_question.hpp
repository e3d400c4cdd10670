#pragma once
// Repairs what speech recognition heard against the passages retrieved for
// the question: homophones («cue» for «queue»), spelled acronyms («P R»)
// and the passages' capitalisation («postgres» as «Postgres»). Pure.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// Without passages, or with nothing that applies, the question unchanged.
std::string homophone_canonical_form(std::string_view question, std::span<const std::string_view> passages);

// A technical term as the passages write it and as a speaker says it.
struct SpokenTerm {
  std::string written;              // «Node.js», «C#», «std::vec_deque»
  std::vector<std::string> spoken;  // «node», «js»
};
// The terms of the passages, in order of first appearance, no two spoken alike.
std::vector<SpokenTerm> harvest_spoken_terms(std::span<const std::string_view> passages);
// Spoken forms of the passages' terms replaced by their written forms
// («node js» gives «Node.js»), and split words joined where the passages
// write them as one («data base» gives «database»).
std::string normalize_heard_question(std::string_view question, std::span<const std::string_view> passages);

}  // namespace bv::core_algo
