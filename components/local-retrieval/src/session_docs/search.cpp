/*
 * Ranks the sections of the session documents against a question, and merges such hits with folder
 * hits. A search reduces the question to terms and target headings, scores the sections by the
 * terms they hold, and turns the scores into ranked key lists that are fused by reciprocal rank.
 * TitleDemotion then reorders the fused list before it is cut to the limit. Between these steps a
 * section travels as its index in docs.sections, written as a decimal string, so the documents
 * must not change during a search. Merging is a separate step that works on hit keys instead.
 */
#include "local-retrieval/session_docs/search.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/built_once.hpp"
#include "core-algo/text/fusion.hpp"
#include "core-algo/text/trims.hpp"
#include "local-retrieval/search/arms.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "search/ordering.hpp"
#include "session_docs/session_text.hpp"
#include "session_docs/tables.hpp"

namespace bv::local_retrieval {
namespace {

namespace ca = core_algo;
using HeadingMask = std::bitset<session_tables::SECTION_HEADING_COUNT>;

// One past the last heading index, so it can never be a bit of a HeadingMask.
constexpr std::size_t NO_HEADING = session_tables::SECTION_HEADING_COUNT;

// Names that are not recognised headings are skipped, so the mask may hold fewer bits than there
// are names.
HeadingMask mask_of(std::span<const std::string_view> names) {
  HeadingMask mask;
  for (std::string_view name : names) {
    if (auto i = session_tables::section_heading_index(name)) mask.set(*i);
  }
  return mask;
}

// A section's heading part as its place among the recognised headings:
// every heading name the search compares with is one of them, so sets of
// names become bit masks and each title is lower-cased once per search.
std::size_t heading_index_of(const SessionSection& section) {
  return session_tables::section_heading_index(session_words::heading_part(section.title)).value_or(NO_HEADING);
}

std::vector<std::size_t> heading_indices(const SessionDocs& docs) {
  std::vector<std::size_t> out;
  out.reserve(docs.sections.size());
  for (const auto& section : docs.sections) out.push_back(heading_index_of(section));
  return out;
}

// NO_HEADING has to be ruled out first: bitset::test throws for a position beyond its size.
bool in_mask(const HeadingMask& mask, std::size_t heading) { return heading != NO_HEADING && mask.test(heading); }

const HeadingMask& profile_mask() {
  return built_once("session profile headings", [] { return mask_of(session_tables::profile_headings()); });
}

// The word sets may be fewer than the sections; a section without one reads as holding no words.
// The shared empty set is static because a reference to it is returned.
const WordSet& words_of(const SessionDocs& docs, std::size_t i) {
  static const WordSet none;
  return i < docs.words.size() ? docs.words[i] : none;
}

std::span<const float> embedding_of(const SessionDocs& docs, std::size_t i) {
  return i < docs.embeddings.size() ? std::span<const float>(docs.embeddings[i]) : std::span<const float>();
}

// Scans the sections one after another, so a word that no section holds costs a lookup in each of
// them.
bool in_vocabulary(const SessionDocs& docs, std::string_view word) {
  for (std::size_t i = 0; i < docs.sections.size(); ++i) {
    if (words_of(docs, i).contains(word)) return true;
  }
  return false;
}

// The hint groups' keywords in base form, in group order.
const std::vector<std::vector<std::string>>& hint_keywords() {
  return built_once("session hint keywords", [] {
    std::vector<std::vector<std::string>> groups;
    for (const auto& group : session_tables::section_hint_groups()) {
      auto& out = groups.emplace_back();
      for (std::string_view keyword : group.keywords) out.push_back(base_verb(keyword));
    }
    return groups;
  });
}

// What a question asks for: the words to score by, and the headings its hint keywords point to.
struct QuestionTerms {
  std::vector<std::string> terms;  // sorted, so sums always add in one order
  HeadingMask targets;
  bool has_targets = false;
};

// Both passes over the question must normalise words through this one function, or the second
// would not recognise the words consumed by the first.
std::string normalized_question_word(std::string_view piece) { return ca::to_lowercase(ca::trim_to_alnum(piece)); }

// Works in three steps: joins adjacent words that the documents write as one, takes the content
// words of what is left, then splits those into hint keywords, which choose headings, and terms,
// which score sections.
QuestionTerms question_terms(const SessionDocs& docs, std::string_view question) {
  std::vector<std::string> words;
  session_words::for_each_white_space_word(question, [&](std::string_view piece) {
    if (auto w = normalized_question_word(piece); !w.empty()) words.push_back(std::move(w));
  });

  // Two adjacent words that the documents write as one ("data base").
  std::set<std::string> compounds;
  // Kept by word and not by position: once "data" is used in a compound, its other occurrences in
  // the question are dropped as well. A word may also take part in two compounds, with its left
  // and its right neighbour.
  WordSet consumed;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string joined = session_words::base_verb_of_lower(words[i] + words[i + 1]);
    if (!in_vocabulary(docs, joined)) continue;
    compounds.insert(std::move(joined));
    consumed.insert(words[i]);
    consumed.insert(words[i + 1]);
  }
  std::string remaining;
  session_words::for_each_white_space_word(question, [&](std::string_view piece) {
    if (consumed.contains(normalized_question_word(piece))) return;
    if (!remaining.empty()) remaining += ' ';
    // The piece is added as it was written, not normalised, so content_words sees the original
    // case and punctuation.
    remaining += piece;
  });

