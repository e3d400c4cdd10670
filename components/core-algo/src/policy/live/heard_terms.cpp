#include "core-algo/policy/live/heard_terms.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/repair/phonetic.hpp"
#include "core-algo/text/unicode.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 30> kShortRealWords = {
    "a",  "i",  "am", "an", "as", "at", "be", "by", "do", "go", "he", "hi", "if", "in", "is",
    "it", "me", "my", "no", "of", "oh", "ok", "on", "or", "so", "to", "uh", "um", "up", "we"};
// Tried in this order by the known-word test.
constexpr std::array<std::string_view, 7> kEndings = {"s", "es", "ed", "d", "ing", "er", "ers"};
constexpr std::array<std::string_view, 4> kEndingsAfterHeardA = {"er", "or", "ar", "re"};

// Joined words of up to this many bytes built from two vocabulary words are
// usually two real words ("any way").
constexpr std::size_t kShortJoinedWordBytes = 7;
constexpr std::size_t kMinJoinedWordBytes = 5;
constexpr std::size_t kMinSingleWordBytes = 4;
// Stripping a longer ending must leave at least this much of a stem.
constexpr std::size_t kMinStemBytes = 3;

using WordCounts = std::unordered_map<std::string, std::size_t, VocabularyHash, std::equal_to<>>;

bool all_a_to_z(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Single-byte edits, one row of the table at a time. Once every cell of a
// row exceeds `bound` the distance does too: bound + 1 is returned then.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t bound, std::vector<std::size_t>& row) {
  row.resize(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t row_min = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      row_min = std::min(row_min, row[j]);
      diagonal = above;
    }
    if (row_min > bound) return bound + 1;
  }
  return row[b.size()];
}

struct MaterialIndex {
  std::vector<std::vector<std::string>> passages;
  WordCounts counts;

  // Two consecutive words of one passage; scanned, since it is asked only
  // for the rare joined word that the material holds.
  bool has_pair(std::string_view a, std::string_view b) const {
    for (const auto& words : passages) {
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == a && words[i + 1] == b) return true;
      }
    }
    return false;
  }
};

MaterialIndex index_material(std::span<const std::string_view> material) {
  MaterialIndex index;
  index.passages.reserve(material.size());
  for (std::string_view text : material) {
    index.passages.push_back(lettered_words(text));
    for (const std::string& w : index.passages.back()) ++index.counts[w];
  }
  return index;
}

// A material word that may be proposed, with what the candidate rules need.
struct Proposable {
  std::string_view word;
  std::size_t count;
  bool in_vocabulary;
  std::string soundex;
};

std::vector<Proposable> proposable_words(const WordCounts& counts, const VocabularySet& vocabulary) {
  std::vector<Proposable> out;
  for (const auto& [word, count] : counts) {
    if (word.size() < kMinSingleWordBytes || !all_a_to_z(word)) continue;
    out.push_back({word, count, vocabulary.contains(word), soundex_code(word)});
  }
  return out;
}

bool heard_already(std::span<const HeardTermReplacement> list, std::string_view heard) {
  return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.heard == heard; });
}

bool joined_pair_is_two_real_words(std::string_view a, std::string_view b, std::size_t joined_bytes,
                                   const VocabularySet& vocabulary) {
  if (joined_bytes > kShortJoinedWordBytes || !vocabulary.contains(a) || !vocabulary.contains(b)) return false;
  auto stray_fragment = [](std::string_view half) {
    return half.size() <= 2 && !detail::in_table(kShortRealWords, half);
  };
  return !stray_fragment(a) && !stray_fragment(b);
}

