#include "context/static_map.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <set>

namespace bv::context {

namespace {

struct KeyHash {
  std::uint32_t g, f1, f2;
};

KeyHash key_hash(std::string_view key, std::uint64_t seed) {
  const SipHash128 h = siphash13_128(0, seed, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

inline std::size_t slot_of(const KeyHash& h, const Displacement& d, std::size_t n) {
  const std::uint32_t v = d.d2 + h.f1 * d.d1 + h.f2;  // wraps at 2^32
  return v % n;
}

// Tries one seed; fills the layout when every key gets a slot of its own.
bool try_seed(std::span<const std::string_view> keys, std::uint64_t seed, StaticLayout& out) {
  const std::size_t n = keys.size();
  const std::size_t p = (n + 4) / 5;
  std::vector<KeyHash> hashes;
  hashes.reserve(n);
  for (auto k : keys) hashes.push_back(key_hash(k, seed));
  std::vector<std::vector<std::size_t>> groups(p);
  for (std::size_t i = 0; i < n; ++i) groups[hashes[i].g % p].push_back(i);
  std::vector<std::size_t> order(p);
  for (std::size_t i = 0; i < p; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return groups[a].size() > groups[b].size(); });
  std::vector<Displacement> disps(p);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slots(n, kNone);
  std::vector<std::size_t> taken;
  for (std::size_t gi : order) {
    const auto& group = groups[gi];
    if (group.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        taken.clear();
        bool ok = true;
        for (std::size_t k : group) {
          const std::size_t s = slot_of(hashes[k], {d1, d2}, n);
          if (slots[s] != kNone || std::find(taken.begin(), taken.end(), s) != taken.end()) {
            ok = false;
            break;
          }
          taken.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < group.size(); ++j) slots[taken[j]] = group[j];
        disps[gi] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.seed = seed;
  out.displacements = std::move(disps);
  out.slot_to_key = std::move(slots);
  return true;
}

}  // namespace

std::size_t static_slot(std::string_view key, std::uint64_t seed, std::span<const Displacement> displacements,
                        std::size_t n) {
  const KeyHash h = key_hash(key, seed);
  return slot_of(h, displacements[h.g % displacements.size()], n);
}

bv::Result<StaticLayout> build_static_layout(std::span<const std::string_view> keys) {
  std::set<std::string_view> seen;
  for (auto k : keys)
    if (!seen.insert(k).second) return bv::fail(fmt::format("duplicate key in static map: {}", k));
  StaticLayout layout;
  if (keys.empty()) return layout;
  // A fixed sequence of seeds keeps the build reproducible.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (int attempt = 0; attempt < 256; ++attempt) {
    if (try_seed(keys, seed, layout)) return layout;
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return bv::fail("no seed places every key of the static map");
}

}  // namespace bv::context
