#include "core-algo/quiz/contradictions.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/built_once.hpp"

#include "core-algo/quiz/number_facts.hpp"
#include "core-algo/text/unicode.hpp"
#include "quiz/prepared_text.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

using detail::ends_with;
using detail::in_table;

namespace {

std::vector<std::string> lower_words(std::string_view text) { return words_keep_apostrophes(to_lowercase(text)); }

template <typename Set>
bool any_in(std::span<const std::string_view> group, const Set& words) {
  return std::any_of(group.begin(), group.end(), [&](std::string_view w) { return words.contains(std::string(w)); });
}

// The first row for which the reference holds one group, the tested text the
// other and not the reference's group; the texts as their group bits.
std::optional<std::size_t> opposite_row(std::size_t rows, std::uint32_t tested, std::uint32_t reference) {
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint32_t a = 1u << (2 * r), b = 1u << (2 * r + 1);
    if ((reference & a) && (tested & b) && !(tested & a)) return r;
    if ((reference & b) && (tested & a) && !(tested & b)) return r;
  }
  return std::nullopt;
}

std::size_t shared_count(const WordSet& a, const WordSet& b) {
  return std::count_if(a.begin(), a.end(), [&](const std::string& w) { return b.contains(w); });
}

bool is_be_form(std::string_view w) {
  return w == "is" || w == "be" || w == "are" || w == "was" || w == "were" || w == "been" || w == "being";
}

bool is_participle(std::string_view w) { return w.size() >= 2 && (ends_with(w, "ed") || ends_with(w, "en")); }

// "my", "our" or "the" followed by a word for another person.
bool names_other_person(const std::vector<std::string>& words, std::size_t at) {
  return at + 1 < words.size() && (words[at] == "my" || words[at] == "our" || words[at] == "the") &&
         in_table(OTHER_PERSON_WORDS, words[at + 1]);
}

// Which groups of the rows have a word in the set: bit 2r for group A of
// row r, bit 2r + 1 for group B.
std::uint32_t group_bits(std::span<const OppositeWords> rows, const WordSet& words) {
  std::uint32_t bits = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (any_in(rows[r].a, words)) bits |= 1u << (2 * r);
    if (any_in(rows[r].b, words)) bits |= 1u << (2 * r + 1);
  }
  return bits;
}

// The direction group bits of every direction word, for texts that are
// looked up word by word instead of group word by group word.
const std::unordered_map<std::string_view, std::uint32_t>& direction_bits() {
  return built_once("direction word groups", [] {
    std::unordered_map<std::string_view, std::uint32_t> out;
    for (std::size_t r = 0; r < DIRECTION_WORD_PAIRS.size(); ++r) {
      for (std::string_view w : DIRECTION_WORD_PAIRS[r].a) out[w] |= 1u << (2 * r);
      for (std::string_view w : DIRECTION_WORD_PAIRS[r].b) out[w] |= 1u << (2 * r + 1);
    }
    return out;
  });
}

}  // namespace

bool is_negation_cue(std::string_view w) {
  return in_table(NEGATION_CUES, w) || (w.size() >= 3 && ends_with(w, "n't")) ||
         (w.size() >= 5 && ends_with(w, "n\u2019t"));
}

std::optional<std::size_t> direction_conflict(std::string_view tested, std::string_view reference) {
  return quiz::direction_conflict(quiz::prepare_text(tested), quiz::prepare_text(reference));
}

namespace quiz {

PreparedText prepare_text(std::string_view text) {
  std::uint32_t bits = 0;
  const auto& table = direction_bits();
  for (const auto& word : lowercase_word_set(text))
    if (auto it = table.find(word); it != table.end()) bits |= it->second;
  return {text, coverage_token_set(text), bits};
}

std::optional<std::size_t> direction_conflict(const PreparedText& tested, const PreparedText& reference) {
  if (shared_count(tested.tokens, reference.tokens) < 2) return std::nullopt;
  return opposite_row(DIRECTION_WORD_PAIRS.size(), tested.direction_groups, reference.direction_groups);
}

}  // namespace quiz

