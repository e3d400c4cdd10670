#include "core-algo/words/text_tests.hpp"

#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/extract/answer_word_utils.hpp"
#include "core-algo/words/word_tests.hpp"
#include "word_helpers.hpp"

namespace bv::core_algo {

using namespace words_detail;

namespace {

// Calls f for each piece of s between occurrences of sep; true once f does.
template <typename F>
bool any_piece(std::string_view s, std::string_view sep, F&& f) {
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(sep, start);
    std::string_view piece = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (f(piece)) return true;
    if (at == std::string_view::npos) return false;
    start = at + sep.size();
  }
}

std::string_view first_white_space_word(std::string_view line) {
  std::string_view first;
  bool taken = false;
  for_each_white_space_word(line, [&](std::string_view w) {
    if (!taken) first = w;
    taken = true;
  });
  return first;
}

}  // namespace

bool passage_has_matching_sentence(std::string_view passage, std::string_view anchor, std::string_view word) {
  return any_piece(passage, "\n\n", [&](std::string_view paragraph) {
    return any_piece(paragraph, ". ", [&](std::string_view sentence) {
      return contains_whole_word(sentence, anchor) && text_mentions_word_form(sentence, word);
    });
  });
}

bool identifier_has_known_word(std::string_view words, const CodeVocabulary& vocabulary) {
  return any_piece(words, " ", [&](std::string_view piece) {
    bool found = false;
    for_each_nonempty_piece(piece, is_ascii_digit, [&](std::string_view p) {
      found = found || is_vocabulary_word(p, vocabulary) || in_table(COMMON_CODE_ABBREVIATIONS, p);
    });
    return found;
  });
}

bool passages_have_word_mid_sentence(std::span<const InstantAnswerPassage> passages, std::string_view word) {
  for (const InstantAnswerPassage& p : passages) {
    bool found = any_piece(p.text, "\n", [&](std::string_view line) {
      if (ends_with(line, "\r")) line.remove_suffix(1);
      return has_word_mid_sentence(word, line);
    });
    if (found) return true;
  }
  return false;
}

bool is_import_line(std::string_view line) {
  std::string_view w = first_white_space_word(line);
  if (w == ")" || w == "use" || w == "import" || w == "package" || w == "#include") return true;
  if (w == "from" && line.find(" import ") != std::string_view::npos) return true;
  if (starts_with(line, "\"")) {
    std::string_view r = line;
    while (!r.empty() && (r.back() == ';' || r.back() == ',')) r.remove_suffix(1);
    return !r.empty() && r.back() == '"';
  }
  return false;
}

bool has_non_import_line(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    std::string_view t = trim_white_space(line);
    if (!t.empty() && !is_import_line(t)) return true;
  }
  return false;
}

bool word_in_most_texts(std::span<const std::string_view> words, std::span<const std::string_view> texts) {
  if (texts.empty()) return false;
  for (std::string_view w : words) {
    std::size_t count = 0;
    for (std::string_view t : texts) count += contains_whole_phrase(t, w) ? 1 : 0;
    if (2 * count > texts.size()) return true;
  }
  return false;
}

std::size_t count_texts_naming(std::span<const std::string_view> texts, std::string_view name) {
  std::size_t n = 0;
  for (std::string_view t : texts) {
    for (std::string_view run : capitalised_name_runs(t)) {
      if (ascii_case_equal(run, name)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

std::size_t max_word_set_overlap(std::span<const std::string_view> texts, const WordSet& words, std::size_t floor) {
  std::size_t best = floor;
  for (std::string_view t : texts) best = std::max(best, shared_content_word_count(words, t));
  return best;
}

std::string keep_term_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (is_letter_or_digit(c) || c == U'#' || c == U'+' || c == U'-') {
      out.append(text.substr(at, len));
    } else {
      out.push_back(' ');
    }
  });
  return out;
}

std::string capitalise_sentence_starts(std::string_view text, bool start) {
  std::string out;
  out.reserve(text.size());
  bool pending = start;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (pending && is_alphabetic(c)) {
      append_utf8(out, first_uppercase_char(c));
      pending = false;
      return;
    }
    out.append(text.substr(at, len));
    if (c == U'!' || c == U'.' || c == U'?') {
      pending = true;
    } else if (!is_white_space(c)) {
      pending = false;
    }
  });
  return out;
}

std::vector<std::string> substitute_it_pronoun(std::span<const std::string_view> words, std::string_view subject) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (std::string_view w : words) {
    std::size_t keep = w.size();
    while (keep > 0 && (w[keep - 1] == '!' || w[keep - 1] == ',' || w[keep - 1] == '.' || w[keep - 1] == '?')) --keep;
    if (keep == 2 && ascii_case_equal(w.substr(0, 2), "it")) {
      out.push_back(std::string(subject) + std::string(w.substr(2)));
    } else {
      out.emplace_back(w);
    }
  }
  return out;
}

void push_lower_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

}  // namespace bv::core_algo
