#pragma once
// Questions recognised by word order when speech recognition left out the
// question mark: an auxiliary before its subject, a question word before an
// inverted clause, fixed question phrases and tags at the end of the turn.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// The lowercase clean words of a turn with stutters collapsed, and for each
// word whether a break mark (',', '.', '!', ':' or ';') ended the raw piece
// before it. The words view `lower`.
struct InversionWords {
  std::string lower;
  std::vector<std::string_view> words;
  std::vector<bool> breaks;
};
InversionWords inversion_words(std::string_view text);

// An auxiliary at i directly followed by a subject it can invert with.
bool is_inverted_at(std::span<const std::string_view> w, std::size_t i);
// is_inverted_at(w, j) with no gap blocker strictly between wh and j.
bool is_wh_inversion_at(std::span<const std::string_view> w, std::size_t wh, std::size_t j);
// The (up to) four words before i report a question being asked.
bool has_ask_cue_before(std::span<const std::string_view> w, std::size_t i);
// At least 4 bytes ending in "ed", or an irregular past form.
bool is_past_tense_verb(std::string_view word);
bool is_second_person_word(std::string_view word);

// True when an unpunctuated turn is a question by word order. Any '?' makes
// it false (such turns are decided elsewhere). With `statement_frame` set the
// tests at the first content word are skipped.
bool detect_inverted_question(std::string_view text, bool statement_frame);

}  // namespace bv::core_algo