  const WordSet q = content_words(remaining);
  QuestionTerms out;
  WordSet hints;
  const auto groups = session_tables::section_hint_groups();
  // The index g is shared with hint_keywords, which is built from the same groups in the same
  // order.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    bool matched = false;
    for (const auto& keyword : hint_keywords()[g]) {
      if (!q.contains(keyword)) continue;
      matched = true;
      // A matched keyword names a kind of section, so it is kept out of the terms below and does
      // not score the text itself.
      hints.insert(keyword);
    }
    if (!matched) continue;
    out.targets |= mask_of(groups[g].headings);
    out.has_targets = true;
  }
  std::set<std::string> terms(compounds.begin(), compounds.end());
  for (const auto& word : q) {
    if (!hints.contains(word)) terms.insert(word);
  }
  out.terms.assign(terms.begin(), terms.end());
  return out;
}

struct Ranked {
  float score;
  std::size_t section;
};

// The sort is stable, so equal scores keep the order in which they were passed in, which for the
// search is section order. The keys are section indices: entries for sections 4 and 0 with scores
// 1.5 and 2.0 give "0", "4".
std::vector<std::string> first_keys(std::vector<Ranked> ranked, std::size_t limit) {
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return search_order::higher_first_nan_last(a.score, b.score);
  });
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) keys.push_back(std::to_string(ranked[i].section));
  return keys;
}

std::vector<std::string> keys_where(const std::vector<std::size_t>& headings, const HeadingMask& mask) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (in_mask(mask, headings[i])) keys.push_back(std::to_string(i));
  }
  return keys;
}

// Reverses the to_string of the key lists. The whole key must be a number below count: "12" is
// section 12 of 20, while "12a", an empty key, an overflowing number or "20" give none.
std::optional<std::size_t> section_of_key(std::string_view key, std::size_t count) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty() || value >= count) return std::nullopt;
  return value;
}

// An entry title line is a section of its own whose bullets carry it in
// their titles: it must not outrank them. Walking the fused list from the
// top, a title line with a child ranked below it moves to just after its
// lowest-ranked child. A move only touches positions from the walk onwards,
// so the walk stops once it has settled the first `limit` positions.
class TitleDemotion {
 public:
  // Entries without a section stay out of by_title_, so the comparison can dereference section_
  // freely. Sorting by document and title puts the entries that share a title prefix next to each
  // other, which lets children answer with one range.
  TitleDemotion(const SessionDocs& docs, const std::vector<ca::FusedKey>& fused) : docs_(docs) {
    section_.reserve(fused.size());
    for (const auto& f : fused) section_.push_back(section_of_key(f.key, docs.sections.size()));
    for (std::size_t e = 0; e < fused.size(); ++e) {
      if (section_[e]) by_title_.push_back(e);
    }
    std::sort(by_title_.begin(), by_title_.end(), [&](std::size_t a, std::size_t b) {
      const auto &sa = docs.sections[*section_[a]], &sb = docs.sections[*section_[b]];
      return std::tie(sa.document, sa.title) < std::tie(sb.document, sb.title);
    });
    rank_.assign(fused.size(), NO_RANK);
    // The inverse of by_title_. Entries without a section keep NO_RANK, the largest value, and so
    // never fall into a range of children.
    for (std::size_t r = 0; r < by_title_.size(); ++r) rank_[by_title_[r]] = r;
  }

