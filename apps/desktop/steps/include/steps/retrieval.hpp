#pragma once
// The list steps of the passage search, the folder commands, the stores of
// kept items and originals, and the folder rescan: search hits become
// passages with their neighbours, grant and injection flag; store rows become
// result records. Steps that read the index use the connection the caller
// holds under its lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "inference/pair_model.hpp"
#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/search/shaping.hpp"
#include "local-retrieval/session_docs/sections.hpp"
#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"
#include "records/files.hpp"
#include "records/results.hpp"

namespace bv::steps {

// Only this many leading hits get their neighbours read from the index.
inline constexpr std::size_t kNeighbourHits = 3;

// Source id to cloud-read consent id, as store_cloud_read_grants reads it.
using GrantMap = std::map<std::string, std::string>;

// The chunks before and after one chunk of a source; an error is dropped.
using NeighbourReader = std::function<local_retrieval::DbResult<local_retrieval::NeighbourTexts>(
    std::string_view source_id, std::string_view chunk_id)>;

// An unsigned decimal integer with an optional leading "+"; none for an
// empty text, a lone sign, any other character or a value over 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// One passage per hit, in hit order. Kept-folder hits get their source's
// grant; session-file hits take the section named after the last ":" of
// their id from the loaded session documents (none when null); other hits at
// positions below kNeighbourHits ask `neighbours`; every hit gets the
// description of the first injection pattern its text matches.
std::vector<records::PassageHit> collect_passage_hits(std::vector<local_retrieval::SearchHit> hits,
                                                      const NeighbourReader& neighbours, const GrantMap& grants,
                                                      const local_retrieval::SessionDocs* session_docs);
// As above, reading neighbours from the store under the session pin.
std::vector<records::PassageHit> collect_passage_hits(std::vector<local_retrieval::SearchHit> hits,
                                                      local_retrieval::RetrievalStore& store, const GrantMap& grants,
                                                      const local_retrieval::SessionDocs* session_docs,
                                                      const local_retrieval::Pins& session_pin);

// The first n hits; fewer are all kept.
std::vector<local_retrieval::SearchHit> take_search_hits(std::vector<local_retrieval::SearchHit> hits, std::size_t n);

using PairScoreFn = std::function<inference::RerankResult<double>(std::string_view first, std::string_view second)>;
using TextPair = std::pair<std::string_view, std::string_view>;

// One score per pair, in order; the first failure's text ends the batch.
Result<std::vector<double>> next_pair_score(std::span<const TextPair> pairs, const PairScoreFn& score);
Result<std::vector<double>> next_pair_score(std::span<const TextPair> pairs, const inference::PairModel& model);

std::vector<records::EgressLedgerRow> collect_egress_ledger_rows(std::vector<local_retrieval::EgressRow> rows);
std::vector<records::MaskedFile> collect_masked_file_rows(std::vector<local_retrieval::MaskedFile> rows);
std::vector<records::HardFile> collect_hard_file_rows(std::vector<local_retrieval::HardFileRow> rows);

// The first source whose id equals the knowledge-base id.
std::optional<local_retrieval::SourceSummary> find_bundle_source(std::vector<local_retrieval::SourceSummary> sources,
                                                                 std::string_view knowledge_base_id);

inline constexpr std::size_t kSyntheticTextChars = 2100;

// The decimal form of the index repeated to exactly 2100 characters.
std::string repeat_to_2100_chars(std::uint64_t index);
// One such text per index of [a, b); none when b is not above a.
std::vector<std::string> synthetic_estimate_texts(std::uint64_t a, std::uint64_t b);

// Each changed path below the root as the folder walk stores it: its names
// below the root joined by "/", a "\" inside a name kept. A path outside the
// root, the root itself, a "." or ".." name, or a name that is not valid
// UTF-8 (the walk leaves such files out as unreadable) gives nothing.
std::vector<std::string> rescan_relative_paths(std::span<const std::filesystem::path> changed,
                                               const std::filesystem::path& root);

// The ids, in order, that name a cached original.
std::vector<std::string> filter_cached_document_ids(std::span<const std::string> ids,
                                                    const records::OriginalsIndex& index);

// The kept list in index order: id, kept time and turn count of each entry.
std::vector<records::KeptConversationSummary> collect_kept_summaries(const records::KeptIndex& index);

}  // namespace bv::steps
