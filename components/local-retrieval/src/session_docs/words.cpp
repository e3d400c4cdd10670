/*
 * Reduces text to comparable words and recognises questions put to the listener. Text is cut into
 * runs of allowed characters, each run is lower-cased, and the result is checked against the
 * session tables.
 */
#include "local-retrieval/session_docs/words.hpp"

#include "core-algo/text/unicode.hpp"
#include "session_docs/session_text.hpp"
#include "session_docs/tables.hpp"

namespace bv::local_retrieval {
namespace {
namespace ca = core_algo;
}  // namespace

namespace session_words {

std::string base_verb_of_lower(std::string word) {
  const std::size_t n = word.size();
  if (n <= 2) return word;
  if (auto irregular = session_tables::irregular_base(word)) return std::string(*irregular);
  if (n <= 4) return word;
  // Lengths are in bytes, and the minimums protect short words: "working" becomes "work" and
  // "worked" becomes "work", but "string" and "speed" stay whole.
  if (n >= 7 && word.ends_with("ing")) {
    word.resize(n - 3);
  } else if (n >= 6 && (word.ends_with("ed") || word.ends_with("es"))) {
    word.resize(n - 2);
  } else if (word.ends_with("s")) {
    word.resize(n - 1);
  }
  return word;
}

}  // namespace session_words

WordSet content_words(std::string_view text) {
  WordSet out;
  // Counting # and + as token characters keeps "c#" and "c++" distinct from "c".
  const auto in_token = [](char32_t c) { return c == U'#' || c == U'+' || ca::is_letter_or_digit(c); };
  session_words::for_each_run(text, in_token, [&](std::string_view run) {
    std::string token = ca::to_lowercase(run);
    if (session_tables::is_stopword(token)) return;
    // Single-byte tokens are dropped, except the language name "c".
    if (token.size() == 1 && token != "c") return;
    out.insert(session_words::base_verb_of_lower(std::move(token)));
  });
  return out;
}

std::string base_verb(std::string_view word) { return session_words::base_verb_of_lower(ca::to_lowercase(word)); }

bool is_profile_question(std::string_view question) {
  // Every word ends up with one space on each side, as the phrases require, even at either end of
  // the question.
  std::string joined = " ";
  session_words::for_each_letter_digit_run(question, [&](std::string_view run) {
    joined += ca::to_lowercase(run);
    joined += ' ';
  });
  for (std::string_view phrase : session_tables::profile_question_phrases()) {
    if (joined.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool mentions_you(std::string_view text) {
  bool found = false;
  const auto in_piece = [](char32_t c) { return c == U'\'' || ca::is_letter_or_digit(c); };
  session_words::for_each_run(text, in_piece, [&](std::string_view piece) {
    // The run walker cannot stop early, so later pieces are skipped once a match is found.
    if (!found) found = session_tables::is_listener_word(ca::to_lowercase(piece));
  });
  return found;
}

}  // namespace bv::local_retrieval
