#pragma once
// Answering a question from the session documents: the overlap of the
// question's terms with each section's content words, those candidates
// re-ordered by the cosine of the question's embedding, arms that favour the
// profile sections for questions about the user and the sections a question
// names by topic ("your education"), all fused by reciprocal rank into
// search hits; and the fusion of those hits with the kept folders' hits.
// Pure over their inputs: searches may run at once on several threads.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/session_docs/sections.hpp"

namespace bv::local_retrieval {

// The source id and origin of every session-document hit.
inline constexpr std::string_view SESSION_SOURCE_ID = "session-files";
inline constexpr std::string_view SESSION_HIT_ORIGIN = "session_file";

// The section's heading part is a profile heading ("summary", "about me", ...).
bool is_profile_section(const SessionSection& section);

// Up to `limit` hits, best first, with ids "session:{document}:{ordinal}".
// Never fails; a query vector of another length than the sections'
// embeddings only leaves the dense arm without an order of its own.
std::vector<SearchHit> session_docs_search(const SessionDocs& docs, std::string_view question,
                                           std::span<const float> query_vector, std::size_t limit);

// Without session hits the folder hits as they are (not cut to n); without
// folder hits the first n session hits; otherwise both lists fused by their
// hit keys, the first n, each hit keeping its fields with the fused score.
std::vector<SearchHit> session_docs_merge_hits(std::vector<SearchHit> folder_hits, std::vector<SearchHit> session_hits,
                                               std::size_t n);

}  // namespace bv::local_retrieval
