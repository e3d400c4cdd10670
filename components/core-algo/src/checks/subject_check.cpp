#include "core-algo/checks/subject_check.hpp"

#include <algorithm>
#include <array>

#include "core-algo/checks/other_subjects.hpp"
#include "core-algo/checks/subject_placement.hpp"
#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/extract/answer_word_utils.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/name_phrases.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/words/word_filters.hpp"
#include "fmt/format.h"
#include "subject_text.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

using namespace subject_detail;

namespace {

using Words = std::vector<std::string>;
using WordLists = std::vector<Words>;

constexpr std::array<std::string_view, 10> kPriceWords = {"fee",   "pay",    "cost",   "fees",   "costs",
                                                          "price", "priced", "prices", "charge", "charges"};
constexpr std::array<std::string_view, 26> kMoneyWords = {
    "usd",   "eur",    "gbp",    "inr",    "fee",     "euro",   "cent",   "free",    "cost",
    "fees",  "paid",   "euros",  "pound",  "rupee",   "cents",  "price",  "costs",   "dollar",
    "pounds", "rupees", "prices", "priced", "charge", "dollars", "charged", "charges"};
constexpr std::array<std::string_view, 5> kCurrencySymbols = {"$", "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xAC",
                                                              "\xE2\x82\xB9"};
constexpr std::array<std::string_view, 28> kCountWords = {
    "zero",   "none",   "one",   "single", "both",  "two",    "couple", "three",    "four",      "five",
    "six",    "seven",  "eight", "nine",   "ten",   "eleven", "twelve", "dozen",    "dozens",    "twenty",
    "thirty", "forty",  "fifty", "hundred", "hundreds", "thousand", "thousands", "million"};
constexpr std::array<std::string_view, 14> kYesNoOpeners = {"do",   "is",   "can",  "may",  "did",   "are",  "was",
                                                            "has",  "does", "were", "will", "have", "could", "should"};
constexpr std::array<std::string_view, 29> kPositionWords = {
    "before", "after", "during", "within", "until", "since",  "without", "between", "under", "over",
    "above",  "below", "across", "through", "down", "into",   "onto",    "upon",    "around", "near",
    "every",  "each",  "some",   "other",  "only",  "also",   "still",   "ever",    "never"};
constexpr std::array<std::string_view, 4> kRelativeWords = {"this", "next", "last", "previous"};
constexpr std::array<std::string_view, 5> kPeriodWords = {"month", "sprint", "quarter", "year", "week"};
constexpr std::array<std::string_view, 33> kFunctionWords = {
    "do",   "is",   "can",  "may",  "did",   "are",   "was",   "has",   "what",  "when",  "whom",
    "does", "have", "that", "this", "with",  "from",  "your",  "into",  "will",  "many",  "much",
    "were", "where", "which", "whose", "about", "there", "their", "would", "could", "often", "should"};
constexpr std::array<std::string_view, 45> kFillerWords = {
    "the",  "and",  "for",   "how",  "who",  "why",   "our",  "its",  "any",  "you",  "are",  "not",
    "but",  "has",  "had",   "was",  "get",  "out",   "per",  "all",  "can",  "did",  "does", "doing",
    "been", "being", "they", "them", "then", "than",  "were", "is",   "um",   "uh",   "like", "just",
    "okay", "yeah", "so",    "tell", "know", "mean",  "kind", "sort", "please"};
bool contains(const Words& words, std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); }

bool any_in_table(const Words& words, std::span<const std::string_view> table) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(table.begin(), table.end(), w) != table.end();
  });
}

bool starts_with_capital(std::string_view raw) {
  std::string_view w = trim_to_alnum(raw);
  return !w.empty() && is_uppercase(first_char(w));
}

bool ends_clause(std::string_view raw) {
  return !raw.empty() && std::string_view(",.:;!?").find(raw.back()) != std::string_view::npos;
}

// A word of at least `min` characters, all letters, not capitalised.
bool lower_letter_word(std::string_view w, std::size_t min) {
  return has_chars(w, min) && all_letters(w) && !is_uppercase(first_char(w));
}

std::size_t lists_matching(const WordLists& lists, std::string_view w) {
  return static_cast<std::size_t>(
      std::count_if(lists.begin(), lists.end(), [&](const Words& l) { return word_list_matches(l, w); }));
}

struct Inputs {
  std::string_view question;
  std::string_view sentence;
  std::string_view passage;
  std::span<const std::string_view> others;
  std::vector<std::string_view> texts;  // the passage, then the others
  Words question_words;                 // alphanumeric words
  Words sentence_words;
};

