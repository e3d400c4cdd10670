/*
 * Thins a list of search hits so that near-identical texts appear once, the earlier hit standing
 * for the later ones. Each text is lower-cased with its white space collapsed, split into tokens,
 * and turned into a set of overlapping five-token runs. Two texts match when their normalised
 * forms are equal or the Jaccard similarity of their sets reaches the threshold. A matching hit
 * survives only as a path on the hit it was folded into.
 */
#include "local-retrieval/search/near_duplicates.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core-algo/text/unicode.hpp"

namespace bv::local_retrieval {
namespace {

constexpr std::size_t kShingleTokens = 5;

// Lower-cased by full Unicode rules, words joined with single spaces.
std::string normalised_text(std::string_view text) {
  const std::string lower = core_algo::to_lowercase(text);
  std::string out;
  out.reserve(lower.size());
  bool pending_space = false;
  core_algo::for_each_char(lower, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (core_algo::is_white_space(cp)) {
      // White space only raises a flag, so a run of it becomes one space, and leading or trailing
      // space is never written.
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(lower, at, len);
  });
  return out;
}

// Capitals need no case here because the text is already lower-cased; a letter such as é is not a
// word byte and becomes its own token.
bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Runs of a-z, 0-9 and '_' are tokens; every other non-space character is a
// token by itself.
std::vector<std::string_view> tokens_of(std::string_view normalised) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < normalised.size()) {
    const char c = normalised[i];
    if (c == ' ') {
      ++i;
    } else if (is_word_byte(c)) {
      std::size_t j = i;
      while (j < normalised.size() && is_word_byte(normalised[j])) ++j;
      tokens.push_back(normalised.substr(i, j - i));
      i = j;
    } else {
      // The normalised text holds no other white space, so a single space is the only separator.
      const std::size_t len = core_algo::decode_utf8(normalised, i).len;
      tokens.push_back(normalised.substr(i, len));
      i += len;
    }
  }
  return tokens;
}

// No token contains a space, so different token sequences give different strings: "ab c" and "a
// bc" stay apart.
std::string joined(std::span<const std::string_view> tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

using Shingles = std::unordered_set<std::string>;

Shingles shingles_of(std::string_view normalised) {
  const auto tokens = tokens_of(normalised);
  Shingles set;
  // A text of up to five tokens, even none, yields one shingle holding all of it, so the set is
  // never empty.
  if (tokens.size() <= kShingleTokens) {
    set.insert(joined(tokens));
    return set;
  }
  for (std::size_t i = 0; i + kShingleTokens <= tokens.size(); ++i) {
    set.insert(joined(std::span(tokens).subspan(i, kShingleTokens)));
  }
  return set;
}

// Two texts of ten tokens that differ only in the last have six shingles each, if none repeat:
// five are common, the union is 6 + 6 - 5 = 7, and the result is about 0.71.
double jaccard(const Shingles& a, const Shingles& b) {
  const Shingles& small = a.size() <= b.size() ? a : b;
  const Shingles& large = a.size() <= b.size() ? b : a;
  std::size_t common = 0;
  for (const auto& s : small) common += large.contains(s) ? 1 : 0;
  const std::size_t uni = a.size() + b.size() - common;
  if (uni == 0) return 0.0;
  return static_cast<double>(common) / static_cast<double>(uni);
}

struct Kept {
  SearchHit hit;
  std::string normalised;
  Shingles shingles;
};

}  // namespace

std::vector<SearchHit> drop_near_duplicates(std::vector<SearchHit> hits, std::size_t top_k, double threshold) {
  std::vector<Kept> kept;
  for (auto& hit : hits) {
    std::string normalised = normalised_text(hit.text);
    Shingles shingles = shingles_of(normalised);
    Kept* folded_into = nullptr;
    for (auto& k : kept) {
      // Chunks of one file are never folded into each other, however alike they are.
      if (k.hit.source_id == hit.source_id && k.hit.relative_path == hit.relative_path) continue;
      // The first kept hit that matches wins, not the most similar one; the cheap equality test
      // spares the set comparison.
      if (k.normalised == normalised || jaccard(k.shingles, shingles) >= threshold) {
        folded_into = &k;
        break;
      }
    }
    if (folded_into != nullptr) {
      auto& paths = folded_into->hit.duplicate_paths;
      if (std::find(paths.begin(), paths.end(), hit.relative_path) == paths.end()) paths.push_back(hit.relative_path);
      continue;
    }
    // Checked after folding, so a full list still collects duplicate paths until the first
    // distinct hit ends the scan.
    if (kept.size() >= top_k) break;
    kept.push_back({std::move(hit), std::move(normalised), std::move(shingles)});
  }
  std::vector<SearchHit> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.hit));
  return out;
}

}  // namespace bv::local_retrieval
