#pragma once
// Session files: the documents the user brings to one live conversation.
// Each is read from its base64 bytes into text by the extraction entry (the
// file name only labels it and picks its kind), then the texts of the whole
// list are cut into sections, embedded and held in memory for the session.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/args.hpp"
#include "records/results.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

// 5 MiB as padded base64.
inline constexpr std::size_t kSessionFileBase64Max = 6'990'512;
inline constexpr std::string_view kSessionFilesNoSession = "session_files.no_session";

// The text, or one of the seven "session_files." codes.
using SessionFileOutcome = std::expected<records::SessionFileText, std::string>;

// Refuses an over-long text undecoded, decodes strict standard base64 and
// extracts the file's text.
SessionFileOutcome read_session_file(std::string_view file_name, std::string_view bytes_base64);

// Runs the read on the blocking pool and hands the outcome to `done` on the
// async workers; a read that panics gives "session_files.unreadable".
void read_session_file_on_pool(webview_shell::TaskRuntime& runtime, std::string file_name, std::string bytes_base64,
                               std::function<void(SessionFileOutcome)> done);
// The delivery of one blocking read, for any work.
void deliver_session_file_read(webview_shell::TaskRuntime& runtime, std::function<SessionFileOutcome()> work,
                               std::function<void(SessionFileOutcome)> done);

// Only during a live session: embeds every section of the list on the
// calling thread with no lock held and replaces the held documents. The
// number of sections.
Result<std::uint64_t> index_session_files(const AppHandle& app, RetrievalState& state,
                                          std::span<const records::SessionFileArg> files);
// The same with the given embedding of one section's text. The live session
// is checked again under the session files lock (the session files lock, then
// the session pin lock) when the result is swapped in, so a session that
// ended meanwhile keeps no documents.
using SectionEmbed = std::function<Result<inference::Embedding>(std::string_view)>;
Result<std::uint64_t> index_session_files(RetrievalState& state, std::span<const records::SessionFileArg> files,
                                          const SectionEmbed& embed);

// Drops the held documents.
Result<void> session_files_forget(RetrievalState& state);

}  // namespace bv::retrieval
