#include "local-retrieval/store/sources.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "folder-index/reach.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {

DbResult<std::vector<SourceSummary>> read_summaries(sqlite3* db, std::string_view query) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, query));
  return sql::collect(st, [](sql::Stmt& row) {
    return SourceSummary{row.text(0),     row.text(1),     row.integer(2),
                         row.integer(3), row.opt_text(4), row.opt_text(5)};
  });
}

// A single-row boolean; no row gives false, NULL gives false.
DbResult<bool> query_flag(sqlite3* db, std::string_view query, std::string_view id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, query));
  st.bind(1, id);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return false;
  auto v = st.opt_integer(0);
  LR_TRY(st.check());
  return v.value_or(0) != 0;
}

// Written by store_set_recorded_root; anything else reads as no mounts.
std::vector<std::string> recorded_mounts_of(const std::optional<std::string>& mounts) {
  std::vector<std::string> out;
  if (!mounts) return out;
  const auto list = nlohmann::json::parse(*mounts, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& m : list) {
    if (m.is_string()) out.push_back(m.get<std::string>());
  }
  return out;
}

DbResult<bool> run_changed(sqlite3* db, sql::Stmt& st) {
  LR_TRY(st.run());
  return sql::changes(db) > 0;
}

}  // namespace

DbResult<void> store_upsert_source(RetrievalStore& store, std::string_view id, std::string_view display_path,
                                   std::string_view sync_mode) {
  LR_TRY(sql::run(store,
                  "INSERT INTO sources (id, display_path, sync_mode) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
                  "display_path = excluded.display_path",
                  id, display_path, sync_mode));
  return {};
}

DbResult<void> store_unrevoke_source(RetrievalStore& store, std::string_view id) {
  return sql::run(store, "UPDATE sources SET revoked_at = NULL WHERE id = ?1 AND revoked_at IS NOT NULL", id);
}

DbResult<void> store_set_root_path(RetrievalStore& store, std::string_view id, std::string_view root_path) {
  return sql::run(store,
                  "UPDATE sources SET root_path = ?2 WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL", id,
                  root_path);
}

DbResult<void> store_set_pipeline_version(RetrievalStore& store, std::string_view id, std::string_view version) {
  return sql::run(store,
                  "UPDATE sources SET pipeline_version = ?2 WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL",
                  id, version);
}

DbResult<bool> store_is_revoked(RetrievalStore& store, std::string_view id) {
  return query_flag(store.db(), "SELECT revoked_at IS NOT NULL FROM sources WHERE id = ?1", id);
}

DbResult<std::optional<std::string>> store_folder_root(RetrievalStore& store, std::string_view id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT root_path FROM sources WHERE id = ?1 AND sync_mode <> 'full' AND "
                                            "revoked_at IS NULL AND root_path IS NOT NULL"));
  st.bind(1, id);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  auto root = st.text(0);
  LR_TRY(st.check());
  return std::optional<std::string>(std::move(root));
}

DbResult<std::vector<RescanSource>> store_rescan_sources(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT id, root_path, pipeline_version FROM sources WHERE sync_mode <> "
                                            "'full' AND revoked_at IS NULL AND root_path IS NOT NULL ORDER BY id"));
  return sql::collect(st, [](sql::Stmt& row) { return RescanSource{row.text(0), row.text(1), row.opt_text(2)}; });
}

DbResult<void> store_set_recorded_root(RetrievalStore& store, std::string_view id, const RecordedRoot& root) {
  std::optional<std::string> mounts;
  if (!root.mounts.empty()) mounts = nlohmann::json(root.mounts).dump();
  return sql::run(store, "UPDATE sources SET root_device = ?2, root_mount_point = ?3, root_mounts = ?4 WHERE id = ?1",
                  id, static_cast<std::int64_t>(root.device), root.mount_point ? 1 : 0, mounts);
}

DbResult<std::optional<RecordedRoot>> store_recorded_root(RetrievalStore& store, std::string_view id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT root_device, root_mount_point, root_mounts FROM sources WHERE id "
                                            "= ?1 AND root_device IS NOT NULL"));
  st.bind(1, id);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<RecordedRoot>{};
  RecordedRoot root{static_cast<std::uint64_t>(st.integer(0)), st.integer(1) != 0, {}};
  const auto mounts = st.opt_text(2);
  LR_TRY(st.check());
  root.mounts = recorded_mounts_of(mounts);
  return std::optional<RecordedRoot>(std::move(root));
}

