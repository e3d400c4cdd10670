#pragma once
// A model that reads two texts together with its own "tokenizer.json": the
// repeated-question check and the multilingual pair scorer. Shared read-only
// between threads; one pair at a time on its session.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "inference/json_tokenizer.hpp"
#include "inference/reranking.hpp"

namespace bv::inference {

class PairModel {
 public:
  // The session recipe first, then the tokenizer file.
  static RerankResult<PairModel> load(const std::filesystem::path& model_path,
                                      const std::filesystem::path& tokenizer_path);

  PairModel(PairModel&&) noexcept;
  PairModel& operator=(PairModel&&) noexcept;
  ~PairModel();

  // The score in [0, 1] of the ordered pair, first text as the first sequence.
  RerankResult<double> score(std::string_view first, std::string_view second) const;
  // The mean of both orders of the two normalised texts.
  RerankResult<double> score_pair(std::string_view a, std::string_view b) const;

  const JsonTokenizer& tokenizer() const;

 private:
  struct Impl;
  explicit PairModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Trimmed of Unicode white space, lower-cased, then the first character
// upper-cased by the full mapping ("ß" becomes "SS").
std::string normalize_pair_text(std::string_view text);

}  // namespace bv::inference
