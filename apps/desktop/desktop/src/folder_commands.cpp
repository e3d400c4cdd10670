// The kept-folder, passage search and session file commands. Every call
// that reads or writes the local index, or waits on its lock (which an index
// pass holds across its writes), runs in the local index's lane, so a drive
// that stops answering holds that lane alone. The folder chooser, the
// reading of a session file and the embedding of session files wait on the
// blocking pool: a long wait on one of the few async workers would stall
// every other async command.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.hpp"
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "internal.hpp"
#include "live/best_passage.hpp"
#include "private-stores/removal.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/folder_status.hpp"
#include "retrieval/passages.hpp"
#include "retrieval/session_files.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::RunMode;
using dispatch::State;

namespace {

dispatch::ErrorValue session_file_code(std::string code) { return {records::Json{{"code", std::move(code)}}}; }

// The reading answers only with a code record, also when the reading itself
// panics.
std::expected<records::SessionFileText, dispatch::ErrorValue> session_file_read(const std::string& file_name,
                                                                               const std::string& bytes_base64) {
  auto outcome = catch_panic("session_file_read", [&] { return retrieval::read_session_file(file_name, bytes_base64); });
  if (!outcome) return std::unexpected(session_file_code(std::string(records::kSessionFileUnreadable)));
  if (!*outcome) return std::unexpected(session_file_code(std::move(outcome->error())));
  return std::move(**outcome);
}

void add_folder_grant_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"state"};
  const State<FolderPicks> picks{"picks"};
  const Arg<std::string> root_path{"rootPath"};
  const Arg<std::string> source_id{"sourceId"};
  table.push_back(command(
      "folder_pick", RunMode::Blocking,
      [](AppHandle app, FolderPicks& chosen) -> Result<std::optional<std::string>> {
        auto chooser = app.state().try_state<retrieval::FolderChooser>();
        if (!chooser)
          return fail(dispatch::missing_state_text("chooser", "folder_pick",
                                                   webview_shell::type_name<retrieval::FolderChooser>()));
        return retrieval::folder_pick(*chooser, chosen);
      },
      Handle{}, picks));
  table.push_back(command(
      "folder_grant_dry_run", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state, FolderPicks& chosen, const std::string& root) {
        return retrieval::dry_run_folder_grant(app, state, chosen, root);
      },
      Handle{}, retrieval, picks, root_path));
  table.push_back(command(
      "folder_grant_create", RunMode::LocalIndex,
      [](AppHandle app, SharedState<RetrievalState>::Value state, FolderPicks& chosen, const std::string& root,
         const std::string& display) -> Result<records::FolderGrantStatus> {
        auto created = retrieval::create_folder_grant(app, std::move(state.object), chosen, root, display);
        if (!created) return fail(created.error());
        return std::move(created->status);
      },
      Handle{}, SharedState<RetrievalState>{"state"}, picks, root_path, Arg<std::string>{"displayPath"}));
  table.push_back(command(
      "folder_later_hold", RunMode::LocalIndex,
      [](FolderPicks& chosen, const std::string& root, const std::string& display) {
        return retrieval::keep_folder_for_later(chosen, root, display);
      },
      picks, root_path, Arg<std::string>{"displayPath"}));
  table.push_back(command(
      "folder_later_list", RunMode::LocalIndex,
      [](FolderPicks& chosen) { return retrieval::folders_for_later(chosen); }, picks));
  table.push_back(command(
      "folder_later_cancel", RunMode::LocalIndex,
      [](FolderPicks& chosen, const std::string& root) { return retrieval::cancel_folder_for_later(chosen, root); },
      picks, root_path));
  table.push_back(command(
      "folder_grant_list", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state) { return retrieval::list_folder_grants(app, state); }, Handle{},
      retrieval));
  table.push_back(command(
      "folder_grant_revoke", RunMode::LocalIndex,
      [](RetrievalState& state, SharedState<PrivateSessionsDb>::Value sessions, const std::string& id) {
        return retrieval::revoke_folder_grant(state, private_stores::practice_attempts_remover(sessions.object), id);
      },
      retrieval, SharedState<PrivateSessionsDb>{"db"}, source_id));
  table.push_back(command(
      "folder_grant_set_cloud_read", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, const std::optional<std::string>& consent) {
        return retrieval::set_folder_cloud_read(state, id, consent);
      },
      retrieval, source_id, Opt<std::string>{"consentId"}));
  table.push_back(command(
      "retrieval_set_account", RunMode::LocalIndex,
      [](RetrievalState& state, const std::optional<std::string>& user) {
        return retrieval::set_retrieval_account(state, user);
      },
      retrieval, Opt<std::string>{"userId"}));
}

void add_folder_view_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"state"};
  const Arg<std::string> source_id{"sourceId"};
  const Opt<std::string> after{"after"};
  const Arg<std::uint32_t> limit{"limit"};
  table.push_back(command(
      "folder_file_issues", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, const std::string& group,
         const std::optional<std::string>& from, std::uint32_t rows) {
        return retrieval::list_file_issues(state, id, group, from, rows);
      },
      retrieval, source_id, Arg<std::string>{"group"}, after, limit));
  table.push_back(command(
      "folder_masked_files", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, const std::optional<std::string>& from, std::uint32_t rows) {
        return retrieval::list_masked_files(state, id, from, rows);
      },
      retrieval, source_id, after, limit));
  table.push_back(command(
      "folder_hard_files", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, const std::optional<std::string>& from, std::uint32_t rows) {
        return retrieval::list_hard_files(state, id, from, rows);
      },
      retrieval, source_id, after, limit));
  table.push_back(command(
      "kept_file_read", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state, const std::string& id, const std::string& path) {
        return retrieval::read_kept_file(state, id, path, retrieval::folder_services(app)->run_env);
      },
      Handle{}, retrieval, source_id, Arg<std::string>{"relativePath"}));
}

void add_passage_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"state"};
  const Arg<std::string> query{"query"};
  table.push_back(command(
      "local_retrieval_search", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state, const std::string& text, std::uint32_t top_k) {
        return retrieval::search_local_retrieval(app, state, text, top_k);
      },
      Handle{}, retrieval, query, Arg<std::uint32_t>{"topK"}));
  table.push_back(command(
      "local_best_passage", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state, const std::string& text, const std::optional<std::string>& recent) {
        return live::best_local_passage(state, app, text,
                                        recent ? std::optional<std::string_view>(*recent) : std::nullopt);
      },
      Handle{}, retrieval, query, Opt<std::string>{"recentQuestion"}));
}

void add_session_file_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"state"};
  table.push_back(command("session_file_read", RunMode::Blocking, session_file_read, Arg<std::string>{"fileName"},
                          Arg<std::string>{"bytesBase64"}));
  table.push_back(command(
      "session_files_index", RunMode::Blocking,
      [](AppHandle app, RetrievalState& state, const std::vector<records::SessionFileArg>& files) {
        return retrieval::index_session_files(app, state, files);
      },
      Handle{}, retrieval, Arg<std::vector<records::SessionFileArg>>{"files"}));
  table.push_back(command(
      "session_files_forget", RunMode::EventLoop,
      [](RetrievalState& state) { return retrieval::session_files_forget(state); }, retrieval));
}

}  // namespace

void add_folder_commands(std::vector<dispatch::Command>& table) {
  add_folder_grant_commands(table);
  add_folder_view_commands(table);
  add_passage_commands(table);
  add_session_file_commands(table);
}

}  // namespace bv::desktop::detail
