#include "local-retrieval/store/file_issues.hpp"

#include <algorithm>

#include "store/issue_groups.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {

constexpr std::string_view kGroup = BV_ISSUE_GROUP("");

constexpr std::string_view kKindSeparator = "; ";

std::int64_t page_limit(std::uint32_t limit) { return std::min(limit, STORE_PAGE_MAX); }

std::vector<std::string> split_kinds(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto at = text.find(kKindSeparator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + kKindSeparator.size());
  }
}

}  // namespace

DbResult<void> store_set_file_issue(RetrievalStore& store, std::string_view source_id, const FileIssue& issue) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "INSERT INTO file_issues (source_id, relative_path, kind, reason, category) "
                                            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(source_id, relative_path) DO "
                                            "UPDATE SET kind = excluded.kind, reason = excluded.reason, category = "
                                            "excluded.category"));
  st.bind(1, source_id).bind(2, issue.relative_path).bind(3, issue.kind).bind(4, issue.reason).bind(5, issue.category);
  return st.run();
}

DbResult<void> store_clear_file_issue(RetrievalStore& store, std::string_view source_id, std::string_view path) {
  return sql::run(store, "DELETE FROM file_issues WHERE source_id = ?1 AND relative_path = ?2", source_id, path);
}

DbResult<std::vector<FileIssue>> store_file_issue_rows(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT relative_path, kind, reason, category FROM file_issues WHERE "
                                            "source_id = ?1 ORDER BY relative_path"));
  st.bind(1, source_id);
  return sql::collect(st, [](sql::Stmt& row) { return FileIssue{row.text(0), row.text(1), row.text(2), row.opt_text(3)}; });
}

DbResult<std::uint64_t> store_prune_file_issues(RetrievalStore& store, std::string_view source_id,
                                                const std::set<std::string>& current_paths) {
  LR_TRY_ASSIGN(auto rows, store_file_issue_rows(store, source_id));
  LR_TRY_ASSIGN(auto del, sql::Stmt::prepare(store,
                                             "DELETE FROM file_issues WHERE source_id = ?1 AND relative_path = ?2"));
  std::uint64_t deleted = 0;
  for (const auto& r : rows) {
    if (current_paths.contains(r.relative_path)) continue;
    del.bind(1, source_id).bind(2, r.relative_path);
    LR_TRY(del.run());
    LR_TRY(del.reset());
    ++deleted;
  }
  return deleted;
}

DbResult<std::vector<std::pair<std::string, std::int64_t>>> store_file_issue_counts(RetrievalStore& store,
                                                                                   std::string_view source_id) {
  // Kept by the store's triggers on file_issues, one row per non-empty group.
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT grp, n FROM file_issue_counts WHERE source_id = ?1 AND n > 0 "
                                            "ORDER BY grp"));
  st.bind(1, source_id);
  return sql::collect(st, [](sql::Stmt& row) { return std::pair(row.text(0), row.integer(1)); });
}

DbResult<std::vector<std::string>> store_file_issues_in_group(RetrievalStore& store, std::string_view source_id,
                                                              std::string_view group,
                                                              const std::optional<std::string>& after,
                                                              std::uint32_t limit) {
  std::string query = "SELECT relative_path FROM file_issues WHERE source_id = ?1 AND ";
  query.append(kGroup).append(
      " = ?2 AND (?3 IS NULL OR relative_path > ?3) ORDER BY relative_path LIMIT ?4");
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, query));
  st.bind(1, source_id).bind(2, group).bind(3, after).bind(4, page_limit(limit));
  return sql::collect_texts(st);
}

DbResult<void> store_set_masked_file(RetrievalStore& store, std::string_view source_id, std::string_view path,
                                     const std::vector<std::string>& kinds) {
  if (kinds.empty()) {
    return sql::run(store, "DELETE FROM masked_files WHERE source_id = ?1 AND relative_path = ?2", source_id,
                    path);
  }
  std::string joined;
  for (const auto& k : kinds) {
    if (!joined.empty()) joined.append(kKindSeparator);
    joined.append(k);
  }
  return sql::run(store,
                  "INSERT INTO masked_files (source_id, relative_path, kinds) VALUES (?1, ?2, ?3) ON "
                  "CONFLICT(source_id, relative_path) DO UPDATE SET kinds = excluded.kinds",
                  source_id, path, joined);
}

DbResult<std::int64_t> store_masked_file_count(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT COUNT(*) FROM masked_files WHERE source_id = ?1"));
  st.bind(1, source_id);
  return sql::single_integer(st);
}

DbResult<std::vector<MaskedFile>> store_masked_files_page(RetrievalStore& store, std::string_view source_id,
                                                          const std::optional<std::string>& after, std::uint32_t limit) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT relative_path, kinds FROM masked_files WHERE source_id = ?1 AND (?2 "
                                            "IS NULL OR relative_path > ?2) ORDER BY relative_path LIMIT ?3"));
  st.bind(1, source_id).bind(2, after).bind(3, page_limit(limit));
  return sql::collect(st, [](sql::Stmt& row) { return MaskedFile{row.text(0), split_kinds(row.text(1))}; });
}

}  // namespace bv::local_retrieval
