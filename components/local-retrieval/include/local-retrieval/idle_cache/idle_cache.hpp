#pragma once
// Model slots and score caches of the retrieval state.
//
// An IdleCache loads its model the first time a caller asks for it, hands out
// shared handles, and unloads the model again once nobody has used it for a
// while. It keeps the load statistics the resource sampler reports: the
// longest load and the number of quick reloads (a load less than 60 s after
// an eviction, the sign of an idle limit that is too short).
//
// A ScoreCache remembers the scores of recent reranker and answer-check runs,
// least recently used at the front; keys come from score_cache_key.
//
// Locks: each slot has one mutex over all of its fields, and the loader runs
// under it, so a second caller of an empty slot waits for the first load
// instead of starting its own. A slot whose mutex a panic poisoned cannot
// recover: every later operation on it panics with "idle-unload cache mutex
// poisoned". A ScoreCache has no lock of its own; its owner keeps it behind one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"

namespace bv::local_retrieval {

inline constexpr std::string_view IDLE_CACHE_POISONED = "idle-unload cache mutex poisoned";

struct LoadStats {
  std::optional<std::uint32_t> longest_load_ms;  // none: no load since the last take
  std::uint32_t quick_reloads = 0;
  bool operator==(const LoadStats&) const = default;
};

// Whole milliseconds (seconds x 1000 plus nanoseconds / 1000000), saturating
// at 4294967295; a negative duration is 0.
std::uint32_t whole_milliseconds_saturated(std::chrono::nanoseconds d);

namespace detail {
[[noreturn]] void idle_cache_poisoned();
}

template <typename M>
class IdleCache {
 public:
  using Handle = std::shared_ptr<const M>;
  static constexpr std::chrono::seconds quick_reload_window{60};

  // Empty, with its last use at the moment of construction.
  explicit IdleCache(const Clock& clock = system_clock()) : clock_(clock), slot_("idle-unload cache", clock.now()) {}
  IdleCache(const IdleCache&) = delete;
  IdleCache& operator=(const IdleCache&) = delete;

  // The resident model, or the loader's (Result<M> or Result<Handle>) run
  // under the slot's lock. A failed load changes nothing but the last use;
  // the next get tries again.
  template <typename Loader>
  Result<Handle> get_or_load(Loader&& loader) {
    auto slot = lock();
    const Instant start = clock_.now();
    slot->last_used = start;
    if (slot->model) return slot->model;
    auto loaded = std::forward<Loader>(loader)();
    if (!loaded) return fail(std::move(loaded.error()));
    const std::chrono::nanoseconds took = clock_.now() - start;
    slot->longest_load = slot->longest_load ? std::max(*slot->longest_load, took) : took;
    if (auto evicted = std::exchange(slot->unloaded_at, std::nullopt);
        evicted && start - *evicted < quick_reload_window && slot->quick_reloads < UINT32_MAX)
      ++slot->quick_reloads;
    slot->model = to_handle(std::move(*loaded));
    return slot->model;
  }

  // Drops the model when at least `idle` has passed since its last use and
  // no caller holds a handle to it; zero drops every model nobody holds.
  // True when it dropped one.
  bool evict_if_idle(std::chrono::nanoseconds idle) {
    auto slot = lock();
    if (!slot->model) return false;
    const Instant now = clock_.now();
    if (now - slot->last_used < idle || slot->model.use_count() > 1) return false;
    slot->model.reset();
    slot->unloaded_at = now;
    return true;
  }

  // The statistics since the previous take; both are reset.
  LoadStats take_load_stats() {
    auto slot = lock();
    LoadStats stats;
    if (auto longest = std::exchange(slot->longest_load, std::nullopt))
      stats.longest_load_ms = whole_milliseconds_saturated(*longest);
    stats.quick_reloads = std::exchange(slot->quick_reloads, 0u);
    return stats;
  }

  bool is_loaded() { return static_cast<bool>(lock()->model); }

 private:
  struct Slot {
    explicit Slot(Instant at) : last_used(at) {}
    Instant last_used;
    std::optional<Instant> unloaded_at;
    std::optional<std::chrono::nanoseconds> longest_load;
    Handle model;
    std::uint32_t quick_reloads = 0;
  };

  typename Guarded<Slot>::Guard lock() {
    auto guard = slot_.lock();
    if (!guard) detail::idle_cache_poisoned();
    return std::move(*guard);
  }

  template <typename T>
  static Handle to_handle(T&& loaded) {
    if constexpr (std::is_convertible_v<std::decay_t<T>, Handle>)
      return Handle(std::forward<T>(loaded));
    else
      return std::make_shared<const M>(std::forward<T>(loaded));
  }

  const Clock& clock_;
  Guarded<Slot> slot_;
};

// Score lists by key, at most `capacity` of them, least recently used first.
class ScoreCache {
 public:
  struct Entry {
    std::string key;
    std::vector<double> scores;
  };

  // capacity must be positive.
  explicit ScoreCache(std::size_t capacity);

  // A copy of the key's scores, the entry moved to the back; none on a miss.
  std::optional<std::vector<double>> get(std::string_view key);
  // Replaces any entry of the key and appends it at the back, dropping
  // entries from the front to stay within the capacity.
  void put(std::string key, std::vector<double> scores);
  void clear() { entries_.clear(); }

  std::size_t capacity() const { return capacity_; }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
  std::size_t capacity_;
};

inline constexpr std::size_t RERANK_SCORES_CAPACITY = 64;
inline constexpr std::size_t ANSWER_CHECK_SCORES_CAPACITY = 2048;

// Lowercase hexadecimal SHA-256 of kind, 0x00, query, 0x00, then each
// passage followed by 0x00, in order.
std::string score_cache_key(std::string_view kind, std::string_view query, std::span<const std::string_view> passages);
std::string score_cache_key(std::string_view kind, std::string_view query, std::span<const std::string> passages);

}  // namespace bv::local_retrieval