DbResult<std::map<std::string, std::int64_t>> store_live_source_versions(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st,
                sql::Stmt::prepare(store, "SELECT id, current_version FROM sources WHERE revoked_at IS NULL"));
  LR_TRY_ASSIGN(auto rows, sql::collect(st, [](sql::Stmt& row) { return std::pair(row.text(0), row.integer(1)); }));
  return std::map<std::string, std::int64_t>(rows.begin(), rows.end());
}

DbResult<std::vector<SourceSummary>> store_list_folders(RetrievalStore& store) {
  return read_summaries(store.db(),
                        "SELECT id, display_path, file_count, chunk_count, CASE WHEN cloud_read_user_id = (SELECT "
                        "user_id FROM temp.current_account) THEN cloud_read_consent_id END, last_scan_at FROM sources "
                        "WHERE revoked_at IS NULL AND sync_mode <> 'full' ORDER BY display_path");
}

DbResult<std::vector<SourceSummary>> store_list_sources(RetrievalStore& store) {
  return read_summaries(store.db(),
                        "SELECT id, display_path, file_count, chunk_count, CASE WHEN sync_mode <> 'full' AND "
                        "cloud_read_user_id = (SELECT user_id FROM temp.current_account) THEN cloud_read_consent_id END, "
                        "last_scan_at FROM sources WHERE revoked_at IS NULL ORDER BY display_path");
}

DbResult<bool> store_revoke_folder(RetrievalStore& store, std::string_view id) {
  sqlite3* db = store.db();
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT sync_mode FROM sources WHERE id = ?1"));
    st.bind(1, id);
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) return false;
    auto mode = st.opt_text(0);
    LR_TRY(st.check());
    if (mode && *mode == "full") return false;
  }
  LR_TRY(store_enable_secure_delete(store));
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  for (std::string_view statement : {
           "DELETE FROM chunk_quant WHERE source_id = ?1",
           "DELETE FROM chunk_vectors WHERE source_id = ?1",
           "DELETE FROM chunks WHERE source_id = ?1",
           "DELETE FROM file_hashes WHERE source_id = ?1",
           "DELETE FROM file_issues WHERE source_id = ?1",
           "DELETE FROM masked_files WHERE source_id = ?1",
           "DELETE FROM ocr_files WHERE source_id = ?1",
       }) {
    LR_TRY(sql::run(db, statement, id));
  }
  LR_TRY(sql::exec(db, "DELETE FROM embedding_cache"));
  LR_TRY(sql::run(db,
                  "UPDATE sources SET revoked_at = datetime('now'), current_version = current_version + 1, "
                  "cloud_read_consent_id = NULL, cloud_read_user_id = NULL, cloud_reading = 0, root_path = NULL, "
                  "pipeline_version = NULL WHERE id = ?1",
                  id));
  LR_TRY(tx.commit());
  LR_TRY(sql::exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize')"));
  LR_TRY(sql::exec(db, "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('optimize')"));
  return true;
}

DbResult<void> store_set_account(RetrievalStore& store, const std::optional<std::string>& user_id) {
  sqlite3* db = store.db();
  LR_TRY(sql::exec(db, "DELETE FROM temp.current_account"));
  if (!user_id) return {};
  LR_TRY(sql::run(db, "INSERT INTO temp.current_account (user_id) VALUES (?1)", *user_id));
  return sql::run(db,
                  "UPDATE sources SET cloud_read_user_id = ?1 WHERE cloud_read_consent_id IS NOT NULL AND "
                  "cloud_read_user_id IS NULL",
                  *user_id);
}

DbResult<bool> store_set_cloud_read_consent(RetrievalStore& store, std::string_view id,
                                            const std::optional<std::string>& consent_id) {
  LR_TRY_ASSIGN(auto st,
                sql::Stmt::prepare(store,
                                   "UPDATE sources SET cloud_read_consent_id = ?2, cloud_read_user_id = CASE WHEN ?2 IS "
                                   "NULL THEN NULL ELSE (SELECT user_id FROM temp.current_account) END, cloud_reading = "
                                   "CASE WHEN ?2 IS NULL THEN 0 ELSE cloud_reading END WHERE id = ?1 AND sync_mode <> "
                                   "'full' AND revoked_at IS NULL AND (?2 IS NULL OR EXISTS (SELECT 1 FROM "
                                   "temp.current_account))"));
  st.bind(1, id).bind(2, consent_id);
  return run_changed(store.db(), st);
}

