// The kept conversation, note and originals commands, and the two copy
// commands. The store operations run in the data folder's lane: they wait
// for their lock and the folder's disk, may wait for the user to unlock the
// secret store and seal whole documents, so neither the event loop nor an
// async worker is held. The copy commands wait on a dialog or another
// program, on the blocking pool.
#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"
#include "private-stores/copies.hpp"
#include "webview-shell/save_dialog.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::Raw;
using dispatch::RawRequest;
using dispatch::RunMode;
using dispatch::State;
using private_stores::kExpectedFileBytes;

namespace {

constexpr RunMode kStoreMode = RunMode::DataFolder;

void add_kept_and_note_commands(std::vector<dispatch::Command>& table) {
  const State<OriginalsState> originals{"state"};
  const Arg<std::string> workspace{"workspaceId"};
  const Arg<std::string> id{"id"};
  table.push_back(command(
      "kept_put", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string item, std::uint32_t turns, std::string text) {
        return s.kept.put_item(ws, item, turns, text);
      },
      originals, workspace, id, Arg<std::uint32_t>{"turns"}, Arg<std::string>{"conversation"}));
  table.push_back(command(
      "kept_list", kStoreMode, [](OriginalsState& s, std::string ws) { return s.kept.list_items(ws); }, originals,
      workspace));
  table.push_back(command(
      "kept_get", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string item) {
        return private_stores::run_kept_get(s.kept, ws, item);
      },
      originals, workspace, id));
  table.push_back(command(
      "kept_remove", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string item) { return s.kept.remove_item(ws, item); }, originals,
      workspace, id));
  table.push_back(command(
      "kept_remove_all", kStoreMode, [](OriginalsState& s, std::string ws) { return s.kept.remove_all(ws); },
      originals, workspace));
  table.push_back(command(
      "note_put", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string note_id, std::string note) {
        return s.kept.put_note(ws, note_id, note);
      },
      originals, workspace, id, Arg<std::string>{"note"}));
  // A page at a time: the page asks for the one after its last note.
  table.push_back(command(
      "note_list", kStoreMode,
      [](OriginalsState& s, std::string ws, std::optional<std::string> after) { return s.kept.list_notes(ws, after); },
      originals, workspace, Opt<std::string>{"after"}));
  table.push_back(command(
      "note_pin", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string note_id, bool pinned) {
        return s.kept.pin_note(ws, note_id, pinned);
      },
      originals, workspace, id, Arg<bool>{"pinned"}));
  table.push_back(command(
      "note_remove", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string note_id) { return s.kept.remove_note(ws, note_id); },
      originals, workspace, id));
  // The notes whose store key is missing, and their removal the user asks for.
  table.push_back(command(
      "note_unreadable", kStoreMode, [](OriginalsState& s, std::string ws) { return s.kept.unreadable_notes(ws); },
      originals, workspace));
  table.push_back(command(
      "note_remove_unreadable", kStoreMode,
      [](OriginalsState& s, std::string ws) { return s.kept.remove_unreadable_notes(ws); }, originals, workspace));
}

void add_originals_commands(std::vector<dispatch::Command>& table) {
  const State<OriginalsState> originals{"state"};
  const Arg<std::string> workspace{"workspaceId"};
  const Arg<std::string> base{"knowledgeBaseId"};
  table.push_back(command(
      "originals_put", kStoreMode,
      [](AppHandle, OriginalsState& s, RawRequest request) { return s.put(request); }, Handle{}, originals,
      Raw{kExpectedFileBytes}));
  table.push_back(command(
      "originals_get", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string document) -> Result<webview_shell::Bytes> {
        auto bytes = s.get(ws, document);
        if (!bytes) return fail(bytes.error());
        return webview_shell::Bytes(bytes->begin(), bytes->end());
      },
      originals, workspace, Arg<std::string>{"documentId"}));
  table.push_back(command(
      "originals_cached", kStoreMode,
      [](OriginalsState& s, std::string ws, std::vector<std::string> documents) { return s.cached(ws, documents); },
      originals, workspace, Arg<std::vector<std::string>>{"documentIds"}));
  table.push_back(command(
      "originals_cached_bytes", kStoreMode, [](OriginalsState& s, std::string ws) { return s.cached_bytes(ws); },
      originals, workspace));
  table.push_back(command(
      "originals_pin", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string kb, bool pinned) { return s.pin(ws, kb, pinned); }, originals,
      workspace, base, Arg<bool>{"pinned"}));
  table.push_back(command(
      "originals_pinned", kStoreMode, [](OriginalsState& s, std::string ws) { return s.pinned(ws); }, originals,
      workspace));
  table.push_back(command(
      "originals_forget_base", kStoreMode,
      [](OriginalsState& s, std::string ws, std::string kb) { return s.forget_base(ws, kb); }, originals, workspace,
      base));
}

// The desktop's save dialog, which both saves ask the user through.
Result<std::shared_ptr<webview_shell::SaveFileDialog>> save_dialog_of(AppHandle app, const char* command) {
  auto dialog = app.state().try_state<webview_shell::SaveFileDialog>();
  if (!dialog)
    return fail(dispatch::missing_state_text("dialog", command, webview_shell::type_name<webview_shell::SaveFileDialog>()));
  return dialog;
}

void add_copy_commands(std::vector<dispatch::Command>& table) {
  table.push_back(command(
      "originals_save_copy", RunMode::Blocking,
      [](AppHandle app, RawRequest request) -> Result<std::optional<std::string>> {
        auto dialog = save_dialog_of(app, "originals_save_copy");
        if (!dialog) return fail(dialog.error());
        return private_stores::save_copy(std::move(request), **dialog);
      },
      Handle{}, Raw{kExpectedFileBytes}));
  table.push_back(command(
      "export_save", RunMode::Blocking,
      [](AppHandle app, RawRequest request) -> Result<std::optional<std::string>> {
        auto dialog = save_dialog_of(app, "export_save");
        if (!dialog) return fail(dialog.error());
        return private_stores::save_export(std::move(request), **dialog);
      },
      Handle{}, Raw{kExpectedFileBytes}));
  // Whether "originals_open_in_app" takes the file: the viewer offers it
  // only then, so the kinds are this one list's.
  table.push_back(command(
      "originals_opens_in_app", RunMode::Async,
      [](std::string file_name) { return private_stores::opens_in_another_app(private_stores::clean_file_name(file_name)); },
      Arg<std::string>{"fileName"}));
  table.push_back(command(
      "originals_open_in_app", RunMode::Blocking,
      [](AppHandle, RawRequest request) -> Result<void> {
        // The copies are the data folder's: a program on another folder
        // shares the cache folder.
        const auto data = app_data_dir_path();
        if (!data) return fail("the data folder could not be found: neither XDG_DATA_HOME nor HOME is set");
        return private_stores::open_copy_in_app(
            std::move(request),
            []() -> Result<std::filesystem::path> {
              auto cache = app_cache_dir_path();
              if (!cache) return fail("the cache folder could not be found: neither XDG_CACHE_HOME nor HOME is set");
              return *cache;
            },
            private_stores::open_copies_key(*data));
      },
      Handle{}, Raw{kExpectedFileBytes}));
}

}  // namespace

void add_kept_commands(std::vector<dispatch::Command>& table) {
  add_kept_and_note_commands(table);
  add_originals_commands(table);
  add_copy_commands(table);
}

}  // namespace bv::desktop::detail