// The word, a stem of it or an inflection of it is an ordinary or a
// material word.
bool is_known_word(std::string_view e, const VocabularySet& vocabulary, const WordCounts& counts) {
  auto known = [&](std::string_view w) { return vocabulary.contains(w) || counts.contains(w); };
  if (known(e)) return true;
  std::string inflected;
  for (std::string_view ending : kEndings) {
    const bool short_ending = ending == "s" || ending == "d";
    if (detail::ends_with(e, ending) && (short_ending || e.size() - ending.size() >= kMinStemBytes) &&
        known(e.substr(0, e.size() - ending.size()))) {
      return true;
    }
    inflected.assign(e);
    inflected += ending;
    if (known(inflected)) return true;
  }
  return false;
}

bool sounds_alike(std::string_view e, const std::string& e_code, const Proposable& t, std::size_t d) {
  const std::string& t_code = t.soundex;
  if (e_code.size() != t_code.size() || e_code.empty()) return false;
  if (std::string_view(e_code).substr(1) != std::string_view(t_code).substr(1)) return false;
  if (std::count(e_code.begin() + 1, e_code.end(), '0') > 1) return false;
  if (d > std::max(e.size(), t.word.size()) / 2) return false;
  const char a = e.front(), b = t.word.front();
  return a == b || (is_vowel(a) && is_vowel(b)) || (a == 'h' && is_vowel(b)) || (b == 'h' && is_vowel(a));
}

// A heard final "a" for a material "-er", "-or", "-ar" or "-re" ("docka").
bool heard_a_for_ending(std::string_view e, std::string_view t) {
  if (t.size() != e.size() + 1 || !detail::ends_with(e, "a")) return false;
  if (!t.starts_with(e.substr(0, e.size() - 1))) return false;
  return std::any_of(kEndingsAfterHeardA.begin(), kEndingsAfterHeardA.end(),
                     [&](std::string_view ending) { return detail::ends_with(t, ending); });
}

struct Candidate {
  const Proposable* word;
  std::size_t distance;
};

std::optional<std::string_view> best_single_replacement(std::string_view e, std::span<const Proposable> words,
                                                        std::vector<std::size_t>& row) {
  const std::string e_code = soundex_code(e);
  std::vector<Candidate> candidates;
  for (const Proposable& t : words) {
    const std::size_t longer = std::max(e.size(), t.word.size());
    const std::size_t length_gap = longer - std::min(e.size(), t.word.size());
    // No rule admits a distance above this bound, and the distance is at
    // least the length gap; a heard "a" for an ending is within it too.
    const std::size_t bound = std::max<std::size_t>(2, longer / 2);
    if (length_gap > bound) continue;
    const std::size_t d = edit_distance(e, t.word, bound, row);
    bool admitted;
    if (t.in_vocabulary) {
      admitted = e.size() != 4 && d == 1;
    } else {
      admitted = d == 1 || (d == 2 && e.size() > 5) || sounds_alike(e, e_code, t, d);
    }
    if (!admitted) admitted = heard_a_for_ending(e, t.word);
    if (admitted) candidates.push_back({&t, d});
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.distance != y.distance) return x.distance < y.distance;
    if (x.word->count != y.word->count) return x.word->count > y.word->count;
    return x.word->word < y.word->word;
  });
  if (candidates.size() >= 2 && candidates[0].distance == candidates[1].distance &&
      candidates[0].word->count < 2 * candidates[1].word->count) {
    return std::nullopt;
  }
  return candidates[0].word->word;
}

std::string_view trim_apostrophes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// Byte ranges of the maximal runs of letters, digits and apostrophes.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::optional<std::size_t> start;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    const bool inside = c == U'\'' || is_letter_or_digit(c);
    if (inside && !start) start = at;
    if (!inside && start) {
      spans.emplace_back(*start, at);
      start.reset();
    }
  });
  if (start) spans.emplace_back(*start, text.size());
  return spans;
}

const HeardTermReplacement* find_heard(std::span<const HeardTermReplacement> list, std::string_view key) {
  for (const auto& r : list) {
    if (r.heard == key) return &r;
  }
  return nullptr;
}

}  // namespace

