#pragma once
// Files of a kept folder that could not be used, and files whose secrets were
// masked before indexing, for the folder view.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// Every paged list gives at most this many rows.
inline constexpr std::uint32_t STORE_PAGE_MAX = 50;

DbResult<void> store_set_file_issue(RetrievalStore& store, std::string_view source_id, const FileIssue& issue);
DbResult<void> store_clear_file_issue(RetrievalStore& store, std::string_view source_id, std::string_view path);
DbResult<std::vector<FileIssue>> store_file_issue_rows(RetrievalStore& store, std::string_view source_id);
// Deletes the issues of files not in current_paths (all of them when it is
// empty); gives the number deleted.
DbResult<std::uint64_t> store_prune_file_issues(RetrievalStore& store, std::string_view source_id,
                                                const std::set<std::string>& current_paths);
// (group, count) for the groups "failed", the six skip categories and "other".
DbResult<std::vector<std::pair<std::string, std::int64_t>>> store_file_issue_counts(RetrievalStore& store,
                                                                                   std::string_view source_id);
DbResult<std::vector<std::string>> store_file_issues_in_group(RetrievalStore& store, std::string_view source_id,
                                                              std::string_view group,
                                                              const std::optional<std::string>& after,
                                                              std::uint32_t limit);

// With no kinds the file's row is removed.
DbResult<void> store_set_masked_file(RetrievalStore& store, std::string_view source_id, std::string_view path,
                                     const std::vector<std::string>& kinds);
DbResult<std::int64_t> store_masked_file_count(RetrievalStore& store, std::string_view source_id);
DbResult<std::vector<MaskedFile>> store_masked_files_page(RetrievalStore& store, std::string_view source_id,
                                                          const std::optional<std::string>& after, std::uint32_t limit);

}  // namespace bv::local_retrieval
