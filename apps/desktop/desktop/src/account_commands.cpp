// The private session, device key, sign-in, keychain and local data
// commands. The secret-store calls run on the blocking pool: an unlock
// prompt waits for the user, which must hold neither the windows nor an
// async worker. The private sessions and the records run in the data
// folder's lane, and the removals and the wipe, which compact the local
// index too, in the local index's.
#include "account/commands.hpp"
#include "desktop/app.hpp"
#include "internal.hpp"
#include "keychain/session_store.hpp"
#include "private-stores/device_key.hpp"
#include "private-stores/removal.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "private-stores/sign_in.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::RunMode;
using dispatch::State;
using keychain::SessionStore;
using private_stores::SessionCheckpoints;

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

void add_private_session_commands(std::vector<dispatch::Command>& table) {
  const State<PrivateSessionsDb> db{"db"};
  const State<SessionCheckpoints> checkpoints{"checkpoints"};
  // The private sessions database and the records are in the data folder,
  // whose disk may not answer: every call of these runs in its lane.
  // With the checkpoint its record so far was kept as, the finished session
  // replaces that record and is kept under its id.
  table.push_back(command(
      "private_session_save", RunMode::DataFolder,
      [](SessionCheckpoints& c, records::NewPrivateSession session, std::optional<std::string> checkpoint) {
        return c.finish(session, checkpoint);
      },
      checkpoints, Arg<records::NewPrivateSession>{"session"}, Opt<std::string>{"checkpoint"}));
  table.push_back(command(
      "private_session_list", RunMode::DataFolder,
      [](PrivateSessionsDb& d, std::optional<std::string> before, std::optional<std::uint32_t> limit) {
        return private_stores::list_private_sessions(d, before, limit);
      },
      db, Opt<std::string>{"before"}, Opt<std::uint32_t>{"limit"}));
  table.push_back(command(
      "private_session_get", RunMode::DataFolder,
      [](PrivateSessionsDb& d, std::string id) { return private_stores::get_private_session(d, id); }, db,
      Arg<std::string>{"id"}));
  // A session deleted before its record so far was replaced takes that along.
  table.push_back(command(
      "private_session_delete", RunMode::DataFolder,
      [](PrivateSessionsDb& d, SessionCheckpoints& c, std::string id) -> Result<bool> {
        if (auto gone = c.forget(id); !gone) return fail(gone.error());
        return private_stores::delete_private_session(d, id);
      },
      db, checkpoints, Arg<std::string>{"id"}));
  table.push_back(command(
      "private_session_delete_all", RunMode::DataFolder,
      [](PrivateSessionsDb& d) { return private_stores::delete_all_private_sessions(d); }, db));
  table.push_back(command(
      "private_session_apply_retention", RunMode::DataFolder,
      [](PrivateSessionsDb& d, std::int64_t days) { return private_stores::apply_private_session_retention(d, days); },
      db, Arg<std::int64_t>{"retentionDays"}));

  // A running session's record, kept as it grows: a private session's
  // summary and items so far, or an ordinary session's id on the account.
  // The secret store may prompt, which holds a thread of the data folder's
  // lane, not the other calls.
  table.push_back(command(
      "live_session_checkpoint", RunMode::DataFolder,
      [](SessionCheckpoints& c, std::string workspace, std::optional<std::string> checkpoint,
         std::optional<records::NewPrivateSession> session, std::optional<std::string> live_session_id,
         std::optional<std::string> outcome, std::optional<std::string> end_reason) {
        return c.keep(workspace, checkpoint,
                      {std::move(session), std::move(live_session_id), std::move(outcome), std::move(end_reason)});
      },
      checkpoints, Arg<std::string>{"workspace"}, Opt<std::string>{"checkpoint"},
      Opt<records::NewPrivateSession>{"session"}, Opt<std::string>{"liveSessionId"}, Opt<std::string>{"outcome"},
      Opt<std::string>{"endReason"}));
  // The end began: said beside the records' fallback copies in the cache
  // folder, off the data folder's lane, so that a drive that does not answer
  // holds it back neither there nor here.
  table.push_back(command(
      "live_session_end_mark", RunMode::Blocking,
      [](SessionCheckpoints& c, std::string workspace, std::string checkpoint, std::string end_reason) {
        return c.mark_end(workspace, checkpoint, end_reason);
      },
      checkpoints, Arg<std::string>{"workspace"}, Arg<std::string>{"checkpoint"}, Arg<std::string>{"endReason"}));
  table.push_back(command(
      "live_session_checkpoint_drop", RunMode::DataFolder,
      [](SessionCheckpoints& c, std::string workspace, std::string checkpoint) { return c.drop(workspace, checkpoint); },
      checkpoints, Arg<std::string>{"workspace"}, Arg<std::string>{"checkpoint"}));
  table.push_back(command(
      "live_session_recover", RunMode::DataFolder,
      [](SessionCheckpoints& c, std::string workspace) { return c.recover(workspace); }, checkpoints,
      Arg<std::string>{"workspace"}));
  // What of the workspace can't be opened with its key (the reason new items
  // are refused), and its removal the user asks for: how many of each kind.
  const auto counted = [](const Result<private_stores::SealedElsewhereCount>& count) -> Result<records::Json> {
    if (!count) return fail(count.error());
    return records::Json{{"notes", count->notes},
                         {"conversations", count->conversations},
                         {"screenshots", count->screenshots},
                         {"records", count->records}};
  };
  table.push_back(command(
      "sealed_elsewhere", RunMode::DataFolder,
      [counted](SessionCheckpoints& c, std::string ws) { return counted(c.sealed_elsewhere(ws)); }, checkpoints,
      Arg<std::string>{"workspaceId"}));
  table.push_back(command(
      "sealed_elsewhere_remove", RunMode::DataFolder,
      [counted](SessionCheckpoints& c, std::string ws) { return counted(c.remove_sealed_elsewhere(ws)); },
      checkpoints, Arg<std::string>{"workspaceId"}));
}