std::vector<std::string_view> contrast_clauses(std::string_view sentence) {
  std::vector<std::string_view> parts = {sentence};
  for (std::string_view sep : {", but ", ", while ", ", whereas ", "; "}) {
    std::vector<std::string_view> next;
    for (std::string_view part : parts) {
      std::size_t from = 0;
      for (std::size_t at; (at = part.find(sep, from)) != std::string_view::npos; from = at + sep.size())
        next.push_back(part.substr(from, at - from));
      next.push_back(part.substr(from));
    }
    parts = std::move(next);
  }
  std::erase_if(parts, [](std::string_view p) { return is_blank(p); });
  return parts;
}

namespace {

template <typename TokensOf>
std::optional<std::size_t> best_jaccard(std::string_view text, std::size_t count, TokensOf tokens_of) {
  WordSet mine = coverage_token_set(text);
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const WordSet& theirs = tokens_of(i);
    if (theirs.empty()) continue;
    std::size_t both = shared_count(mine, theirs);
    double jaccard = static_cast<double>(both) / static_cast<double>(mine.size() + theirs.size() - both);
    if (jaccard > best_score) {
      best_score = jaccard;
      best = i;
    }
  }
  return best;
}

}  // namespace

std::optional<std::size_t> best_matching_sentence(std::string_view text, std::span<const std::string> sentences) {
  WordSet scratch;
  return best_jaccard(text, sentences.size(), [&](std::size_t i) -> const WordSet& {
    scratch = coverage_token_set(sentences[i]);
    return scratch;
  });
}

namespace {

NegationScopes scopes_of(std::string_view lower, const std::vector<std::string>& words) {
  bool skip_leading_no = words.size() >= 2 && words[0] == "no" && in_table(NO_BEFORE_WORDS, words[1]);
  NegationScopes out;
  bool first_word = true;
  detail::for_each_piece(
      lower, [](char32_t c) { return c == ',' || c == ':' || c == ';'; },
      [&](std::string_view segment) {
        bool negated = false;
        for (const auto& word : words_keep_apostrophes(segment)) {
          bool skip = first_word && skip_leading_no;
          first_word = false;
          if (skip) continue;
          if (is_negation_cue(word)) {
            negated = true;
            continue;
          }
          for (auto& token : coverage_tokens(word)) (negated ? out.negated : out.plain).insert(std::move(token));
        }
      });
  return out;
}

StatementAgent agent_of(const std::vector<std::string>& words) {
  auto by = std::find(words.begin(), words.end(), "by");
  if (by != words.end() && by != words.begin() && by + 1 != words.end()) {
    std::size_t b = by - words.begin();
    bool be_before = std::any_of(words.begin(), by, [](const std::string& w) { return w == "was" || w == "were"; });
    if (be_before && is_participle(words[b - 1])) {
      const std::string& agent = words[b + 1];
      if (agent == "me" || agent == "us") return StatementAgent::Speaker;
      if (names_other_person(words, b + 1)) return StatementAgent::Other;
    }
  }
  std::size_t s = 0;
  while (s < words.size() && in_table(LEADING_CONNECTIVES, words[s])) ++s;
  if (s == words.size()) return StatementAgent::Undetermined;
  if (words[s] == "we" || words[s] == "i") return StatementAgent::Speaker;
  if (words[s] == "he" || words[s] == "she" || names_other_person(words, s)) return StatementAgent::Other;
  return StatementAgent::Undetermined;
}

std::optional<std::string> first_item_of(const std::vector<std::string>& words) {
  auto first = std::find(words.begin(), words.end(), "first");
  if (first == words.end() || first == words.begin()) return std::nullopt;
  for (auto it = first; it != words.begin();) {
    --it;
    if (*it == "a" || *it == "an" || *it == "the" || *it == "its" || *it == "their") continue;
    if (it->size() <= 2) return std::nullopt;
    return *it;
  }
  return std::nullopt;
}

bool passive_of(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 2 < words.size(); ++i)
    if (is_be_form(words[i]) && is_participle(words[i + 1]) && words[i + 2] == "by") return true;
  return false;
}

