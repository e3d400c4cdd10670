#pragma once
// Removal and measuring of what this computer keeps: the account's data (kept
// items, cached originals, synced bases and their practice attempts, or with
// this computer cleared also the private sessions and the local index), its
// size, and the wipe of all local data with the saved sign-in. Each step takes
// and releases the locks of its own store; no two are held at once, so a step
// that fails leaves the earlier ones done.
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "dispatch/dispatch.hpp"
#include "keychain/session_store.hpp"
#include "private-stores/originals_state.hpp"
#include "private-stores/private_sessions.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/source_bundles.hpp"

namespace bv::private_stores {

// The cached synced-base bundles in the data folder, measured and removed whole.
inline constexpr std::string_view kIndexBundlesFolder = retrieval::kCachedBundlesFolder;
// The record of transferred bytes, kept by the account removal.
inline constexpr std::string_view kEgressLedgerTable = "egress_ledger";
// Followed by the system's text.
inline constexpr std::string_view kBundlesRemoveFailure = "could not remove the cached bundles: ";
inline constexpr std::string_view kBundlesReadFailure = "could not read the cached bundles: ";

// Kept items and originals go; then either the synced bases with their
// practice attempts, or (also this computer) every private session and
// attempt and the local index but its egress ledger; then "index-bundles".
// Without a data folder the bundles step is skipped.
Result<void> remove_account_data(const dispatch::AppHandle& app, PrivateSessionsDb& sessions,
                                 retrieval::RetrievalState& retrieval, OriginalsState& originals,
                                 bool also_this_computer);

// The bytes of "index-bundles" (0 without a data folder or the folder) and
// of the originals folder, kept items included since they lie inside it.
Result<std::uint64_t> account_data_bytes(const dispatch::AppHandle& app, const OriginalsState& originals);

// The saved sign-in (none without a secret store), the private sessions, the
// whole local index and the kept items and originals, in this order; the
// first failure ends it with its text.
Result<void> wipe_local_data(keychain::SessionStore& sign_in, PrivateSessionsDb& sessions,
                             retrieval::RetrievalState& retrieval, OriginalsState& originals);

// Deletes one source's practice attempts under the private sessions lock:
// what the folder revoke and the bundle forget hand their source to.
retrieval::PracticeAttemptsRemover practice_attempts_remover(std::shared_ptr<PrivateSessionsDb> sessions);

}  // namespace bv::private_stores
