#include "core-algo/instant/answer_variants.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core-algo/checks/other_subjects.hpp"
#include "core-algo/checks/question_terms.hpp"
#include "core-algo/extract/answer_names.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/instant/bridge_terms.hpp"
#include "core-algo/instant/section_sentences.hpp"
#include "core-algo/instant/selections.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/name_phrases.hpp"
#include "core-algo/words/record_steps.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/words/text_tests.hpp"
#include "core-algo/words/word_filters.hpp"
#include "core-algo/words/word_tests.hpp"
#include "../text/pieces.hpp"
#include "instant_lines.hpp"
#include "lookups.hpp"

namespace bv::core_algo {
namespace {

using instant_detail::first_with_label;
using instant_detail::has_heading_line;
using instant_detail::shares_word;

constexpr std::array<std::string_view, 12> kClauseContinuers = {"he",   "it",    "she",   "his",   "her",   "its",
                                                               "who",  "they",  "this",  "their", "which", "whose"};

using detail::white_space_words;

void split_on(std::string_view text, std::string_view sep, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
}

bool starts_upper(std::string_view word) {
  if (word.empty()) return false;
  char32_t c = decode_utf8(word, 0).cp;
  return c < 0x80 ? is_ascii_upper(c) : is_uppercase(c);
}

constexpr std::size_t kAcceptedCandidates = 3;
constexpr std::size_t kRelatedEntries = 2;
constexpr std::size_t kFirstPartVariants = 4;
constexpr std::size_t kRelatedEntryVariants = 2;
constexpr std::size_t kLabelPassages = 5;
constexpr std::size_t kMaxTermPaths = 2;

bool opens_table_row(std::string_view line) { return trim_white_space_start(line).starts_with('|'); }
bool has_table_line(std::string_view text) { return instant_detail::any_line(text, opens_table_row); }

// A bullet or "The " before the term still counts as opening with it.
bool opens_with_term(std::string_view text, std::string_view term) {
  std::string_view t = trim_start_list_marks(text);
  if (t.starts_with("The ")) t.remove_prefix(4);
  return t.starts_with(term);
}

bool contains(std::span<const std::string> list, std::string_view s) { return std::ranges::find(list, s) != list.end(); }

SentenceSpan span_of(const AnswerSentence& s) { return SentenceSpan{s.label, s.text, s.start, s.end, s.ordinal}; }

AnswerSentence record_of_candidate(const CandidateSentence& c) {
  return AnswerSentence{c.label, c.text, c.start, c.end, c.ordinal, std::nullopt, std::nullopt};
}

// An anchor: a sentence record and what is shown for it.
struct Entry {
  AnswerSentence record;  // its heading is looked up in the sentence list
  std::string display;
};

struct Context {
  std::span<const InstantAnswerPassage> passages;
  std::span<const InstantAnswerPassage> top;
  std::span<const InstantAnswerPassage> label_passages;  // the first five top passages
  std::string_view question;
  std::vector<std::string> bridge_terms;
  std::vector<AnswerSentence> sentences;
  HeadingSubjectTest shares_long_word = sentence_shares_long_word;