bool order_swap(const std::vector<std::string>& ux, const std::vector<std::string>& uy) {
  std::unordered_set<std::string> in_y(uy.begin(), uy.end());
  std::vector<std::string> sx, sy;
  for (auto& t : ux)
    if (in_y.contains(t)) sx.push_back(t);
  std::unordered_set<std::string> in_sx(sx.begin(), sx.end());
  for (auto& t : uy)
    if (in_sx.contains(t)) sy.push_back(t);
  std::size_t n = sx.size();
  if (n != sy.size() || n < 4) return false;
  std::size_t p = 0;
  while (p < n && sx[p] == sy[p]) ++p;
  std::size_t s = 0;
  while (s < n - p && sx[n - 1 - s] == sy[n - 1 - s]) ++s;
  std::size_t m = n - p - s;
  if (m < 2) return false;
  // Tokens are distinct, so for each k at most one j gets past the first
  // comparison: the search stays quadratic in the middle's length.
  auto mx = sx.begin() + p, my = sy.begin() + p;
  for (std::size_t k = 1; m - k >= 2; ++k)
    for (std::size_t j = 1; k + j < m; ++j)
      if (std::equal(my, my + j, mx + (m - j)) && std::equal(my + j, my + (m - k), mx + k) &&
          std::equal(my + (m - k), my + m, mx))
        return true;
  return false;
}

}  // namespace

NegationScopes negation_scopes(std::string_view text) {
  std::string lower = to_lowercase(text);
  return scopes_of(lower, words_keep_apostrophes(lower));
}

StatementAgent statement_agent(std::string_view text) { return agent_of(lower_words(text)); }

std::optional<std::string> first_item(std::string_view text) { return first_item_of(lower_words(text)); }

bool is_passive_with_by(std::string_view text) { return passive_of(lower_words(text)); }

bool has_order_swap(std::string_view clause, std::string_view sentence) {
  return order_swap(once_only_tokens(clause), once_only_tokens(sentence));
}

quiz::StatementFacts quiz::statement_facts(std::string_view text) {
  StatementFacts f;
  std::string lower = to_lowercase(text);
  f.words = words_keep_apostrophes(lower);
  f.word_set.insert(f.words.begin(), f.words.end());
  f.scopes = scopes_of(lower, f.words);
  f.all = f.scopes.negated;
  f.all.insert(f.scopes.plain.begin(), f.scopes.plain.end());
  f.agent = agent_of(f.words);
  f.first = first_item_of(f.words);
  f.passive = passive_of(f.words);
  f.once_only = once_only_tokens(text);
  f.numbers = number_facts(text);
  f.scope_groups = group_bits(SCOPE_AND_WRITE_WORD_PAIRS, f.word_set);
  return f;
}

std::vector<quiz::PreparedSentence> quiz::prepare_sentences(std::span<const std::string> texts) {
  std::vector<PreparedSentence> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back({prepare_text(t), statement_facts(t)});
  return out;
}

std::optional<std::size_t> clause_contradiction(std::string_view clause, std::span<const std::string> checklist) {
  return quiz::clause_contradiction(clause, quiz::prepare_sentences(checklist));
}

std::optional<std::size_t> quiz::clause_contradiction(std::string_view clause,
                                                      std::span<const PreparedSentence> checklist) {
  auto index =
      best_jaccard(clause, checklist.size(), [&](std::size_t i) -> const WordSet& { return checklist[i].text.tokens; });
  if (!index) return std::nullopt;
  const StatementFacts& y = checklist[*index].facts;
  const StatementFacts x = statement_facts(clause);
  std::size_t shared = shared_count(x.all, y.all);
  if (shared < 2) return std::nullopt;

  if (x.agent != StatementAgent::Undetermined && y.agent != StatementAgent::Undetermined && x.agent != y.agent)
    return index;

  if (x.first && y.first && *x.first != *y.first && x.word_set.contains(*y.first) && y.word_set.contains(*x.first))
    return index;

  if (!x.passive && !y.passive && order_swap(x.once_only, y.once_only)) return index;

  std::size_t flips = 0, both = 0;
  for (const auto& t : x.scopes.negated) {
    if (y.scopes.plain.contains(t) && !y.scopes.negated.contains(t)) ++flips;
    if (y.scopes.negated.contains(t)) ++both;
  }
  for (const auto& t : x.scopes.plain)
    if (y.scopes.negated.contains(t) && !y.scopes.plain.contains(t)) ++flips;
  if (flips > both && flips >= 2 && 2 * shared >= y.all.size()) return index;

  if (!x.numbers.empty() && !y.numbers.empty() &&
      !std::includes(y.numbers.begin(), y.numbers.end(), x.numbers.begin(), x.numbers.end()))
    return index;

  if (opposite_row(SCOPE_AND_WRITE_WORD_PAIRS.size(), x.scope_groups, y.scope_groups)) return index;
  return std::nullopt;
}

}  // namespace bv::core_algo