SubjectMismatch mismatch(SubjectMismatchKind kind, std::string text) { return {kind, std::move(text)}; }

std::optional<SubjectMismatch> price_without_amount(const Inputs& in) {
  const Words& qw = in.question_words;
  if (!any_in_table(qw, kPriceWords) || qw.size() < 2) return std::nullopt;
  bool price_form = (qw[0] == "how" && qw[1] == "much") || (qw[0] == "what" && (qw[1] == "does" || qw[1] == "is"));
  if (!price_form) return std::nullopt;
  for (std::string_view symbol : kCurrencySymbols)
    if (in.sentence.find(symbol) != std::string_view::npos) return std::nullopt;
  if (any_in_table(in.sentence_words, kMoneyWords)) return std::nullopt;
  return SubjectMismatch{SubjectMismatchKind::PriceWithoutAmount, std::nullopt};
}

std::optional<SubjectMismatch> count_without_number(const Inputs& in) {
  const Words& qw = in.question_words;
  bool how_many = false;
  for (std::size_t i = 0; i + 1 < qw.size(); ++i) how_many = how_many || (qw[i] == "how" && qw[i + 1] == "many");
  if (!how_many) return std::nullopt;
  if (detail::has_ascii_digit(in.sentence))
    return std::nullopt;
  if (any_in_table(in.sentence_words, kCountWords)) return std::nullopt;
  return SubjectMismatch{SubjectMismatchKind::CountWithoutNumber, std::nullopt};
}

// "Is there a bank nearby?" answered only by "Harlow Bank".
std::optional<SubjectMismatch> noun_only_in_name(const Inputs& in) {
  WordViews pw = collect_words_without_possessive(in.question);
  std::vector<std::string_view> sw = white_space_words(in.sentence);
  for (std::size_t i = 0; i + 1 < pw.size(); ++i) {
    std::string article = to_lowercase(pw[i]);
    std::string_view x = pw[i + 1];
    if ((article != "a" && article != "an") || !has_chars(x, 3) || !is_lowercase(first_char(x))) continue;
    bool seen = false;
    bool all_inside = true;
    for (std::size_t k = 0; k < sw.size(); ++k) {
      if (!ascii_case_equal(trim_to_alnum(sw[k]), x)) continue;
      seen = true;
      bool next_joins = k + 1 < sw.size() && starts_with_capital(sw[k + 1]) && !ends_clause(sw[k]);
      bool previous_joins = k > 0 && starts_with_capital(sw[k - 1]) && !ends_clause(sw[k - 1]);
      all_inside = all_inside && starts_with_capital(sw[k]) && (next_joins || previous_joins);
    }
    if (seen && all_inside) return mismatch(SubjectMismatchKind::NounOnlyInName, std::string(x));
  }
  return std::nullopt;
}

bool is_comment_line(std::string_view s) {
  return starts_with(s, "//") || starts_with(s, "/*") || starts_with(s, "#") || starts_with(s, "--") ||
         starts_with(s, "\"\"\"");
}

// A comment line that stands alone at the top of its passage.
std::optional<SubjectMismatch> comment_only(const Inputs& in) {
  std::string_view s = trim_white_space(in.sentence);
  if (s.empty() || !is_comment_line(s) || s.find('\n') != std::string_view::npos) return std::nullopt;
  std::string_view p = trim_white_space_start(in.passage);
  if (!starts_with(p, s)) return std::nullopt;
  std::string_view rest = p.substr(s.size());
  if (is_blank(rest) || starts_with(rest, "\n\n") || starts_with(rest, "\r\n\r\n"))
    return SubjectMismatch{SubjectMismatchKind::CommentOnly, std::nullopt};
  return std::nullopt;
}

std::optional<SubjectMismatch> term_missing(const Inputs& in) {
  std::vector<std::string_view> words = white_space_words(in.question);
  if (words.empty() || !in_table(kYesNoOpeners, to_lowercase(words[0]))) return std::nullopt;
  Words all = alphanumeric_words_of_all(in.passage, in.others);
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view raw = trim_to_alnum(words[i]);
    if (!lower_letter_word(raw, 5)) continue;
    std::string w = to_lowercase(raw);
    if (in_table(kFunctionWords, w)) continue;
    std::string_view prefix = std::string_view(w).substr(0, utf8_prefix_bytes(w, 5));
    if (std::none_of(all.begin(), all.end(), [&](const std::string& a) { return starts_with(a, prefix); }))
      return mismatch(SubjectMismatchKind::TermMissing, std::move(w));
  }
  return std::nullopt;
}

