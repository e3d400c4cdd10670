#include "core-algo/extract/candidate_rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core-algo/extract/answer_contrast.hpp"
#include "core-algo/extract/candidate_build.hpp"
#include "core-algo/extract/context_match.hpp"
#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 9> kPronouns = {"it", "he", "its", "she", "his", "her", "they", "them", "their"};
constexpr std::array<std::string_view, 36> kRequestOpeners = {
    "what", "when",  "where", "which", "who",     "whom",     "whose", "why",  "how",  "is",   "are",     "was",
    "were", "do",    "does",  "did",   "can",     "could",    "may",   "will", "should", "has", "have",   "would",
    "tell", "list",  "explain", "describe", "give", "show",  "name",  "walk", "compare", "and", "so",    "given"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

using WordSet = std::unordered_set<std::string>;

WordSet word_set(std::string_view text) {
  std::vector<std::string> words = alphanumeric_words(text);
  return WordSet(std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
}

struct Working {
  AnswerCandidate candidate;
  WordSet words;
  WordSet stems;
  std::optional<std::string_view> context;
  std::optional<std::string> lead_in;
};

std::vector<AnswerCandidate> candidates_of(std::span<const SentenceSpan> sentences) {
  std::vector<AnswerCandidate> cands = build_answer_candidates(sentences);
  if (!cands.empty()) return cands;
  for (const SentenceSpan& s : sentences) cands.push_back({s.source, s.text, s.start, s.end, s.ordinal, {}, {}, {}});
  return cands;
}

// Drops candidates that speak about the question's contrast subjects, unless
// that would drop them all.
void drop_contrast_mentions(std::string_view question, std::vector<AnswerCandidate>& cands) {
  const std::size_t n = cands.size();
  auto rare = [&](std::string_view phrase) {
    std::size_t count = 0;
    for (const auto& c : cands) count += contains_word_ci(c.text, phrase) ? 1 : 0;
    return 2 * count <= n;
  };
  std::vector<ContrastSubject> subjects = contrast_subjects(question);
  std::erase_if(subjects, [&](const ContrastSubject& s) { return !rare(s.phrase); });
  std::vector<std::string_view> texts;
  for (const auto& c : cands) texts.push_back(c.text);
  const std::vector<std::string> terms = drop_common_terms(since_clause_terms(question), texts);
  if (subjects.empty() && terms.empty()) return;
  std::vector<bool> flagged(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = cands[i].text;
    flagged[i] = mentions_subject_outside_cue(subjects, text) ||
                 std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains_word_ci(text, t); });
  }
  if (std::all_of(flagged.begin(), flagged.end(), [](bool f) { return f; })) return;
  std::size_t i = 0;
  std::erase_if(cands, [&](const AnswerCandidate&) { return flagged[i++]; });
}

void drop_partial_names(std::string_view question, std::vector<AnswerCandidate>& cands) {
  std::vector<std::string_view> texts;
  for (const auto& c : cands) texts.push_back(c.text);
  const std::vector<bool> flags = partial_name_flags(question, texts);
  std::size_t i = 0;
  std::erase_if(cands, [&](const AnswerCandidate&) { return flags[i++]; });
}

RankedCandidate make_ranked(const Working& w, double score, const QuestionWordCounts& df, std::size_t n) {
  const AnswerCandidate& c = w.candidate;
  RankedCandidate r{c.source, c.text, c.start, c.end, c.ordinal, {}, std::nullopt, score, w.context.has_value()};
  if (w.context) {
    if (!c.faq_question || *c.faq_question != *w.context) r.matched_heading = std::string(*w.context);
    r.display = std::string(*w.context) + " " + c.text;
  } else if (w.lead_in) {
    r.display = *w.lead_in + " " + c.text;
  } else {
    r.display = heading_prefixed_text(c.text, c.heading, df, n);
  }
  return r;
}

}  // namespace

bool is_short_label(std::string_view text) {
  std::vector<std::string> words = alphanumeric_words(text);
  if (words.empty()) return false;
  if (answer_words::white_space_words(text).size() > 5) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  return !listed(kRequestOpeners, words.front());
}

bool starts_with_pronoun(std::string_view text) {
  std::vector<std::string> words = alphanumeric_words(text);
  return !words.empty() && listed(kPronouns, words.front());
}

