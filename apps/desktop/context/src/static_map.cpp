#include "context/static_map.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <set>

namespace bv::context {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8));
  const std::uint64_t last = (std::uint64_t{n} << 56) | load_le(p + i, n - i);
  s.compress(last);
  s.v2 ^= 0xee;
  for (int r = 0; r < 3; ++r) s.round();
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int r = 0; r < 3; ++r) s.round();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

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