// The question words worth looking up: three or more letters, no function
// or filler word, and not matched by at least half of several texts.
Words keep_subject_terms(const Words& words, const WordLists& lists) {
  Words out;
  std::size_t n = lists.size();
  for (const std::string& w : words) {
    if (!has_chars(w, 3) || !all_letters(w) || in_table(kFunctionWords, w) || in_table(kFillerWords, w)) continue;
    if (n >= 2 && 2 * lists_matching(lists, w) >= n) continue;
    out.push_back(w);
  }
  return out;
}

std::optional<SubjectMismatch> keywords_missing(const Inputs& in) {
  if (!is_keyword_query(in.question)) return std::nullopt;
  WordLists lists = alphanumeric_words_per_text(std::nullopt, in.texts);
  Words kept = keep_subject_terms(in.question_words, lists);
  if (kept.size() < 2) return std::nullopt;
  for (const std::string& w : kept)
    if (lists_matching(lists, w) > 0) return std::nullopt;
  return mismatch(SubjectMismatchKind::KeywordsMissing, kept.front());
}

bool has_word_pair(std::string_view text, std::string_view w1, std::string_view w2) {
  Words words = alphanumeric_words(text);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (word_list_matches(std::span(&words[i], 1), w1) && word_list_matches(std::span(&words[i + 1], 1), w2))
      return true;
  return false;
}

bool is_distinctive_word(std::string_view word, const Inputs& in) {
  if (!lower_letter_word(word, 4)) return false;
  std::string lower = to_lowercase(word);
  if (in_table(kFunctionWords, lower) || in_table(kFillerWords, lower)) return false;
  if (2 * count_name_matches(in.texts, lower) > in.texts.size()) return false;
  return !in_table(kPositionWords, lower);
}

// "rolling deployment" found only in a passage about none of the question's names.
std::optional<SubjectMismatch> term_in_other_passage(const Inputs& in) {
  WordLists lists = alphanumeric_words_per_text(std::nullopt, in.texts);
  std::size_t n = in.texts.size();
  std::vector<std::string_view> names;
  for (std::string_view name : capitalised_name_runs(in.question)) {
    if (!has_chars(name, 3)) continue;
    if (n < 2 || 2 * lists_matching(lists, to_lowercase(name)) <= n) names.push_back(name);
  }
  if (names.empty() ||
      !std::all_of(names.begin(), names.end(), [&](std::string_view x) { return contains_whole_phrase(in.passage, x); }))
    return std::nullopt;
  WordViews pieces = collect_split_pieces_c(in.question);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!is_distinctive_word(pieces[i], in) || !is_distinctive_word(pieces[i + 1], in)) continue;
    std::string w1 = to_lowercase(pieces[i]);
    std::string w2 = to_lowercase(pieces[i + 1]);
    if (word_list_matches(lists.front(), w1) || word_list_matches(in.sentence_words, w1) || in.others.empty() ||
        has_word_pair(in.passage, w1, w2))
      continue;
    for (std::string_view t : in.others) {
      if (trim_white_space(t) == trim_white_space(in.passage) || !has_word_pair(t, w1, w2)) continue;
      if (std::any_of(names.begin(), names.end(), [&](std::string_view x) { return contains_whole_phrase(t, x); }))
        continue;
      return mismatch(SubjectMismatchKind::TermInOtherPassage, fmt::format("{} {}", w1, w2));
    }
  }
  return std::nullopt;
}

std::optional<SubjectMismatch> owner_missing(const Inputs& in) {
  if (trim_white_space(in.passage) == trim_white_space(in.sentence)) return std::nullopt;
  std::optional<std::string> owner = possessive_owner_unsupported(in.question, in.sentence, in.passage);
  if (!owner || contains_whole_word(in.sentence, *owner)) return std::nullopt;
  // Another passage that repeats a line of this one and names the owner
  // ties the owner to it.
  for (std::string_view raw : raw_lines(in.passage)) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;
    for (std::string_view t : in.others)
      if (t.find(line) != std::string_view::npos && contains_whole_word(t, *owner)) return std::nullopt;
  }
  return mismatch(SubjectMismatchKind::OwnerMissing, std::move(*owner));
}

Words relative_period_phrases(const Words& words) {
  Words out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (in_table(kRelativeWords, words[i]) && in_table(kPeriodWords, words[i + 1]))
      out.push_back(fmt::format("{} {}", words[i], words[i + 1]));
  return out;
}

std::string_view second_word(std::string_view phrase) { return phrase.substr(phrase.find(' ') + 1); }

