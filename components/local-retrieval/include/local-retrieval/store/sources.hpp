#pragma once
// Sources (kept folders and synced bases), the signed-in account, per-folder
// consent to cloud reading and the set of sources that cannot be reached.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// sync_mode: "local_only" for a kept folder, "full" for a synced base. A later
// call for the same id changes only the display path; the id's unreachable
// marks (its own and its directories') are cleared.
DbResult<void> store_upsert_source(RetrievalStore& store, std::string_view id, std::string_view display_path,
                                   std::string_view sync_mode);
DbResult<void> store_unrevoke_source(RetrievalStore& store, std::string_view id);
DbResult<void> store_set_root_path(RetrievalStore& store, std::string_view id, std::string_view root_path);
DbResult<void> store_set_pipeline_version(RetrievalStore& store, std::string_view id, std::string_view version);
DbResult<bool> store_is_revoked(RetrievalStore& store, std::string_view id);
DbResult<std::optional<std::string>> store_folder_root(RetrievalStore& store, std::string_view id);
DbResult<std::vector<RescanSource>> store_rescan_sources(RetrievalStore& store);
// The root a kept folder had at its last index; none before the first.
DbResult<void> store_set_recorded_root(RetrievalStore& store, std::string_view id, const RecordedRoot& root);
DbResult<std::optional<RecordedRoot>> store_recorded_root(RetrievalStore& store, std::string_view id);
DbResult<std::map<std::string, std::int64_t>> store_live_source_versions(RetrievalStore& store);
DbResult<std::vector<SourceSummary>> store_list_folders(RetrievalStore& store);
DbResult<std::vector<SourceSummary>> store_list_sources(RetrievalStore& store);

// Deletes everything derived from a kept folder and keeps its row as a
// tombstone with a raised version. False for a synced base or an unknown id.
DbResult<bool> store_revoke_folder(RetrievalStore& store, std::string_view id);

DbResult<void> store_set_account(RetrievalStore& store, const std::optional<std::string>& user_id);
DbResult<bool> store_set_cloud_read_consent(RetrievalStore& store, std::string_view id,
                                            const std::optional<std::string>& consent_id);
DbResult<bool> store_set_cloud_reading(RetrievalStore& store, std::string_view id, bool on);
DbResult<bool> store_cloud_reading_enabled(RetrievalStore& store, std::string_view id);
DbResult<std::map<std::string, std::string>> store_cloud_read_grants(RetrievalStore& store);

// A source that cannot be reached, marked with why: its root is not there
// (not_answering false) or did not answer in time.
DbResult<void> store_mark_unreachable(RetrievalStore& store, std::string_view id, bool unreachable,
                                      bool not_answering = false);
DbResult<std::set<std::string>> store_unreachable_sources(RetrievalStore& store);

// The directories below a kept folder (relative) where a drive was mounted
// and is away now (not_answering: whose drive did not answer in time); the
// call replaces the folder's earlier ones.
DbResult<void> store_mark_unreachable_dirs(RetrievalStore& store, std::string_view id,
                                           const std::vector<std::string>& dirs,
                                           const std::vector<std::string>& not_answering = {});
// Source id to its away directories (those not answering among them), each
// list ascending.
DbResult<std::map<std::string, std::vector<std::string>, std::less<>>> store_unreachable_dirs(RetrievalStore& store);

// What searches leave out now: the passages of sources that cannot be
// reached and those below their away directories; and which of them are
// out because their drive did not answer in time.
struct Unreachable {
  std::set<std::string, std::less<>> sources;
  std::map<std::string, std::vector<std::string>, std::less<>> dirs;
  std::set<std::string, std::less<>> not_answering;  // among sources
  std::map<std::string, std::vector<std::string>, std::less<>> not_answering_dirs;  // among dirs
  bool empty() const { return sources.empty() && dirs.empty(); }
  bool hides(std::string_view source_id, std::string_view relative_path) const;
};
DbResult<Unreachable> store_unreachable(RetrievalStore& store);
// Nothing unreachable: what a search that names nothing away leaves out.
const Unreachable& nothing_away();

}  // namespace bv::local_retrieval
