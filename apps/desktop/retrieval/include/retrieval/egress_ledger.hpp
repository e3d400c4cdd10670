#pragma once
// The front end's side of the egress ledger (a summary over a time window,
// the newest rows, the transfers the web view made itself), the signed-in
// account and a kept folder's consent to cloud reading. Each takes the
// "local index lock" around one store call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/results.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

inline constexpr std::string_view kNotAUserIdText = "not a user id";
inline constexpr std::string_view kNotAConsentIdText = "not a consent id";
inline constexpr std::string_view kNotAPageEgressRowText = "not a row the page recorded, or one already marked";
inline constexpr std::size_t kFrontEndEgressRowsKept = 256;
inline constexpr std::string_view kCloudReadRefusedText = "Only a folder kept on this computer can allow cloud AI.";

// Whole seconds of a millisecond instant, rounded towards minus and plus
// infinity; exact over the whole signed 64-bit range.
std::int64_t floor_seconds(std::int64_t ms);
std::int64_t ceil_seconds(std::int64_t ms);

// Per category and direction, the rows of the seconds that the window
// touches (both ends included), up to the row through_id where given;
// empty when since_ms lies after until_ms.
Result<std::vector<records::EgressSummaryRow>> summarize_egress(RetrievalState& state, std::int64_t since_ms,
                                                                std::int64_t until_ms,
                                                                std::optional<std::int64_t> through_id = std::nullopt);
// The newest rows first, at most limit of them and never more than the
// store's read bound: those with an id below `before` (none: from the
// newest), after the `offset` first of them. A page read below the last id
// of the page before it never repeats a row, however many were recorded
// since.
Result<std::vector<records::EgressLedgerRow>> list_egress_entries(RetrievalState& state, std::uint32_t limit,
                                                                  std::uint32_t offset = 0,
                                                                  std::optional<std::int64_t> before = std::nullopt);
// One row as the page reported it, its byte count stored as given; the row's
// id. An outbound row joins the page's markable rows (the last
// kFrontEndEgressRowsKept of them).
Result<std::int64_t> record_front_end_egress(RetrievalState& state, std::string_view destination,
                                             std::string_view direction, std::int64_t byte_count,
                                             std::string_view purpose, std::string_view category);
// Marks the page's outbound row `id` (the id its record answered) as never
// sent, no connection made: the page's fetch failed before any answer came.
// Only a row the page recorded in this run and has not marked yet, else
// kNotAPageEgressRowText and nothing changes: the page cannot hide a transfer
// of the program's own from the record.
Result<void> mark_front_end_egress_not_sent(RetrievalState& state, std::int64_t id);

// The signed-in account (none: nobody); an id stamps its user on every
// consent that has none yet.
Result<void> set_retrieval_account(RetrievalState& state, const std::optional<std::string>& user_id);
// Gives (for the signed-in account) or withdraws a kept folder's consent to
// cloud reading; withdrawing also turns its cloud reading off.
Result<void> set_folder_cloud_read(RetrievalState& state, std::string_view source_id,
                                   const std::optional<std::string>& consent_id);

}  // namespace bv::retrieval