VocabularySet vocabulary_line_set(std::string_view vocabulary_text) {
  VocabularySet set;
  detail::for_each_piece(
      vocabulary_text, [](char32_t c) { return c == U'\n'; },
      [&](std::string_view line) {
        if (is_vocabulary_term_line(line)) set.emplace(trim_white_space(line));
      });
  return set;
}

std::vector<HeardTermReplacement> match_heard_terms(std::string_view heard_text,
                                                    std::span<const std::string_view> material,
                                                    const VocabularySet& vocabulary) {
  std::vector<HeardTermReplacement> out;
  if (vocabulary.empty()) return out;
  const MaterialIndex index = index_material(material);
  const std::vector<std::string> heard = lettered_words(heard_text);
  std::vector<bool> used(heard.size(), false);

  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    const std::string& a = heard[i];
    const std::string& b = heard[i + 1];
    std::string joined = a + b;
    if (joined.size() < kMinJoinedWordBytes) continue;
    if (joined_pair_is_two_real_words(a, b, joined.size(), vocabulary)) continue;
    if (!index.counts.contains(joined) || vocabulary.contains(joined) || !all_a_to_z(joined) ||
        index.has_pair(a, b)) {
      continue;
    }
    used[i] = used[i + 1] = true;
    std::string spaced = a + " " + b;
    if (!heard_already(out, spaced)) out.push_back({std::move(spaced), std::move(joined)});
  }

  std::optional<std::vector<Proposable>> proposable;
  std::vector<std::size_t> row;
  for (std::size_t k = 0; k < heard.size(); ++k) {
    std::string_view e = heard[k];
    if (e.size() >= 2 && detail::ends_with(e, "'s")) e.remove_suffix(2);
    if (used[k] || e.size() < kMinSingleWordBytes || !all_a_to_z(e)) continue;
    if (is_known_word(e, vocabulary, index.counts) || heard_already(out, e)) continue;
    if (!proposable) proposable = proposable_words(index.counts, vocabulary);
    if (auto best = best_single_replacement(e, *proposable, row)) out.push_back({std::string(e), std::string(*best)});
  }
  return out;
}

std::string apply_heard_terms(std::string_view text, std::span<const HeardTermReplacement> replacements) {
  if (replacements.empty()) return std::string(text);
  const auto spans = word_spans(text);
  std::string out;
  std::size_t copied = 0;
  auto write = [&](std::size_t from, std::size_t to, std::string_view replacement) {
    out += text.substr(copied, from - copied);
    out += replacement;
    copied = to;
  };
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::string_view span = text.substr(spans[i].first, spans[i].second - spans[i].first);
    const std::string_view core = trim_apostrophes(span);
    // Quote marks around a replaced word stay where they are.
    const std::size_t core_begin = spans[i].first + static_cast<std::size_t>(core.data() - span.data());
    const std::size_t core_end = core_begin + core.size();
    if (i + 1 < spans.size()) {
      const std::string_view gap = text.substr(spans[i].second, spans[i + 1].first - spans[i].second);
      if (std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' '; })) {
        const std::string_view next_span = text.substr(spans[i + 1].first, spans[i + 1].second - spans[i + 1].first);
        const std::string_view next_core = trim_apostrophes(next_span);
        const std::string key = to_lowercase(core) + " " + to_lowercase(next_core);
        if (const auto* r = find_heard(replacements, key)) {
          const std::size_t next_core_end =
              spans[i + 1].first + static_cast<std::size_t>(next_core.data() - next_span.data()) + next_core.size();
          write(core_begin, next_core_end, r->replacement);
          ++i;
          continue;
        }
      }
    }
    std::string key = to_lowercase(core);
    std::string_view possessive;
    if (key.size() >= 2 && detail::ends_with(key, "'s") && core.size() >= 2) {
      key.resize(key.size() - 2);
      possessive = core.substr(core.size() - 2);
    }
    if (const auto* r = find_heard(replacements, key)) {
      write(core_begin, core_end, r->replacement + std::string(possessive));
    }
  }
  out += text.substr(copied);
  return out;
}

}  // namespace bv::core_algo