DbResult<bool> store_set_cloud_reading(RetrievalStore& store, std::string_view id, bool on) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "UPDATE sources SET cloud_reading = ?2 WHERE id = ?1 AND sync_mode <> 'full' "
                                            "AND revoked_at IS NULL AND (?2 = 0 OR (cloud_read_consent_id IS NOT NULL "
                                            "AND cloud_read_user_id = (SELECT user_id FROM temp.current_account)))"));
  st.bind(1, id).bind(2, on ? 1 : 0);
  return run_changed(store.db(), st);
}

DbResult<bool> store_cloud_reading_enabled(RetrievalStore& store, std::string_view id) {
  return query_flag(store.db(),
                    "SELECT cloud_reading <> 0 AND cloud_read_consent_id IS NOT NULL AND cloud_read_user_id = (SELECT "
                    "user_id FROM temp.current_account) FROM sources WHERE id = ?1 AND sync_mode <> 'full' AND "
                    "revoked_at IS NULL",
                    id);
}

DbResult<std::map<std::string, std::string>> store_cloud_read_grants(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT id, cloud_read_consent_id FROM sources WHERE cloud_read_consent_id IS "
                                            "NOT NULL AND sync_mode <> 'full' AND revoked_at IS NULL AND "
                                            "cloud_read_user_id = (SELECT user_id FROM temp.current_account)"));
  LR_TRY_ASSIGN(auto rows, sql::collect(st, [](sql::Stmt& row) { return std::pair(row.text(0), row.text(1)); }));
  return std::map<std::string, std::string>(rows.begin(), rows.end());
}

bool Unreachable::hides(std::string_view source_id, std::string_view relative_path) const {
  if (sources.contains(source_id)) return true;
  const auto it = dirs.find(source_id);
  if (it == dirs.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& dir) { return relative_path_below(dir, relative_path); });
}

const Unreachable& nothing_away() {
  static const Unreachable none;
  return none;
}

DrivesOut drives_out_of_reach(const std::filesystem::path& root, std::span<const std::string> recorded_mounts) {
  DrivesOut out;
  for (const std::string& dir : recorded_mounts) {
    const folder_index::PathReach drive = folder_index::reach_of(root / dir);
    if (drive.in_reach()) continue;
    (drive.not_answering() ? out.not_answering : out.away).push_back(dir);
  }
  for (std::string& dir : folder_index::reach_hung_below(root)) {
    if (dir.empty() || std::find(out.not_answering.begin(), out.not_answering.end(), dir) != out.not_answering.end())
      continue;
    std::erase(out.away, dir);
    out.not_answering.push_back(std::move(dir));
  }
  std::sort(out.away.begin(), out.away.end());
  std::sort(out.not_answering.begin(), out.not_answering.end());
  return out;
}

DbResult<Unreachable> unreachable_now(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT id, root_path, root_mounts FROM sources WHERE sync_mode <> 'full' "
                                            "AND revoked_at IS NULL AND root_path IS NOT NULL"));
  LR_TRY_ASSIGN(auto rows, sql::collect(st, [](sql::Stmt& row) {
                  return std::tuple(row.text(0), row.text(1), row.opt_text(2));
                }));
  Unreachable out;
  for (auto& [id, root_path, mounts_json] : rows) {
    const std::filesystem::path root(root_path);
    const folder_index::PathReach reach = folder_index::reach_of(root);
    if (!reach.in_reach()) {
      if (reach.not_answering()) out.not_answering.insert(id);
      out.sources.insert(std::move(id));
      continue;
    }
    DrivesOut drives = drives_out_of_reach(root, recorded_mounts_of(mounts_json));
    if (!drives.not_answering.empty()) out.not_answering_dirs[id] = drives.not_answering;
    std::vector<std::string> dirs = std::move(drives.away);
    dirs.insert(dirs.end(), drives.not_answering.begin(), drives.not_answering.end());
    std::sort(dirs.begin(), dirs.end());
    if (!dirs.empty()) out.dirs[std::move(id)] = std::move(dirs);
  }
  return out;
}

}  // namespace bv::local_retrieval
