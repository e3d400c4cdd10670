#pragma once
// The small word rules the session documents share: content words reduced to
// base forms, the base-form rule itself, whether a question asks about the
// user's own profile, and whether a text addresses the listener. Pure
// functions over borrowed text; any thread may call them.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace bv::local_retrieval {

struct WordSetHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// A set of words that answers look-ups by view without a copy.
using WordSet = std::unordered_set<std::string, WordSetHash, std::equal_to<>>;

// Runs of letters, digits, '#' and '+', lower-cased; stopwords dropped (before
// the base form is taken), one-byte tokens dropped except "c"; each in its
// base form.
WordSet content_words(std::string_view text);

// A crude stemmer over the lower-cased word: fifteen irregular forms, then
// "ing", "ed"/"es" and 's' removed by the word's length in bytes. Its outputs
// need not be words ("languages" gives "languag"); both sides of a match go
// through it.
std::string base_verb(std::string_view word);

// The question's letter-and-digit runs, lower-cased and joined by spaces, hold
// a phrase such as "yourself" or "your background".
bool is_profile_question(std::string_view question);

// One of the pieces between characters that are neither letters, digits nor
// the ASCII apostrophe is "you", "your", "you're", ... after lower-casing.
bool mentions_you(std::string_view text);

}  // namespace bv::local_retrieval