  // Fused entry indices in their final order, the first `limit` of them settled.
  std::vector<std::size_t> order(std::size_t limit) const {
    std::vector<std::size_t> order(section_.size());
    for (std::size_t e = 0; e < order.size(); ++e) order[e] = e;
    for (std::size_t i = 0; i < order.size() && i < limit;) {
      const auto [lo, hi] = children(order[i]);
      std::size_t j = order.size() - 1;
      if (lo < hi) {
        while (j > i && !(lo <= rank_[order[j]] && rank_[order[j]] < hi)) --j;
      }
      // No children, or none ranked below position i: the entry stays and the walk moves on.
      if (lo == hi || j == i) {
        ++i;
        continue;
      }
      // Moves entry i to position j and shifts those between up by one: with title T and children
      // c1 and c2, [T, a, c1, b, c2] becomes [a, c1, b, c2, T]. The index i does not advance,
      // because a new entry now stands there and needs the same test.
      std::rotate(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
    }
    return order;
  }

 private:
  static constexpr std::size_t NO_RANK = static_cast<std::size_t>(-1);

  // The ranks (in the title order) of the entries whose section lies in the
  // same document with a title beginning "{title} · {text}" of entry e's.
  std::pair<std::size_t, std::size_t> children(std::size_t e) const {
    if (!section_[e]) return {0, 0};
    const auto& parent = docs_.sections[*section_[e]];
    // The prefix is longer than the parent's own title, so an entry is never its own child.
    const std::string prefix = fmt::format("{}{}{}", parent.title, TITLE_SEPARATOR, parent.text);
    const auto section = [&](std::size_t entry) -> const SessionSection& { return docs_.sections[*section_[entry]]; };
    const auto lo = std::partition_point(by_title_.begin(), by_title_.end(), [&](std::size_t entry) {
      const auto& s = section(entry);
      return std::tie(s.document, s.title) < std::tie(parent.document, prefix);
    });
    // Titles with the prefix follow lo without a break in the sorted order, so a second binary
    // search finds their end.
    const auto hi = std::partition_point(lo, by_title_.end(), [&](std::size_t entry) {
      const auto& s = section(entry);
      return s.document == parent.document && s.title.starts_with(prefix);
    });
    return {static_cast<std::size_t>(lo - by_title_.begin()), static_cast<std::size_t>(hi - by_title_.begin())};
  }

  // Held by reference: the documents must outlive this object. The fused list is read only by the
  // constructor.
  const SessionDocs& docs_;
  std::vector<std::optional<std::size_t>> section_;  // per fused entry
  std::vector<std::size_t> by_title_;  // entries with a section, by (document, title)
  std::vector<std::size_t> rank_;      // per fused entry, its place in by_title_
};

// The id joins document name and ordinal, as in "session:notes:3", so it identifies a section only
// as long as the document is split the same way.
SearchHit session_hit(const SessionSection& section, double score) {
  SearchHit hit;
  hit.id = fmt::format("session:{}:{}", section.document, section.ordinal);
  hit.source_id = SESSION_SOURCE_ID;
  hit.relative_path = section.document;
  hit.text = section.text;
  hit.context_header = section.title;
  hit.origin = SESSION_HIT_ORIGIN;
  hit.score = score;
  return hit;
}

// A failed fusion becomes an empty list, and the callers then return no hits instead of an error.
std::vector<ca::FusedKey> fuse_or_empty(const std::vector<ca::FusionArm>& arms) {
  auto fused = ca::reciprocal_rank_fusion(arms, RRF_K);
  if (!fused) return {};
  return std::move(*fused);
}

}  // namespace

bool is_profile_section(const SessionSection& section) { return in_mask(profile_mask(), heading_index_of(section)); }

