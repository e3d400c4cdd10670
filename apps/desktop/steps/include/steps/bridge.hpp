#pragma once
// The list steps of the transcript bridge's start: the session's key terms,
// the split of its sources, one provider per vendor entry and the chunk ids
// of a speculative search.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/results.hpp"
#include "transcription/audio.hpp"
#include "transcription/session.hpp"

namespace bv::steps {

inline constexpr std::size_t kMaxKeyTermChars = 60;  // scalar values
inline constexpr std::size_t kMaxKeyTerms = 100;

// Each term trimmed of Unicode white space and cut to its first 60 scalar
// values; empty terms dropped; at most 100 kept. Duplicates stay.
std::vector<std::string> normalize_keyterms(std::span<const std::string> terms);

// Every term with the weight 1.0.
std::vector<transcription::KeyTerm> weight_keyterms(std::vector<std::string> terms);

struct SourcePartition {
  std::vector<transcription::AudioSource> in_set;
  std::vector<transcription::AudioSource> rest;
};

// The sources that are in the set, then the others, each in input order.
SourcePartition partition_bytes_by_set(std::span<const transcription::AudioSource> sources,
                                       std::span<const transcription::AudioSource> set);

// The bridge's maker of one shared provider for one vendor entry: the
// vendor's builder makes the provider, which forwards to it and attaches the
// entry's handle to every session it starts.
template <typename Entry>
using VendorProviderFn = std::function<transcription::ProviderPtr(const Entry& entry)>;

// One provider per vendor entry, in entry order.
template <typename Entry>
std::vector<transcription::ProviderPtr> vendor_providers(std::span<const Entry> entries,
                                                         const VendorProviderFn<std::type_identity_t<Entry>>& make) {
  std::vector<transcription::ProviderPtr> out;
  out.reserve(entries.size());
  for (const Entry& entry : entries) out.push_back(make(entry));
  return out;
}

// The chunk ids alone, in order.
std::vector<std::string> passage_chunk_ids(std::vector<records::PassageHit> passages);

}  // namespace bv::steps
