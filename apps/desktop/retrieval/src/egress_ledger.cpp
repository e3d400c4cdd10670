// The egress ledger's reads and the front end's own transfers, the signed-in
// account and cloud-reading consent.
#include "retrieval/egress_ledger.hpp"

#include <algorithm>

#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/source_bundles.hpp"
#include "steps/retrieval.hpp"

namespace bv::retrieval {

namespace lr = local_retrieval;

// Written out instead of adding 999 first: that overflows near the 64-bit
// limit, and integer division truncates towards zero for negative instants.
std::int64_t floor_seconds(std::int64_t ms) {
  // For -1500 the division gives -1 with remainder -500, so the step down gives -2; 1500 gives 1
  // and stays there.
  std::int64_t s = ms / 1000;
  if (ms % 1000 < 0) --s;
  return s;
}

std::int64_t ceil_seconds(std::int64_t ms) {
  // For 1500 the division gives 1 with remainder 500, so the step up gives 2; for -1500 the
  // truncated -1 is already the ceiling.
  std::int64_t s = ms / 1000;
  if (ms % 1000 > 0) ++s;
  return s;
}

Result<std::vector<records::EgressSummaryRow>> summarize_egress(RetrievalState& state, std::int64_t since_ms,
                                                                std::int64_t until_ms,
                                                                std::optional<std::int64_t> through_id) {
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  // Rounded outward, a reversed window within one second or two would still
  // cover a second.
  if (since_ms > until_ms) return std::vector<records::EgressSummaryRow>{};
  // The store is asked in whole seconds, so the window grows at both ends to take in partly
  // covered seconds: 1500 to 2500 ms becomes 1 to 3 s.
  auto totals = lr::store_egress_summary(**index, floor_seconds(since_ms), ceil_seconds(until_ms), through_id);
  if (!totals) return fail(store_error_text(totals.error()));
  std::vector<records::EgressSummaryRow> out;
  out.reserve(totals->size());
  for (auto& t : *totals)
    out.push_back({std::move(t.category), std::move(t.direction), t.total_bytes, t.rows, t.not_sent});
  return out;
}

Result<std::vector<records::EgressLedgerRow>> list_egress_entries(RetrievalState& state, std::uint32_t limit,
                                                                  std::uint32_t offset,
                                                                  std::optional<std::int64_t> before) {
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  auto rows = lr::store_recent_egress(**index, limit, offset, before);
  if (!rows) return fail(store_error_text(rows.error()));
  return steps::collect_egress_ledger_rows(std::move(*rows));
}

Result<std::int64_t> record_front_end_egress(RetrievalState& state, std::string_view destination,
                                             std::string_view direction, std::int64_t byte_count,
                                             std::string_view purpose, std::string_view category) {
  auto id = state.record_egress_as_given(destination, direction, byte_count, purpose, category);
  // The ledger row is written before this point. A failed write is passed on as it is, and a row
  // of another direction is not remembered, so it cannot be marked as not sent later.
  if (!id || direction != "outbound") return id;
  auto rows = lock_part(state.front_end_egress_rows);
  if (!rows) return fail(rows.error());
  (*rows)->push_back(*id);
  // The oldest id leaves first, which bounds the queue; a row pushed out this way can no longer be
  // marked as not sent.
  if ((*rows)->size() > kFrontEndEgressRowsKept) (*rows)->pop_front();
  return id;
}

Result<void> mark_front_end_egress_not_sent(RetrievalState& state, std::int64_t id) {
  // Held across the mark, so two marks of one row cannot both pass.
  auto rows = lock_part(state.front_end_egress_rows);
  if (!rows) return fail(rows.error());
  const auto at = std::ranges::find(**rows, id);
  // An id that is not held is refused. That covers rows already marked, since a successful mark
  // erases the id below.
  if (at == (*rows)->end()) return fail(std::string(kNotAPageEgressRowText));
  // The id is erased only after the mark succeeded, so a failed mark can be tried again.
  if (auto marked = state.mark_egress_not_sent(id, egress::NotSent::NoConnection); !marked) return marked;
  (*rows)->erase(at);
  return {};
}

Result<void> set_retrieval_account(RetrievalState& state, const std::optional<std::string>& user_id) {
  // The form is checked before the index is locked. No id at all skips the check and is handed to
  // the store as none.
  if (user_id && !is_plain_id(*user_id)) return fail(std::string(kNotAUserIdText));
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  if (auto set = lr::store_set_account(**index, user_id); !set) return fail(store_error_text(set.error()));
  return {};
}

Result<void> set_folder_cloud_read(RetrievalState& state, std::string_view source_id,
                                   const std::optional<std::string>& consent_id) {
  if (consent_id && !is_plain_id(*consent_id)) return fail(std::string(kNotAConsentIdText));
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  auto changed = lr::store_set_cloud_read_consent(**index, source_id, consent_id);
  if (!changed) return fail(store_error_text(changed.error()));
  // The store answered without an error but changed nothing, which is told to the caller as a
  // refusal with its own text.
  if (!*changed) return fail(std::string(kCloudReadRefusedText));
  return {};
}

}  // namespace bv::retrieval