std::vector<SearchHit> session_docs_search(const SessionDocs& docs, std::string_view question,
                                           std::span<const float> query_vector, std::size_t limit) {
  const std::size_t n = docs.sections.size();
  if (limit == 0 || n == 0) return {};

  const QuestionTerms q = question_terms(docs, question);
  const std::vector<std::size_t> headings = heading_indices(docs);
  // The target headings count only when some section carries one; otherwise the filter below would
  // drop every section, so the search runs over all of them.
  const bool targeted =
      q.has_targets && std::any_of(headings.begin(), headings.end(), [&](std::size_t h) { return in_mask(q.targets, h); });

  // Each term adds ln(N / (df + 1) + 1) to the sections that hold it.
  const float count = static_cast<float>(n);
  std::vector<float> scores(n, 0.0F);
  std::vector<std::size_t> holders;
  for (const auto& term : q.terms) {
    holders.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (words_of(docs, i).contains(term)) holders.push_back(i);
    }
    // Rare terms weigh more: of 10 sections, a term held by one adds ln(10 / 2 + 1) ≈ 1.79, a term
    // held by all ten ln(10 / 11 + 1) ≈ 0.65. The logarithm's argument is above 1, so a score is
    // positive exactly when the section holds a term.
    const float weight = std::log(count / (static_cast<float>(holders.size()) + 1.0F) + 1.0F);
    for (std::size_t i : holders) scores[i] += weight;
  }
  std::vector<Ranked> lexical, dense;
  for (std::size_t i = 0; i < n; ++i) {
    // The dense list gets the same sections as the lexical one: similarity reorders sections that
    // hold a term and does not bring in others.
    if (!(scores[i] > 0.0F) || (targeted && !in_mask(q.targets, headings[i]))) continue;
    lexical.push_back({scores[i], i});
    dense.push_back({static_cast<float>(search_cosine(query_vector, embedding_of(docs, i))), i});
  }

  std::vector<ca::FusionArm> arms;
  arms.push_back({"lexical", first_keys(std::move(lexical), ARM_LIMIT)});
  arms.push_back({"dense", first_keys(std::move(dense), ARM_LIMIT)});
  if (is_profile_question(question)) {
    auto profile = keys_where(headings, profile_mask());
    if (!profile.empty()) {
      arms.push_back({"self", profile});
      // The same list goes in twice, so that a profile section's rank counts double against the
      // lexical and dense arms.
      arms.push_back({"self2", std::move(profile)});
    }
  }
  if (targeted) {
    auto sections = keys_where(headings, q.targets);
    // Without terms, as when the question consists of hint keywords, the lexical and dense lists
    // are empty and the heading decides alone; its list then goes in twice under two names.
    if (q.terms.empty()) arms.push_back({"section", sections});
    arms.push_back({q.terms.empty() ? "section2" : "section", std::move(sections)});
  }

  const std::vector<ca::FusedKey> fused = fuse_or_empty(arms);
  const std::vector<std::size_t> order = TitleDemotion(docs, fused).order(limit);
  std::vector<SearchHit> hits;
  for (std::size_t p = 0; p < order.size() && p < limit; ++p) {
    const auto& f = fused[order[p]];
    if (auto s = section_of_key(f.key, n)) {
      hits.push_back(session_hit(docs.sections[*s], f.score));
      // False for a section that came in through its heading alone, by the profile or section
      // arms.
      hits.back().holds_words = scores[*s] > 0.0F;
    }
  }
  return hits;
}

std::vector<SearchHit> session_docs_merge_hits(std::vector<SearchHit> folder_hits, std::vector<SearchHit> session_hits,
                                               std::size_t n) {
  // With one side empty there is nothing to fuse, and the hits of the other keep their own scores.
  if (session_hits.empty()) return folder_hits;
  if (folder_hits.empty()) {
    if (session_hits.size() > n) session_hits.resize(n);
    return session_hits;
  }
  // The keys must be taken here, before the loop below moves the hits out of both lists.
  std::vector<ca::FusionArm> arms = {{"folder", hit_keys(folder_hits)}, {"session", hit_keys(session_hits)}};
  // The first hit of a key is the one kept.
  std::unordered_map<std::string, SearchHit> by_key;
  for (auto* list : {&folder_hits, &session_hits}) {
    for (auto& hit : *list) {
      std::string key = hit_key(hit);
      // try_emplace leaves the hit unmoved when the key is already there. The folder list comes
      // first, so its hit wins over a session hit with the same key.
      by_key.try_emplace(std::move(key), std::move(hit));
    }
  }
  const std::vector<ca::FusedKey> fused = fuse_or_empty(arms);
  std::vector<SearchHit> out;
  for (std::size_t i = 0; i < fused.size() && i < n; ++i) {
    const auto& f = fused[i];
    // Extracting the node lets the hit be moved out and means that a key yields at most one hit.
    auto node = by_key.extract(f.key);
    if (node.empty()) continue;
    // The fused score replaces the hit's own, since scores from the two searches are not on one
    // scale.
    node.mapped().score = f.score;
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

}  // namespace bv::local_retrieval
