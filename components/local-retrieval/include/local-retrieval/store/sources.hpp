#pragma once
// Sources (kept folders and synced bases), the signed-in account, per-folder
// consent to cloud reading, and what of them cannot be reached now.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// sync_mode: "local_only" for a kept folder, "full" for a synced base. A later
// call for the same id changes only the display path.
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

// What searches leave out now: the passages of kept folders whose root is
// out of reach and those below their drives out of reach; and which of them
// are out because their drive did not answer in time.
struct Unreachable {
  std::set<std::string, std::less<>> sources;
  std::map<std::string, std::vector<std::string>, std::less<>> dirs;
  std::set<std::string, std::less<>> not_answering;  // among sources
  std::map<std::string, std::vector<std::string>, std::less<>> not_answering_dirs;  // among dirs
  bool empty() const { return sources.empty() && dirs.empty(); }
  bool hides(std::string_view source_id, std::string_view relative_path) const;
};
// Read from the reach state (folder-index/reach.hpp) for each live kept
// folder, by its root and the drives the index recorded below it: the one
// place every reader of a folder's reach reads it from.
DbResult<Unreachable> unreachable_now(RetrievalStore& store);
// Nothing unreachable: what a search that names nothing away leaves out.
const Unreachable& nothing_away();

// The drives below a kept folder's root out of reach in the reach state
// (relative, each list ascending): those recorded at its last index whose
// looks found them away or gone, and those that do not answer, the paths
// where a walk or a read hangs among them.
struct DrivesOut {
  std::vector<std::string> away;
  std::vector<std::string> not_answering;
};
DrivesOut drives_out_of_reach(const std::filesystem::path& root, std::span<const std::string> recorded_mounts);

}  // namespace bv::local_retrieval