  bool heading_unrelated(const AnswerSentence& entry, const std::optional<std::string>& heading) const {
    return heading_unrelated_to_question(passages, sentences, question, entry, heading, shares_long_word);
  }
  const std::optional<std::string>* heading_at(std::string_view label, std::size_t start) const {
    auto it = std::ranges::find_if(sentences, [&](const AnswerSentence& s) { return s.label == label && s.start == start; });
    return it == sentences.end() ? nullptr : &it->heading;
  }
};

std::vector<Entry> entries_of_candidates(const Context& cx, std::span<const CandidateSentence* const> accepted) {
  std::vector<Entry> entries;
  for (const CandidateSentence* c : accepted) {
    auto inside = [&](const AnswerSentence& s) { return s.label == c->label && s.start >= c->start && s.end <= c->end; };
    if (has_table_line(c->text)) {
      for (const AnswerSentence& s : cx.sentences)
        if (s.table_row && inside(s)) entries.push_back({s, *s.table_row});
    } else if (is_bullet_list(c->text)) {
      for (const AnswerSentence& s : cx.sentences)
        if (!s.table_row && inside(s)) entries.push_back({s, s.text});
    } else {
      entries.push_back({record_of_candidate(*c), c->display});
    }
  }
  return entries;
}

void add_related_entries(const Context& cx, const WordSet& topic, std::vector<Entry>& entries) {
  std::size_t added = 0;
  for (const AnswerSentence& s : cx.sentences) {
    if (added == kRelatedEntries) return;
    bool qualifies =
        first_with_label(cx.label_passages, s.label) && s.text.find('?') == std::string::npos &&
        std::ranges::none_of(entries, [&](const Entry& e) { return e.record.text == s.text; }) &&
        !has_heading_line(s.text) && (s.table_row || !has_table_line(s.text)) &&
        shares_word(content_word_set(s.text), topic) && !cx.heading_unrelated(s, s.heading);
    if (!qualifies) continue;
    entries.push_back({s, s.table_row ? *s.table_row : s.text});
    ++added;
  }
}

// The heading becomes a term of a one-line bullet entry that names a name of
// the question while the heading itself is no subject the question names.
std::optional<std::string> heading_prefix(const Context& cx, const AnswerSentence& e,
                                          const std::optional<std::string>& heading, std::string_view lower_text,
                                          std::span<const std::string> name_words) {
  if (!heading) return std::nullopt;
  std::string_view t = trim_white_space_start(e.text);
  if (t.size() < 2 || !instant_detail::starts_with_bullet_marker(t) || e.text.find('\n') != std::string::npos)
    return std::nullopt;
  if (!is_title_case_phrase(*heading) || sentence_mentions_subject_word(cx.question, *heading)) return std::nullopt;
  bool names_question = std::ranges::any_of(
      name_words, [&](const std::string& w) { return utf8_char_count(w) >= 4 && contains_whole_word(lower_text, w); });
  return names_question ? heading : std::nullopt;
}

}  // namespace

std::vector<AnswerVariant> answer_variants(std::span<const InstantAnswerPassage> passages, std::size_t top_count,
                                           std::string_view question, std::span<const CandidateSentence> candidates,
                                           std::span<const std::size_t> order) {
  top_count = std::min(top_count, passages.size());
  Context cx;
  cx.passages = passages;
  cx.top = passages.first(top_count);
  cx.label_passages = passages.first(std::min(top_count, kLabelPassages));
  cx.question = question;

  // 1. Bridge terms, the sentence list, the accepted candidates. Each
  // passage is cut into answer sentences once, for both.
  std::vector<std::vector<AnswerSentence>> records;
  records.reserve(passages.size());
  for (const InstantAnswerPassage& p : passages) records.push_back(answer_sentences_of_passage(p));
  cx.bridge_terms = answer_bridge_terms(cx.top, question, answer_name_phrases, records);
  std::vector<InstantAnswerPassage> ordered;
  std::vector<std::size_t> ordered_index;
  for (const InstantAnswerPassage* p : passages_in_answer_order(passages, top_count, cx.bridge_terms)) {
    ordered.push_back(*p);
    ordered_index.push_back(static_cast<std::size_t>(p - passages.data()));
  }
  auto records_of = [&](const InstantAnswerPassage& p) { return records[ordered_index[&p - ordered.data()]]; };
  // The pairs depend on the question alone: found once, read for every record.
  const NamePairs question_names = full_name_pairs(question);
  cx.sentences = answer_sentences_not_naming(
      std::span<const InstantAnswerPassage>(ordered), question, records_of,
      [&](std::string_view) -> const NamePairs& { return question_names; }, mentions_full_name);
  std::vector<const CandidateSentence*> accepted;
  for (std::size_t i : order) {
    if (accepted.size() == kAcceptedCandidates) break;
    if (!cx.heading_unrelated(record_of_candidate(candidates[i]), std::nullopt)) accepted.push_back(&candidates[i]);
  }

  // 2-4. Anchors: the accepted candidates (or their table rows and list
  // items), then sentences of the top passages on the same topic.
  std::vector<Entry> entries = entries_of_candidates(cx, accepted);
  const std::size_t first_part = entries.size();
  WordSet topic = content_word_set(question);
  for (const CandidateSentence* c : accepted) topic.merge(content_word_set(c->text));
  if (!cx.sentences.empty() && top_count > 0 && !topic.empty()) add_related_entries(cx, topic, entries);

  // 5. Variants.
  std::vector<AnswerVariant> out;
  if (entries.empty() || passages.empty()) return out;
  std::size_t cap = kFirstPartVariants;
  const std::vector<std::string> code_words = question_code_words(question, is_capitalised_with_digit);
  const std::vector<std::string> name_words = capitalized_name_terms(question);
  const std::span<const InstantAnswerPassage> after_top = passages.subspan(top_count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == first_part) cap = out.size() + kRelatedEntryVariants;
    const Entry& entry = entries[i];
    const AnswerSentence& e = entry.record;
    const InstantAnswerPassage* ep = first_with_label(passages, e.label);
    if (!ep) continue;
    const std::optional<std::string>* found_heading = cx.heading_at(e.label, e.start);
    const std::optional<std::string> e_heading = found_heading ? *found_heading : std::nullopt;
    if (e.table_row && table_row_names_key_word(cx.sentences, name_words, e.label)) continue;
    const std::string lower = to_lowercase(e.text);
    if (!std::ranges::all_of(code_words, [&](const std::string& w) { return contains_whole_word(lower, w); })) continue;
    // Tests of the anchor alone that every pairing needs.
    if (has_richer_sibling_bullet(question, e, cx.sentences) || possessive_owner_unsupported(question, e.text, ep->text))
      continue;
    const std::optional<std::string> prefix = heading_prefix(cx, e, e_heading, lower, name_words);
    std::vector<std::string> terms = answer_name_phrases(e.text, question);
    if (prefix && !contains(terms, *prefix)) terms.push_back(*prefix);
    const SentenceSpan anchor = span_of(e);

    bool capped = false;
    for (const std::string& c : terms) {
      if (capped) break;
      std::string anchor_display;
      std::optional<std::string> anchor_rendering;
      if (prefix && c == *prefix) {
        anchor_display = fmt::format("{}: {}", c, e.text);
        anchor_rendering = anchor_display;
      } else {
        if (!term_in_question_part(e.text, question, c)) continue;
        anchor_rendering = e.table_row;
        anchor_display = entry.display;
      }
      // A name written in many documents links nothing in particular.
      std::vector<std::string_view> paths;
      for (const InstantAnswerPassage& p : cx.label_passages)
        if (std::ranges::find(paths, p.path) == paths.end() && contains_whole_word(p.text, c)) paths.push_back(p.path);
      if (paths.size() > kMaxTermPaths) continue;

      for (const AnswerSentence& s : cx.sentences) {
        if (out.size() >= cap) {
          capped = true;
          break;
        }
        const InstantAnswerPassage* sp = first_with_label(passages, s.label);
        if (!sp) continue;
        bool other_source = sp->path != ep->path ||
                            (s.text != e.text && e_heading && s.heading && *e_heading != *s.heading &&
                             opens_with_term(s.text, c) && !opens_with_term(e.text, c));
        if (!other_source || has_heading_line(s.text)) continue;
        bool in_text = contains_whole_word(s.text, c);
        bool heading_only = !in_text && !s.table_row && s.heading && contains_whole_word(*s.heading, c);
        if (!in_text && !heading_only) continue;
        if (s.table_row && table_row_names_key_word(cx.sentences, name_words, s.label)) continue;
        if (cx.heading_unrelated(s, s.heading) || has_richer_sibling_bullet(question, s, cx.sentences) ||
            possessive_owner_unsupported(question, s.text, sp->text))
          continue;
        bool extra = matches_listed_or_term_passage(after_top, cx.top, kLabelPassages, cx.bridge_terms, s.label);
        if (extra && !contains(cx.bridge_terms, c)) continue;
        if (std::ranges::any_of(out, [&](const AnswerVariant& v) {
              return v.anchor_sentence == anchor && v.bridge_sentence.text == s.text;
            }))
          continue;
        std::string bridge_display;
        std::optional<std::string> bridge_rendering;
        if (s.table_row) {
          bridge_display = *s.table_row;
          bridge_rendering = bridge_display;
        } else {
          std::string span = extract_answer_span(sp->text, s.start, s.end).text;
          if (heading_only) {
            bridge_display = fmt::format("{}: {}", *s.heading, span);
            bridge_rendering = bridge_display;
          } else {
            bridge_display = std::move(span);
          }
        }
        out.push_back(AnswerVariant{anchor, span_of(s), c, fmt::format("{} {}", anchor_display, bridge_display),
                                    anchor_rendering, std::move(bridge_rendering), extra});
      }
    }
  }
  return out;
}

