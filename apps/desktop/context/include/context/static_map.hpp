#pragma once
// Read-only maps whose keys are fixed when the program is built: one SipHash
// of the key, one displacement pair and one comparison per lookup, no
// probing and no allocation. The layout comes from build_static_layout.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/siphash.hpp"

namespace bv::context {

// The maps hash keys with base's SipHash-1-3, 128-bit form.
using bv::SipHash128;
using bv::siphash13_128;

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// Slot of a key under a map's seed and displacement pairs (n entries).
std::size_t static_slot(std::string_view key, std::uint64_t seed, std::span<const Displacement> displacements,
                        std::size_t n);

template <typename V>
struct StaticEntry {
  std::string_view key;
  V value;
};

template <typename V>
struct StaticHashMap {
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const StaticEntry<V>> entries;  // in slot order

  const StaticEntry<V>* find(std::string_view key) const {
    if (displacements.empty() || entries.empty()) return nullptr;
    const StaticEntry<V>& e = entries[static_slot(key, seed, displacements, entries.size())];
    return e.key == key ? &e : nullptr;
  }
};

// A layout for keys: the seed, ceil(n / 5) displacement pairs, and for each
// slot the index of the key that lives there.
struct StaticLayout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_to_key;
};

// Fails on duplicate keys or when no seed works within the search budget.
bv::Result<StaticLayout> build_static_layout(std::span<const std::string_view> keys);

}  // namespace bv::context
