/*
 * Keeps recently used score lists in memory up to a fixed number, builds the keys they are stored
 * under, and turns durations into whole milliseconds. The entries run from least to most recently
 * used: a hit or a store moves a key to the back, and eviction takes from the front. Both lookups
 * are linear scans, which suits a small capacity.
 */
#include "local-retrieval/idle_cache/idle_cache.hpp"

#include <algorithm>
#include <limits>

#include "base/panic.hpp"
#include "base/sha256.hpp"

namespace bv::local_retrieval {

// Rounds down and clamps to the 32-bit range: 1,999,999 ns gives 1, and a negative duration gives
// 0.
std::uint32_t whole_milliseconds_saturated(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return ms >= static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(ms);
}

namespace detail {
void idle_cache_poisoned() { panic(std::string(IDLE_CACHE_POISONED)); }
}  // namespace detail

// Zero is refused because the eviction loop in put would then never end: size() >= 0 holds even
// for an empty cache.
ScoreCache::ScoreCache(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) panic("a score cache needs a positive capacity");
}

std::optional<std::vector<double>> ScoreCache::get(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return std::nullopt;
  // Copied first, since the entry's scores are moved away below.
  std::vector<double> scores = it->scores;
  if (std::next(it) != entries_.end()) {
    Entry moved = std::move(*it);
    entries_.erase(it);
    entries_.push_back(std::move(moved));
  }
  return scores;
}

void ScoreCache::put(std::string key, std::vector<double> scores) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&key](const Entry& e) { return e.key == key; });
  // Dropping the old entry first means that replacing a key in a full cache evicts no other key.
  if (it != entries_.end()) entries_.erase(it);
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(Entry{std::move(key), std::move(scores)});
}

namespace {
template <typename Text>
std::string key_of(std::string_view kind, std::string_view query, std::span<const Text> passages) {
  // The explicit length matters: built from the literal alone, the view would stop at the NUL and
  // be empty. The separator makes passages "ab", "c" hash differently from "a", "bc".
  static constexpr std::string_view kSeparator("\0", 1);
  Sha256 hash;
  hash.update(kind).update(kSeparator).update(query).update(kSeparator);
  for (const Text& passage : passages) hash.update(std::string_view(passage)).update(kSeparator);
  return hash.finish_hex();
}
}  // namespace

std::string score_cache_key(std::string_view kind, std::string_view query, std::span<const std::string_view> passages) {
  return key_of(kind, query, passages);
}

std::string score_cache_key(std::string_view kind, std::string_view query, std::span<const std::string> passages) {
  return key_of(kind, query, passages);
}

}  // namespace bv::local_retrieval
