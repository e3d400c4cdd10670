#include "core-algo/text/word_lists.hpp"

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_iterators.hpp"
#include "pieces.hpp"

namespace bv::core_algo {

namespace {

using detail::ends_with;
using detail::for_each_white_space_word;

enum class Empties { Keep, Drop };

template <typename Trim, typename After>
WordViews white_space_words(std::string_view text, Trim trim, After after, Empties empties) {
  WordViews out;
  for_each_white_space_word(text, [&](std::string_view w) {
    std::string_view t = after(trim(w));
    if (t.empty() && empties == Empties::Drop) return;
    out.push_back(t);
  });
  return out;
}

std::string_view as_is(std::string_view w) { return w; }

std::string_view without_possessive(std::string_view w) {
  if (w.size() >= 2 && ends_with(w, "'s")) return w.substr(0, w.size() - 2);
  if (w.size() >= 4 && ends_with(w, "\xE2\x80\x99s")) return w.substr(0, w.size() - 4);
  return w;
}

std::string_view without_ascii_possessive(std::string_view w) {
  if (w.size() >= 2 && ends_with(w, "'s")) return w.substr(0, w.size() - 2);
  return w;
}

// The first character after leading white space, 0 when there is none.
char32_t first_visible_char(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  return t.empty() ? 0 : decode_utf8(t, 0).cp;
}

}  // namespace

WordViews collect_trimmed_words(std::string_view text) {
  return white_space_words(text, trim_to_alnum, as_is, Empties::Keep);
}
WordViews collect_words_without_possessive(std::string_view text) {
  return white_space_words(text, trim_to_alnum, without_possessive, Empties::Keep);
}
WordViews collect_words_keep_hyphen(std::string_view text) {
  return white_space_words(text, trim_to_alnum_hyphen, as_is, Empties::Keep);
}
WordViews collect_nonempty_words_keep_hyphen(std::string_view text) {
  return white_space_words(text, trim_to_alnum_hyphen, as_is, Empties::Drop);
}
WordViews collect_split_pieces_trimmed(std::string_view text) {
  return white_space_words(text, trim_to_alnum_apostrophe, as_is, Empties::Drop);
}
WordViews collect_trimmed_words_without_possessive(std::string_view text) {
  return white_space_words(text, trim_to_alnum_hyphen_apostrophe, without_ascii_possessive, Empties::Drop);
}

WordViews collect_split_pieces_c(std::string_view text) {
  WordViews out;
  detail::for_each_nonempty_piece(text, detail::not_letter_or_digit, [&](std::string_view p) { out.push_back(p); });
  return out;
}

WordViews split_fact_tokens(std::string_view text) {
  WordViews out;
  detail::for_each_nonempty_piece(text, [](char32_t c) { return c == U'=' || is_white_space(c); },
                                  [&](std::string_view p) { out.push_back(p); });
  return out;
}

WordViews text_lines(std::string_view text) {
  WordViews out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::size_t end = (nl > start && text[nl - 1] == '\r') ? nl - 1 : nl;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

WordViews collect_lines_until_heading(std::string_view text) {
  WordViews out;
  for (std::string_view line : text_lines(text)) {
    if (first_visible_char(line) == U'#') break;
    out.push_back(line);
  }
  return out;
}

WordViews blank_heading_and_table_lines(std::string_view text) {
  WordViews out = text_lines(text);
  for (std::string_view& line : out) {
    char32_t c = first_visible_char(line);
    if (c == U'#' || c == U'|') line = line.substr(0, 0);
  }
  return out;
}

std::vector<std::string> alphanumeric_words_of_all(std::optional<std::string_view> first,
                                                   std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  auto add = [&](std::string_view t) {
    for (std::string& w : alphanumeric_words(t)) out.push_back(std::move(w));
  };
  if (first) add(*first);
  for (std::string_view t : texts) add(t);
  return out;
}

std::vector<std::string> split_all_at(std::span<const std::string> texts, std::string_view separator) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (separator.empty()) {
      out.push_back(t);
      continue;
    }
    std::size_t start = 0;
    while (true) {
      std::size_t at = t.find(separator, start);
      if (at == std::string::npos) {
        out.push_back(t.substr(start));
        break;
      }
      out.push_back(t.substr(start, at - start));
      start = at + separator.size();
    }
  }
  return out;
}

std::vector<std::string> content_sentence_texts(std::vector<SentenceSpan> spans) {
  std::vector<std::string> out;
  for (SentenceSpan& s : spans) {
    bool has_alnum = false;
    for_each_char(s.text, [&](char32_t c, std::size_t, std::size_t) { has_alnum = has_alnum || is_letter_or_digit(c); });
    if (!has_alnum) continue;
    std::string_view core = s.text;
    while (!core.empty() && (core.back() == '.' || core.back() == ')')) core.remove_suffix(1);
    if (core.empty() || detail::is_all_ascii_digits(core)) continue;
    out.push_back(std::move(s.text));
  }
  return out;
}

std::vector<std::string> sentence_texts_of_all(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  for (std::string_view t : texts)
    for (std::string& s : content_sentence_texts(split_sentences("", t))) out.push_back(std::move(s));
  return out;
}

WordViews split_digit_runs(std::string_view word) {
  WordViews out;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t start = 0;
  for (std::size_t i = 1; i <= word.size(); ++i) {
    // Multi-byte characters are never digits, so comparing bytes is enough.
    if (i == word.size() || is_digit(word[i]) != is_digit(word[i - 1])) {
      out.push_back(word.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

WordViews code_subword_pieces(std::string_view text) {
  WordViews out;
  detail::for_each_nonempty_piece(text, [](char32_t c) { return c == U' '; }, [&](std::string_view p) {
    for (std::string_view run : split_digit_runs(p)) out.push_back(run);
  });
  return out;
}

std::vector<std::string> coverage_tokens_of_all(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  for (std::string_view t : texts)
    for (std::string& tok : coverage_tokens(t)) out.push_back(std::move(tok));
  return out;
}

WordViews alnum_word_tokens(std::string_view text) {
  WordViews out;
  std::size_t i = 0;
  auto is_ascii_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < text.size()) {
    if (!is_ascii_alpha(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i++;
    while (i < text.size() && (is_ascii_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '-')) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string singular_lowercase(std::string_view word) {
  std::string w = to_lowercase(word);
  if (w.size() >= 5 && ends_with(w, "es") && !ends_with(w, "ses")) {
    w.resize(w.size() - 2);
  } else if (w.size() >= 4 && ends_with(w, "s") && !ends_with(w, "ss")) {
    w.resize(w.size() - 1);
  }
  return w;
}

std::vector<std::vector<std::string>> trimmed_pieces_per_passage(std::span<const InstantAnswerPassage> passages) {
  std::vector<std::vector<std::string>> out;
  out.reserve(passages.size());
  for (const InstantAnswerPassage& p : passages) out.push_back(collect_trimmed_split_pieces(p.text));
  return out;
}

std::vector<WordViews> word_tokens_per_text(std::span<const std::string_view> texts) {
  std::vector<WordViews> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.push_back(alnum_word_tokens(t));
  return out;
}

std::vector<std::string> singular_lower_words(std::span<const std::string> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back(singular_lowercase(w));
  return out;
}

}  // namespace bv::core_algo
