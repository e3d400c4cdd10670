#pragma once
// The cross-encoder that reads a query and a text together and scores how
// well the text answers it: the passage reranker, and the answer check, which
// is the same scorer opened from an optimised copy of its model and run one
// pair at a time. Shared read-only between threads; one run at a time on its
// session.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "inference/wordpiece.hpp"

namespace bv::inference {

// A query keeps at most this many word pieces; a pair holds at most this many ids.
inline constexpr std::size_t kMaxQueryPieces = 255;
inline constexpr std::size_t kMaxPairIds = 512;

// The error of the reranker, the answer check and the pair models.
struct RerankError {
  enum class Kind { Load, Inference };
  Kind kind = Kind::Load;
  std::string message;

  static RerankError load(std::string message) { return {Kind::Load, std::move(message)}; }
  static RerankError inference(std::string message) { return {Kind::Inference, std::move(message)}; }

  // "could not load local reranker model: {}" or "local reranker inference failed: {}".
  std::string text() const;
};

template <typename T>
using RerankResult = std::expected<T, RerankError>;

// [CLS] query [SEP] text [SEP] with type 0 up to the first [SEP] and 1 after.
struct EncodedPair {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> type_ids;
};

// The word pieces of one text, without [CLS] or [SEP].
Result<std::vector<std::uint32_t>> encode_text_ids(const WordPieceTokenizer& tokenizer, std::string_view text);

// The query is cut to its first 255 pieces and the text to what the query
// leaves of 512 ids.
EncodedPair build_pair_ids(std::uint32_t cls_id, std::uint32_t sep_id, std::span<const std::uint32_t> query_ids,
                           std::span<const std::uint32_t> text_ids);

// What one run costs beside its rows, in token positions, and the width at
// which a row's attention costs as much as its other layers (three times the
// hidden size of the shipped reranker, 384), as CrossEncoder::run weighs a
// split of its pairs.
inline constexpr double kRunOverheadPositions = 64.0;
inline constexpr double kAttentionWidth = 1152.0;

// The runs CrossEncoder::run scores pairs of these lengths (ids) in: each a
// list of pair indices, neighbours in length order (shortest first, equal
// lengths in their given order), every index once; the split is the one that
// costs least when each run is padded to its own longest pair.
std::vector<std::vector<std::size_t>> pair_run_groups(std::span<const std::size_t> lengths);

class CrossEncoder {
 public:
  // The session recipe, then the vocabulary and its "[CLS]", "[SEP]" and "[PAD]".
  static RerankResult<CrossEncoder> load(const std::filesystem::path& model_path,
                                         const std::filesystem::path& vocab_path);
  // As load, with the engine's basic graph optimisations and one pair per run.
  static RerankResult<CrossEncoder> load_from_files(const std::filesystem::path& model_path,
                                                    const std::filesystem::path& vocab_path);

  CrossEncoder(CrossEncoder&&) noexcept;
  CrossEncoder& operator=(CrossEncoder&&) noexcept;
  ~CrossEncoder();

  // One score in [0, 1] per text, in order: all pairs in one run, or one run
  // per pair when this model asks for that. No texts: no work at all.
  RerankResult<std::vector<double>> score_texts(std::string_view query, std::span<const std::string_view> texts) const;
  // The same scores, always one run per pair.
  RerankResult<std::vector<double>> score_batch(std::string_view query, std::span<const std::string_view> texts) const;
  // The pairs in the runs of pair_run_groups, each padded only to its own
  // longest pair, so that a short pair does not pay for a long one; the
  // scores in the order of the pairs.
  RerankResult<std::vector<double>> run(std::span<const EncodedPair> pairs) const;
  // All pairs in one run, padded to the longest.
  RerankResult<std::vector<double>> run_padded(std::span<const EncodedPair> pairs) const;

  bool one_pair_per_run() const;
  std::uint32_t cls_id() const;
  std::uint32_t sep_id() const;
  std::uint32_t pad_id() const;
  const WordPieceTokenizer& tokenizer() const;

 private:
  struct Impl;
  explicit CrossEncoder(std::unique_ptr<Impl> impl);
  static RerankResult<CrossEncoder> open(const std::filesystem::path& model_path,
                                         const std::filesystem::path& vocab_path, bool optimised);
  // The only call that touches the session: one run per group, the inputs of
  // every group made before the session is taken.
  RerankResult<std::vector<double>> run_groups(std::span<const EncodedPair> pairs,
                                               const std::vector<std::vector<std::size_t>>& groups) const;
  std::unique_ptr<Impl> impl_;
};

// The derived files of the answer check, all in one folder.
struct AnswerCheckFiles {
  std::filesystem::path copy;   // "answer-check-fp32.onnx", the optimised graph
  std::filesystem::path data;   // "answer-check-fp32.onnx.data", its large initializers
  std::filesystem::path stamp;  // "answer-check-fp32.stamp", the source it was made from
  std::filesystem::path temporary() const;  // "answer-check-fp32.tmp.onnx", while the engine writes
};

AnswerCheckFiles answer_check_file_names(const std::filesystem::path& derived_dir);
// Removes the stamp (and a stamp write cut short), the copy, the data file and
// the temporary file; never fails.
void remove_answer_check_copy(const AnswerCheckFiles& files);
// "v1 len={} modified={}" and a newline: the source's size and its
// modification time in whole nanoseconds since the Unix epoch.
std::string answer_check_stamp(std::uint64_t size, std::int64_t seconds, std::uint32_t nanoseconds);

struct AnswerCheckModel {
  // Opens the optimised copy while its stamp matches the source, rebuilding
  // it otherwise; anything wrong with the copy falls back to the source
  // model silently. Only a failure of the source itself is an error.
  static RerankResult<CrossEncoder> load(const std::filesystem::path& model_path,
                                         const std::filesystem::path& vocab_path,
                                         const std::filesystem::path& derived_dir);
};

}  // namespace bv::inference
