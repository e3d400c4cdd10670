/*
 * Small list conversions around transcription and passages: spoken terms are cleaned and then
 * weighted, audio sources are split by membership, and passages are reduced to their chunk ids.
 * Each function keeps input order and shares no state with the others.
 */
#include "steps/bridge.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace bv::steps {

namespace {

// The first `count` scalar values; an ill-formed sequence counts as one.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += utf8_step(text, at).len;
  return text.substr(0, at);
}

}  // namespace

std::vector<std::string> normalize_keyterms(std::span<const std::string> terms) {
  std::vector<std::string> out;
  for (const std::string& term : terms) {
    // The cap counts kept terms, so blank entries do not use up a place.
    if (out.size() == kMaxKeyTerms) break;
    // Trimming comes before the cut, so leading white space does not count towards the length
    // limit. The cut falls between scalar values and never splits a well-formed character.
    std::string_view cut = first_scalars(trim_unicode_white_space(term), kMaxKeyTermChars);
    if (!cut.empty()) out.emplace_back(cut);
  }
  return out;
}

std::vector<transcription::KeyTerm> weight_keyterms(std::vector<std::string> terms) {
  std::vector<transcription::KeyTerm> out;
  out.reserve(terms.size());
  for (std::string& t : terms) out.push_back(transcription::KeyTerm{std::move(t), 1.0f});
  return out;
}

// Duplicates are kept, and each source lands in exactly one of the two lists.
SourcePartition partition_bytes_by_set(std::span<const transcription::AudioSource> sources,
                                       std::span<const transcription::AudioSource> set) {
  SourcePartition out;
  for (transcription::AudioSource s : sources) (std::ranges::find(set, s) != set.end() ? out.in_set : out.rest).push_back(s);
  return out;
}

std::vector<std::string> passage_chunk_ids(std::vector<records::PassageHit> passages) {
  std::vector<std::string> ids;
  ids.reserve(passages.size());
  for (records::PassageHit& p : passages) ids.push_back(std::move(p.chunk_id));
  return ids;
}

}  // namespace bv::steps
