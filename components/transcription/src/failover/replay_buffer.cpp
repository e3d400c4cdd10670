/*
 * Keeps recent audio for each source so it can be handed to another transcription tier. Pushes go
 * into one pre-roll buffer per source, created on first use with the shared window; draining
 * empties them all into one list ordered by capture time.
 */
#include "transcription/failover/replay_buffer.hpp"

#include <algorithm>

namespace bv::transcription {

ReplayBuffer::ReplayBuffer(std::uint64_t window_us) : window_us_(window_us) {}

void ReplayBuffer::push(AudioSource source, std::span<const float> samples, std::int64_t captured_at_us) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == source; });
  if (it == entries_.end()) {
    entries_.emplace_back(source, PreRoll(window_us_));
    // Adding an entry may reallocate the vector, so the iterator is taken afresh.
    it = std::prev(entries_.end());
  }
  it->second.push(samples, captured_at_us);
}

// Used when a source's text is final, so its audio is not replayed; other sources keep theirs.
void ReplayBuffer::forget_source(AudioSource source) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == source; });
}

std::vector<std::pair<AudioSource, AudioChunk>> ReplayBuffer::drain_sorted() {
  std::vector<std::pair<AudioSource, AudioChunk>> out;
  std::size_t count = 0;
  for (const auto& entry : entries_) count += entry.second.chunks().size();
  out.reserve(count);
  for (auto& [source, pre_roll] : entries_) {
    for (AudioChunk& chunk : pre_roll.drain()) out.emplace_back(source, std::move(chunk));
  }
  entries_.clear();
  // Chunks are gathered source by source, so sorting interleaves them: times 10 and 30 from one
  // source and 20 from another come out as 10, 20, 30. Being stable, it keeps the gathered order
  // for equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.captured_at_us < b.second.captured_at_us; });
  return out;
}

std::uint64_t ReplayBuffer::held_samples(AudioSource source) const {
  for (const auto& [s, pre_roll] : entries_) {
    if (s == source) return pre_roll.total_samples();
  }
  return 0;
}

}  // namespace bv::transcription