void add_device_and_sign_in_commands(std::vector<dispatch::Command>& table) {
  table.push_back(command("device_hostname", RunMode::EventLoop, [] { return private_stores::local_hostname(); }));
  const State<FolderSecrets> folder{"folder"};
  table.push_back(command(
      "device_ensure_key_pair", RunMode::Blocking,
      [](FolderSecrets& f) { return private_stores::ensure_device_key_pair(f.store); }, folder));
  table.push_back(command(
      "device_reset_key", RunMode::Blocking, [](FolderSecrets& f) { return private_stores::reset_device_key(f.store); },
      folder));
  table.push_back(command(
      "device_sign", RunMode::Blocking,
      [](FolderSecrets& f, std::string message) { return private_stores::sign_with_device_key(message, f.store); },
      folder, Arg<std::string>{"message"}));

  const State<SessionStore> sessions{"sessions"};
  const Opt<std::string> account{"account"};
  table.push_back(command(
      "session_token_store", RunMode::Blocking,
      [](SessionStore& s, std::string token, std::optional<std::string> which) {
        return private_stores::store_session_token(s, token, view_of(which));
      },
      sessions, Arg<std::string>{"token"}, account));
  // With "vouched" (the page's own records, as an earlier version kept them),
  // a load of the records first takes that version's sign-in where they match.
  table.push_back(command(
      "session_token_load", RunMode::Blocking,
      [](SessionStore& s, FolderSecrets& f, std::optional<std::string> which,
         std::optional<std::string> vouched) -> Result<std::optional<std::string>> {
        if (vouched && view_of(which) == private_stores::kSignInRecordsAccount)
          if (auto taken = private_stores::take_earlier_sign_in(s, f, *vouched); !taken) return fail(taken.error());
        return private_stores::load_session_token(s, view_of(which));
      },
      sessions, folder, account, Opt<std::string>{"vouched"}));
  table.push_back(command(
      "session_token_clear", RunMode::Blocking,
      [](SessionStore& s, std::optional<std::string> which) {
        return private_stores::clear_session_token(s, view_of(which));
      },
      sessions, account));

  // The page's "Try again" after the keyring was refused: its next need asks
  // the keyring again, with one unlock prompt.
  table.push_back(command(
      "keychain_try_again", RunMode::Blocking, [](FolderSecrets& f) { f.keyring->try_again(); }, folder));

  // Fixed answers: this desktop's secret store needs no preparation or
  // warning. The heads-up's question also tells the start's page when the
  // data folder was taken for a copy, so its sign-in page can say why.
  table.push_back(command(
      "keychain_prepare", RunMode::Async, [](OriginalsState&) { return records::KeychainPrepareResult{}; },
      State<OriginalsState>{"state"}));
  table.push_back(command(
      "keychain_heads_up_needed", RunMode::Async,
      [](KeychainHeadsUpState&, FolderSecrets& f, bool) {
        records::KeychainHeadsUp answer;
        answer.folder_copied = f.copied_now;
        return answer;
      },
      State<KeychainHeadsUpState>{"heads_up"}, folder, Arg<bool>{"itemsHint"}));
  table.push_back(command(
      "keychain_heads_up_done", RunMode::EventLoop, [](KeychainHeadsUpState&) {},
      State<KeychainHeadsUpState>{"heads_up"}));
}