std::optional<SubjectMismatch> different_time_frame(const Inputs& in) {
  const Words& qw = in.question_words;
  const Words& sw = in.sentence_words;
  for (std::size_t i = 1; i < qw.size(); ++i) {
    if (qw[i - 1] != "non") continue;
    const std::string& x = qw[i];
    bool negated_too = false;
    bool plain = false;
    for (std::size_t j = 0; j < sw.size(); ++j) {
      if (sw[j] != x) continue;
      if (j > 0 && sw[j - 1] == "non") negated_too = true;
      else plain = true;
    }
    if (negated_too) continue;
    if (plain) return mismatch(SubjectMismatchKind::DifferentTimeFrame, x);
  }
  Words qp = relative_period_phrases(qw);
  Words sp = relative_period_phrases(sw);
  for (const std::string& phrase : qp) {
    if (sp.empty() || contains(sp, phrase)) continue;
    auto same_period = std::find_if(sp.begin(), sp.end(),
                                    [&](const std::string& s) { return second_word(s) == second_word(phrase); });
    if (same_period != sp.end()) return mismatch(SubjectMismatchKind::DifferentTimeFrame, *same_period);
  }
  std::vector<TimeStateMarker> stated = time_state_markers(sw);
  for (const TimeStateMarker& asked : time_state_markers(qw)) {
    if (stated.empty()) break;
    bool same_class = std::any_of(stated.begin(), stated.end(),
                                  [&](const TimeStateMarker& m) { return m.kind == asked.kind; });
    if (!same_class) return mismatch(SubjectMismatchKind::DifferentTimeFrame, stated.front().word);
  }
  return std::nullopt;
}

// "What changed in k2.3?" answered by a sentence about k2.4.
std::optional<SubjectMismatch> different_code_token(const Inputs& in) {
  WordViews sentence_words = collect_trimmed_words(in.sentence);
  for (const SubjectCandidate& c : question_subject_candidates(in.question)) {
    if (!c.has_digit) continue;
    if (contains_whole_phrase(in.sentence, c.word) || contains_whole_phrase(in.passage, c.word)) continue;
    std::optional<std::string> shape = token_shape(c.word);
    for (std::string_view v : sentence_words) {
      if (ascii_case_equal(v, c.word)) continue;
      if (std::optional<std::string> s = token_shape(v); s && s == shape)
        return mismatch(SubjectMismatchKind::DifferentCodeToken, std::string(v));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view strip_question_number(std::string_view question) {
  std::string_view q = trim_white_space_start(question);
  std::size_t skip = 0;
  auto lower_starts = [&](std::string_view prefix) {
    return q.size() >= prefix.size() && ascii_case_equal(q.substr(0, prefix.size()), prefix);
  };
  if (lower_starts("question")) skip = 8;
  else if (lower_starts("q")) skip = 1;
  std::string_view rest = trim_white_space_start(q.substr(skip));
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3 || digits >= rest.size()) return question;
  char mark = rest[digits];
  if (mark != ')' && mark != '.' && mark != ':') return question;
  std::string_view after = rest.substr(digits + 1);
  if (after.empty() || !is_white_space(decode_utf8(after, 0).cp) || is_blank(after)) return question;
  return trim_white_space_start(after);
}

std::vector<SubjectCandidate> question_subject_candidates(std::string_view question) {
  return collect_subject_candidates(question);
}

std::optional<std::string> token_shape(std::string_view text) {
  if (!has_char(text, is_ascii_digit) || !has_char(text, is_alphabetic)) return std::nullopt;
  std::string shape = digit_run_shape(text);
  if (shape == "#st" || shape == "#nd" || shape == "#rd") shape = "#th";
  return shape;
}

std::optional<SubjectMismatch> check_answer_subject(std::string_view question, std::string_view sentence,
                                                    std::string_view passage,
                                                    std::span<const std::string_view> others) {
  Inputs in{strip_question_number(question), sentence, passage, others, passage_and_others(passage, others),
            {}, {}};
  in.question_words = alphanumeric_words(in.question);
  in.sentence_words = alphanumeric_words(sentence);
  using Step = std::optional<SubjectMismatch> (*)(const Inputs&);
  constexpr std::array<Step, 10> kSteps = {price_without_amount, count_without_number, noun_only_in_name,
                                           comment_only,         term_missing,         keywords_missing,
                                           term_in_other_passage, owner_missing,       different_time_frame,
                                           different_code_token};
  for (Step step : kSteps)
    if (std::optional<SubjectMismatch> m = step(in)) return m;
  return check_subject_placement(in.question, sentence, passage, others);
}

}  // namespace bv::core_algo
