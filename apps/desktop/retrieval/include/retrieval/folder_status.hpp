#pragma once
// The folder view: every kept folder with what became of its files, the
// pages of its longer lists (file issues, masked files, files with hard
// pages), and the bytes of one kept file for viewing. Everything here only
// reads.
//
// Locks: the folder list reads the "watcher registry lock" first and lets it
// go before it takes the "local index lock", which it then holds to the end
// so the list shows one state of the index.
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/results.hpp"
#include "records/writer.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval.hpp"
#include "webview-shell/invoke.hpp"

namespace bv::retrieval {

// The largest page of the three paging commands.
inline constexpr std::uint32_t PAGE_ROWS_MAX = 50;

// One folder of the list. The status's own skipped groups are left empty:
// the groups of the list are those of the stored file issues, whose reasons
// ("corrupt", "no_text", "other", ...) are not walk skip kinds, and are
// written in their place.
struct FolderStatus {
  records::FolderGrantStatus status;
  std::vector<IssueGroup> skipped_groups;
  // Where a drive mounted below the folder is away now (relative, ascending):
  // its passages are left out of searches until it is back.
  std::vector<std::string> unmounted_dirs;
  // Whether the folder is out of reach (status.unreachable) because its
  // drive did not answer in time, rather than because it is not there.
  bool not_answering = false;
  // Where a drive mounted below the folder is there but does not answer
  // (relative, ascending); its passages are left out too. Not among
  // unmounted_dirs.
  std::vector<std::string> not_answering_dirs;
};
// The keys of FolderGrantStatus, skipped_files from skipped_groups, then
// unmounted_dirs, not_answering and not_answering_dirs.
void write_json(records::JsonWriter& w, const FolderStatus& r);

// Source id to the pending rescan work of its registered worker; folders
// with nothing pending are left out.
std::map<std::string, records::WaitingFiles, std::less<>> collect_waiting_statuses(const WatcherRegistry& registry);

// "2025-03-01 09:15:00" reads "2025-03-01T09:15:00Z".
std::string iso_utc_time(std::string_view store_time);

// The folders kept when the program started that the launch catch-up has
// not looked at yet: what changed in them while the program was closed is
// not in the index, and what the index holds of them may be gone.
Result<std::set<std::string, std::less<>>> folders_not_looked_at_since_start(RetrievalState& state);

// Every live kept folder ordered by display path; the first error fails the
// whole list.
Result<std::vector<FolderStatus>> list_folder_grants(RetrievalState& state, const WorkHolds& holds);
Result<std::vector<FolderStatus>> list_folder_grants(const AppHandle& app, RetrievalState& state);

// Pages in ascending relative path, strictly after the cursor; limit 1 to 50.
// The group and the cursor are bound as they are: an unknown group matches
// nothing.
Result<std::vector<std::string>> list_file_issues(RetrievalState& state, std::string_view source_id,
                                                  std::string_view group, const std::optional<std::string>& after,
                                                  std::uint32_t limit);
Result<std::vector<records::MaskedFile>> list_masked_files(RetrievalState& state, std::string_view source_id,
                                                           const std::optional<std::string>& after,
                                                           std::uint32_t limit);
Result<std::vector<records::HardFile>> list_hard_files(RetrievalState& state, std::string_view source_id,
                                                       const std::optional<std::string>& after, std::uint32_t limit);

inline constexpr std::string_view kKeptFileReadText = "the file couldn't be read";
inline constexpr std::string_view kKeptFileDriveAwayText =
    "it is on a drive that isn't connected. Connect the drive and try again.";
inline constexpr std::string_view kKeptFolderMissingText =
    "its folder isn't where it was: it was moved or deleted, or it is on a drive that isn't connected. Put it back, "
    "or connect the drive, and try again.";
inline constexpr std::string_view kKeptFileNotAnsweringText =
    "its drive isn't answering. Try again in a moment, or check the drive or its network connection.";

// The bytes of an indexed file of a kept folder, read beneath the folder's
// root without following links and never past 50 MiB. The root and the
// drive the file is on are looked at first, with the runs' bound, and one
// out of reach is said in the folder card's words: a folder whose own drive
// is away or whose root is missing says so, never that the file was moved
// or the folder is no longer kept. The read gives up once the drive has
// given nothing for that bound, and a drive where a read hangs answers at
// once that it is not answering; the folder's other drives read on.
Result<webview_shell::Bytes> read_kept_file(RetrievalState& state, std::string_view source_id,
                                            std::string_view relative_path,
                                            const local_retrieval::IndexRunEnv& env = {});

}  // namespace bv::retrieval
