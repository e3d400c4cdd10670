#include "core-algo/text/fusion.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace bv::core_algo {

std::expected<std::vector<FusedKey>, FusionError> reciprocal_rank_fusion(const std::vector<FusionArm>& arms,
                                                                         double k) {
  // Written so that NaN fails too.
  if (!(k > 0.0)) return std::unexpected(FusionError::NonPositiveK);
  // Ordered by key, so the stable sort below leaves ties in byte order.
  std::map<std::string, FusedKey, std::less<>> fused;
  for (const auto& arm : arms) {
    std::set<std::string_view> seen;
    for (std::size_t r = 0; r < arm.keys.size(); ++r) {
      const std::string& key = arm.keys[r];
      if (!seen.insert(key).second) continue;
      auto it = fused.find(key);
      if (it == fused.end()) it = fused.emplace(key, FusedKey{key, {}, 0.0}).first;
      it->second.score += 1.0 / ((static_cast<double>(r) + k) + 1.0);
      it->second.arms.push_back(arm.name);
    }
  }
  std::vector<FusedKey> out;
  out.reserve(fused.size());
  for (auto& [key, value] : fused) out.push_back(std::move(value));
  std::stable_sort(out.begin(), out.end(), [](const FusedKey& a, const FusedKey& b) { return a.score > b.score; });
  return out;
}

}  // namespace bv::core_algo
