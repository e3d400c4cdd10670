#pragma once
// The word splits that every question-detection rule works on. Views borrow
// the caller's text and stay valid as long as it does.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

using DetectionWords = std::vector<std::string_view>;

// Raw words: the text split at Unicode white space, empty pieces dropped;
// punctuation stays attached ("well," is a raw word).
DetectionWords raw_words(std::string_view text);
// Clean words: raw words trimmed at both ends of every character that is
// neither a letter, a digit nor an apostrophe; empty results dropped.
DetectionWords clean_words(std::string_view text);
// One raw word trimmed the clean-word way (may be empty).
std::string_view clean_word(std::string_view raw);
// The first `count` raw or clean words (fewer when the text has fewer).
DetectionWords leading_raw_words(std::string_view text, std::size_t count);
DetectionWords leading_clean_words(std::string_view text, std::size_t count);
// The raw word that starts at or after byte `pos` (empty at the end of the
// text); `pos` moves past it.
std::string_view next_raw_word(std::string_view text, std::size_t& pos);

// Clean words one at a time, so a rule that needs only the first few words
// does not split the whole text.
class CleanWordCursor {
 public:
  explicit CleanWordCursor(std::string_view text) : text_(text) {}
  // The next clean word; an empty view at the end.
  std::string_view next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// At most `limit` clean words of the text after its leading words for which
// `skip` holds.
template <typename Skip>
DetectionWords clean_words_after(std::string_view text, Skip skip, std::size_t limit) {
  CleanWordCursor cursor(text);
  std::string_view word = cursor.next();
  while (!word.empty() && skip(word)) word = cursor.next();
  DetectionWords out;
  for (; !word.empty() && out.size() < limit; word = cursor.next()) out.push_back(word);
  return out;
}

// The text cut just after every '.', '!' and '?'; each piece keeps its
// terminator, text after the last one is a last piece, no piece is empty.
DetectionWords sentence_pieces(std::string_view text);
// The words joined with single spaces.
std::string joined_words(std::span<const std::string_view> words);
// " " + joined form + " ", so a phrase is found whole by searching " phrase ".
std::string padded_words(std::span<const std::string_view> words);
// The text with every U+2019 replaced by an ASCII apostrophe.
std::string normalize_apostrophes(std::string_view text);
// The trimmed text with trailing ',', '.' and '!' removed repeatedly, then
// lowercased (apostrophes as they are).
std::string acknowledgement_form(std::string_view text);
// The words with stutters dropped: a word directly followed by the same
// word, or by a longer word it begins ("wh what"); the one-letter words "a"
// and "i" go only before an equal word. The last word always stays. Answers
// the indices of the kept words.
std::vector<std::size_t> stutter_kept_indices(std::span<const std::string_view> words);
// The words starting at the first one for which `skip` is false.
template <typename Skip>
std::span<const std::string_view> drop_leading(std::span<const std::string_view> words, Skip skip) {
  std::size_t i = 0;
  while (i < words.size() && skip(words[i])) ++i;
  return words.subspan(i);
}

}  // namespace bv::core_algo