void add_local_data_commands(std::vector<dispatch::Command>& table) {
  const State<PrivateSessionsDb> db{"db"};
  const State<RetrievalState> retrieval{"retrieval"};
  const State<OriginalsState> originals{"originals"};
  // The records of unfinished sessions are sealed under the store keys both
  // removals forget, so they go too.
  const State<SessionCheckpoints> checkpoints{"checkpoints"};
  // A folder kept for later goes with this computer's kept folders.
  const State<FolderPicks> picks{"picks"};
  table.push_back(command(
      "desktop_wipe_local_data", RunMode::LocalIndex,
      [](PrivateSessionsDb& d, RetrievalState& r, OriginalsState& o, SessionStore& s, SessionCheckpoints& c,
         FolderPicks& p) -> Result<void> {
        if (auto wiped = private_stores::wipe_local_data(s, d, r, o); !wiped) return wiped;
        if (auto forgotten = retrieval::forget_folders_for_later(p); !forgotten) return forgotten;
        return c.remove_all();
      },
      db, retrieval, originals, State<SessionStore>{"sessions"}, checkpoints, picks));
  table.push_back(command(
      "desktop_remove_account_data", RunMode::LocalIndex,
      [](AppHandle app, PrivateSessionsDb& d, RetrievalState& r, OriginalsState& o, SessionCheckpoints& c,
         FolderPicks& p, bool also_this_computer) -> Result<void> {
        if (auto removed = private_stores::remove_account_data(app, d, r, o, also_this_computer); !removed)
          return removed;
        if (also_this_computer)
          if (auto forgotten = retrieval::forget_folders_for_later(p); !forgotten) return forgotten;
        return c.remove_all();
      },
      Handle{}, db, retrieval, originals, checkpoints, picks, Arg<bool>{"alsoThisComputer"}));
  table.push_back(command(
      "desktop_account_data_bytes", RunMode::DataFolder,
      [](AppHandle app, OriginalsState& o) { return private_stores::account_data_bytes(app, o); }, Handle{},
      originals));
}

}  // namespace

void add_account_commands(std::vector<dispatch::Command>& table) {
  add_private_session_commands(table);
  add_device_and_sign_in_commands(table);
  add_local_data_commands(table);
  // Where the pages find the account service.
  account::add_commands(table);
}

}  // namespace bv::desktop::detail
