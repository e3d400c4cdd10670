#pragma once
// Readability counts of one code chunk: how many identifiers it uses, how many
// of them read as words, how many words its comments hold and how many of
// those are dictionary words. Pure functions; any thread may call them.
//
// The dictionary is handed in as a CodeVocabulary built from a WordPiece
// vocabulary text (one entry a line). The program is meant to use the
// uncased English BERT base vocabulary (30,522 lines); no package the build
// may install ships that file unaltered, so it is not compiled in and the
// caller supplies it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace bv::core_algo {

struct CodeReadabilityCounts {
  std::uint32_t identifiers = 0;               // code identifiers that are no keywords and start with no digit
  std::uint32_t readable_identifiers = 0;      // of those, with a vocabulary or abbreviation part
  std::uint32_t comment_words = 0;             // comment letter runs of 3 or more
  std::uint32_t vocabulary_comment_words = 0;  // of those, vocabulary words
  std::uint32_t words = 0;                     // letter runs of comments and code, any length
  bool operator==(const CodeReadabilityCounts&) const = default;
};

// A set of vocabulary entries held as views into one text, so building it
// copies no word. Copies share the text.
class CodeVocabulary {
 public:
  CodeVocabulary() = default;
  // Takes the vocabulary text: one entry per line, lines ended by line feeds.
  explicit CodeVocabulary(std::string text);
  bool contains(std::string_view entry) const { return words_.contains(entry); }
  std::size_t size() const { return words_.size(); }

 private:
  std::shared_ptr<const std::string> text_;
  std::unordered_set<std::string_view> words_;
};

// Whether a lower-case word, or a light stem of it with a common ending, is
// in the vocabulary; words under three bytes never are.
bool is_vocabulary_word(std::string_view word, const CodeVocabulary& vocabulary);

struct CodeAndComments {
  std::string code;      // string and template literals become one space each
  std::string comments;  // each comment followed by one space
};
CodeAndComments split_code_and_comments(std::string_view code);

CodeReadabilityCounts code_readability_profile(std::string_view code, const CodeVocabulary& vocabulary);

}  // namespace bv::core_algo
