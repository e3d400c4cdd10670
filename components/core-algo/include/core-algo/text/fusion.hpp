#pragma once
// Reciprocal-rank fusion: merges ranked key lists into one ranking from the
// positions alone, every list with the same weight. Pure; any thread.
#include <expected>
#include <string>
#include <vector>

namespace bv::core_algo {

// One ranked list: keys best first.
struct FusionArm {
  std::string name;
  std::vector<std::string> keys;
};

struct FusedKey {
  std::string key;
  std::vector<std::string> arms;  // names of the arms listing the key, in arm order
  double score = 0.0;
  bool operator==(const FusedKey&) const = default;
};

enum class FusionError { NonPositiveK };

// Each distinct key of an arm at 0-based rank r (its first occurrence) adds
// 1 / ((r + k) + 1). Keys come out by score, highest first; equal scores in
// ascending byte order of the key. k must be above 0 (NaN is refused too).
std::expected<std::vector<FusedKey>, FusionError> reciprocal_rank_fusion(const std::vector<FusionArm>& arms, double k);

}  // namespace bv::core_algo
