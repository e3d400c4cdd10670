#pragma once
// Shared by the scoring and retrieval sources: reranking with a reranker the
// caller already got, and one diagnostics line of free text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/retrieval.hpp"

namespace bv::retrieval::detail {

// Scores through the rerank cache with the given reranker (or its load error).
Result<std::vector<double>> rerank_with(RetrievalState& state, Result<CrossEncoderHandle> reranker,
                                        std::string_view query, std::span<const std::string> passages, bool each);

// Writes the line and a newline to standard error when diagnostics are on.
void diagnostics_line(const std::string& line);

}  // namespace bv::retrieval::detail