bool term_in_question_part(std::string_view text, std::string_view question, std::string_view term) {
  std::string collapsed;
  for (std::string_view w : white_space_words(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> semis;
  split_on(collapsed, ";", semis);
  for (std::string_view s : semis) split_on(s, ", and ", pieces);

  std::vector<std::string> parts;
  for (std::string_view piece : pieces) {
    auto words = white_space_words(piece);
    bool continues = !parts.empty() && !words.empty() &&
                     std::ranges::find(kClauseContinuers, to_lowercase(words.front())) != kClauseContinuers.end();
    if (continues) {
      parts.back() += ' ';
      parts.back() += piece;
    } else {
      parts.emplace_back(piece);
    }
  }
  if (parts.size() < 2) return true;

  std::vector<std::string_view> views(parts.begin(), parts.end());
  WordSet q = content_word_set(question);
  std::size_t top = max_word_set_overlap(views, q, 0);
  if (top == 0) return true;
  std::vector<std::string_view> best = strings_with_overlap(views, q, top);
  bool any_name = std::ranges::any_of(best, [](std::string_view p) {
    return std::ranges::any_of(white_space_words(p), starts_upper);
  });
  if (!any_name || best.size() == views.size()) return true;
  return std::ranges::any_of(best, [&](std::string_view p) { return contains_whole_word(p, term); });
}

}  // namespace bv::core_algo
