/*
 * Removes or measures the data kept on this computer by calling the stores in turn: the saved
 * sign-in, the private sessions, the local index, the originals and the bundles folder. Each
 * removal stops at its first failure and returns it, and what earlier steps deleted stays deleted.
 * The steps share no transaction, so after an error the data may be partly gone.
 */
#include "private-stores/removal.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "originals-cache/originals_cache.hpp"
#include "private-stores/sign_in.hpp"
#include "retrieval/app_environment.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;

namespace {

// The data folder, or none when it cannot be determined.
std::optional<fs::path> bundles_folder(const dispatch::AppHandle& app) {
  auto environment = retrieval::app_environment(app);
  if (!environment || !environment->data_dir) return std::nullopt;
  return *environment->data_dir / kIndexBundlesFolder;
}

// Takes away the practice attempts tied to each synced base along with the base, while the
// sessions stay in place.
Result<void> forget_synced_bases(PrivateSessionsDb& sessions, retrieval::RetrievalState& retrieval) {
  // The ids are read before their bases are forgotten.
  auto ids = retrieval.synced_bundle_ids();
  if (!ids) return fail(ids.error());
  if (auto forgotten = retrieval.forget_synced_bundles(); !forgotten) return fail(forgotten.error());
  auto guard = lock_private_sessions(sessions);
  if (!guard) return fail(guard.error());
  for (const auto& id : *ids)
    if (auto gone = delete_source_practice_attempts(**guard, id); !gone) return fail(gone.error());
  return {};
}

}  // namespace

Result<void> remove_account_data(const dispatch::AppHandle& app, PrivateSessionsDb& sessions,
                                 retrieval::RetrievalState& retrieval, OriginalsState& originals,
                                 bool also_this_computer) {
  if (auto wiped = wipe_kept_and_originals(originals); !wiped) return fail(wiped.error());
  if (also_this_computer) {
    if (auto wiped = wipe_private_sessions(sessions); !wiped) return fail(wiped.error());
    // The table named here is to outlive the index wipe; wipe_local_data passes an empty list
    // instead.
    const std::vector<std::string> keep{std::string(kEgressLedgerTable)};
    if (auto wiped = retrieval.wipe_local_index(keep); !wiped) return fail(wiped.error());
  } else if (auto forgotten = forget_synced_bases(sessions, retrieval); !forgotten) {
    return fail(forgotten.error());
  }
  auto bundles = bundles_folder(app);
  // Without a known data folder there is no path to delete, which counts as success.
  if (!bundles) return {};
  // A link there goes as a link; what it points at stays.
  std::error_code ec;
  fs::remove_all(*bundles, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(kBundlesRemoveFailure) + ec.message());
  return {};
}

// A data folder that can't be determined counts as 0 bytes, while a bundles folder that can't be
// measured is an error.
Result<std::uint64_t> account_data_bytes(const dispatch::AppHandle& app, const OriginalsState& originals) {
  std::uint64_t bundle_bytes = 0;
  if (auto bundles = bundles_folder(app)) {
    auto size = originals_cache::folder_size(*bundles);
    if (!size) return fail(std::string(kBundlesReadFailure) + size.error());
    bundle_bytes = *size;
  }
  auto kept = originals_folder_bytes(originals);
  if (!kept) return fail(kept.error());
  std::uint64_t total = 0;
  // A sum past the 64-bit range is given as the largest value instead of wrapping to a small one.
  if (__builtin_add_overflow(bundle_bytes, *kept, &total)) total = std::numeric_limits<std::uint64_t>::max();
  return total;
}

// The sign-in goes first, so a failure in a later step still leaves it removed.
Result<void> wipe_local_data(keychain::SessionStore& sign_in, PrivateSessionsDb& sessions,
                             retrieval::RetrievalState& retrieval, OriginalsState& originals) {
  if (auto gone = remove_saved_sign_in(sign_in); !gone) return fail(gone.error());
  if (auto wiped = wipe_private_sessions(sessions); !wiped) return fail(wiped.error());
  if (auto wiped = retrieval.wipe_local_index({}); !wiped) return fail(wiped.error());
  return wipe_kept_and_originals(originals);
}

// The returned function shares ownership of the database, so the connection stays open while the
// function exists. It takes the lock itself on each call.
retrieval::PracticeAttemptsRemover practice_attempts_remover(std::shared_ptr<PrivateSessionsDb> sessions) {
  return [sessions = std::move(sessions)](std::string_view source_id) -> Result<void> {
    auto guard = lock_private_sessions(*sessions);
    if (!guard) return fail(guard.error());
    if (auto gone = delete_source_practice_attempts(**guard, source_id); !gone) return fail(gone.error());
    return {};
  };
}

}  // namespace bv::private_stores