std::string heading_prefixed_text(std::string_view text, const std::optional<std::string>& heading,
                                  const QuestionWordCounts& df, std::size_t n) {
  if (!heading || ends_with_question_mark(*heading)) return std::string(text);
  const std::vector<std::string> hw = alphanumeric_words(*heading);
  const std::vector<std::string> tw = alphanumeric_words(text);
  const bool opens_with_reference =
      !tw.empty() && (listed(kPronouns, tw[0]) || (tw[0] == "the" && !hw.empty() && tw.size() >= 2 && tw[1] == hw.back()));
  WordSet capitalised;
  for (const std::string& w : words_letters_digits(*heading)) {
    char32_t first = decode_utf8(w, 0).cp;
    if (is_ascii_upper(first) || is_uppercase(first)) capitalised.insert(to_lowercase(w));
  }
  const WordSet text_words(tw.begin(), tw.end());
  WordSet counted;
  for (const std::string& h : hw) {
    auto it = df.find(h);
    if (capitalised.contains(h) && !text_words.contains(h) && it != df.end() && 2 * it->second <= n) counted.insert(h);
  }
  if (opens_with_reference && (counted.size() >= 2 || (counted.size() == 1 && hw.size() == 1)))
    return *heading + ": " + std::string(text);
  return std::string(text);
}

std::vector<RankedCandidate> rank_answer_candidates(std::string_view question, std::span<const SentenceSpan> sentences,
                                                    std::span<const CandidateLeadIn> lead_ins, std::size_t limit) {
  std::vector<AnswerCandidate> cands = candidates_of(sentences);
  drop_contrast_mentions(question, cands);
  drop_partial_names(question, cands);

  const std::size_t n = cands.size();
  const WordSet qw = word_set(question);
  // Question words in order of appearance, so that scores sum in one order.
  std::vector<std::string> q_order;
  for (std::string& word : alphanumeric_words(question)) {
    if (std::find(q_order.begin(), q_order.end(), word) == q_order.end()) q_order.push_back(std::move(word));
  }
  const bool short_label = is_short_label(question);
  std::vector<Working> work;
  work.reserve(n);
  for (AnswerCandidate& c : cands) {
    Working w{std::move(c), {}, {}, std::nullopt, std::nullopt};
    w.words = word_set(w.candidate.text);
    for (const std::string& word : w.words) w.stems.emplace(stem_word(word));
    work.push_back(std::move(w));
  }
  // Contexts point into the candidates, so they are found once the vector is final.
  for (Working& w : work) w.context = match_candidate_context(question, qw, w.candidate);

  auto has_word = [&](const Working& w, const std::string& word) {
    return w.words.contains(word) || (short_label && w.stems.contains(std::string(stem_word(word))));
  };
  QuestionWordCounts df;
  for (const std::string& word : qw) {
    std::size_t count = 0;
    for (const Working& w : work) count += has_word(w, word) ? 1 : 0;
    df[word] = count;
  }

  for (Working& w : work) {
    if (w.context) continue;
    auto found = std::find_if(lead_ins.begin(), lead_ins.end(), [&](const CandidateLeadIn& l) {
      return l.source == w.candidate.source && l.start == w.candidate.start;
    });
    if (found == lead_ins.end()) continue;
    for (const std::string& lw : alphanumeric_words(found->text)) {
      auto it = df.find(lw);
      if (it != df.end() && !w.words.contains(lw) && !listed(QUESTION_STOPWORDS, lw) && 2 * it->second <= n) {
        w.lead_in = found->text;
        break;
      }
    }
  }

  std::vector<RankedCandidate> out;
  if (qw.empty() || n == 0) {
    for (std::size_t i = 0; i < std::min(n, limit); ++i) out.push_back(make_ranked(work[i], 0.0, df, n));
    return out;
  }
  for (const Working& w : work) {
    WordSet extra;
    if (w.context) {
      extra = word_set(*w.context);
    } else if (w.lead_in) {
      extra = word_set(*w.lead_in);
    }
    double score = 0;
    for (const std::string& word : q_order) {
      if (has_word(w, word) || extra.contains(word))
        score += std::log(static_cast<double>(n + 1) / static_cast<double>(df.at(word) + 1)) + 1.0;
    }
    score += 0.1 / static_cast<double>(w.candidate.ordinal + 1);
    out.push_back(make_ranked(w, score, df, n));
  }
  std::stable_sort(out.begin(), out.end(), [](const RankedCandidate& a, const RankedCandidate& b) { return a.score > b.score; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace bv::core_algo
