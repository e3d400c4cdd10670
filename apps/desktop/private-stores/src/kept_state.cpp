#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/utf8.hpp"
#include "private-stores/originals_state.hpp"
#include "slot.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;
using kept_conversations::KeptKind;
using kept_conversations::KeptStore;

Result<void> check_ids(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids)
    if (!kept_conversations::is_valid_item_id(id)) return fail(std::string(kNotAnId));
  return {};
}

std::string key_error_text(const keychain::SecureStoreError& error) {
  if (error.kind == keychain::SecureStoreErrorKind::Denied) return "key_denied: " + error.message;
  return error.display();
}

std::uint64_t now_ms(const Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view bytes_text(const kept_conversations::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A place in the note list: the time and id of the note listed last.
struct NoteCursor {
  std::uint64_t kept_at_ms = 0;
  std::string id;
};

// "<keptAtMs>|<id>": unsigned decimal digits that fit, then an item id.
std::optional<NoteCursor> parse_note_cursor(std::string_view text) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  NoteCursor cursor;
  const char* end = text.data() + bar;
  auto [at, ec] = std::from_chars(text.data(), end, cursor.kept_at_ms);
  if (ec != std::errc() || at != end) return std::nullopt;
  cursor.id = std::string(text.substr(bar + 1));
  if (!kept_conversations::is_valid_item_id(cursor.id)) return std::nullopt;
  return cursor;
}

// The list's order: newest first, equal times by id.
bool listed_after(const kept_conversations::Meta& meta, const NoteCursor& cursor) {
  if (meta.kept_at_ms != cursor.kept_at_ms) return meta.kept_at_ms < cursor.kept_at_ms;
  return meta.id > cursor.id;
}

template <class T>
Result<T> kept_result(kept_conversations::KeptResult<T> r) {
  if (!r) return fail(r.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

KeptState::KeptState(std::shared_ptr<keychain::OriginalsKeyStore> keys, fs::path kept_root, fs::path records_root,
                     const Clock& clock)
    : keys_(std::move(keys)), root_(std::move(kept_root)), records_root_(std::move(records_root)), clock_(&clock) {}

template <class T, class Call>
Result<T> KeptState::run(std::string_view workspace, bool folder_check, T empty, Call&& call) {
  return detail::run_on_slot(
      slot_, kKeptLockPoisoned, *keys_, root_ / workspace, workspace, folder_check, std::move(empty),
      [this](const fs::path& dir, std::span<const std::uint8_t> key) -> std::expected<KeptStore, std::string> {
        // Opening makes the store's folder: the disk is asked now, as the
        // data folder may have gone since the watch looked or while the key
        // was awaited, and is never made again around one item.
        if (presence_ && !presence_->check()) return std::unexpected(folder_gone_error());
        auto opened = kept_conversations::open_kept_store(dir, key);
        if (!opened) return std::unexpected(opened.error().message());
        note_store_key(*opened);
        return std::move(*opened);
      },
      [&](KeptStore& store) { return call(store, now_ms(*clock_)); });
}

Result<bool> KeptState::keep(KeptKind kind, std::string_view workspace, std::string_view id, std::uint32_t turns,
                             std::string_view text) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  // The one call here that makes the store's folder where missing: never while
  // the data folder is gone (as its watch last found it). The others find no
  // folder then, and answer as for none.
  if (presence_ && !presence_->known_there()) return fail(folder_gone_error());
  return run(workspace, false, false, [&](KeptStore& store, std::uint64_t now) -> Result<bool> {
    // Sealed under a key that another one's return would overwrite, it would be lost with it.
    SealedElsewhere elsewhere = kept_sealed_elsewhere(store);
    if (elsewhere == SealedElsewhere::Nothing &&
        (records_sealed_elsewhere(records_root_, workspace, store.cipher()) ||
         (!records_fallback_.empty() && records_sealed_elsewhere(records_fallback_, workspace, store.cipher()))))
      elsewhere = SealedElsewhere::Records;
    if (elsewhere == SealedElsewhere::Nothing && store_key_replaced(store)) elsewhere = SealedElsewhere::Key;
    if (elsewhere != SealedElsewhere::Nothing) return fail(key_changed_text(elsewhere));
    auto kept = store.keep(kind, id, turns, now, text_bytes(text));
    if (!kept) return fail(kept.error().message());
    note_store_key(store);
    return true;  // the evicted ids are not reported
  });
}

Result<void> KeptState::remove(KeptKind kind, std::string_view workspace, std::string_view id) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  auto done = run(workspace, true, true, [&](KeptStore& store, std::uint64_t) -> Result<bool> {
    if (auto gone = store.remove(kind, id); !gone) return fail(gone.error().message());
    return true;
  });
  if (!done) return fail(done.error());
  return {};
}

Result<bool> KeptState::put_item(std::string_view workspace, std::string_view id, std::uint32_t turns,
                                 std::string_view conversation) {
  return keep(KeptKind::Conversation, workspace, id, turns, conversation);
}

Result<std::optional<kept_conversations::Bytes>> KeptState::get_item(std::string_view workspace,
                                                                    std::string_view id) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  return run(workspace, true, std::optional<kept_conversations::Bytes>(),
             [&](KeptStore& store, std::uint64_t now) { return kept_result(store.get(KeptKind::Conversation, id, now)); });
}

Result<std::vector<records::KeptConversationSummary>> KeptState::list_items(std::string_view workspace) {
  using List = std::vector<records::KeptConversationSummary>;
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, List(), [&](KeptStore& store, std::uint64_t now) -> Result<List> {
    auto listed = store.list(KeptKind::Conversation, now, kKeptListLimit);
    if (!listed) return fail(listed.error().message());
    List out;
    out.reserve(listed->size());
    for (auto& meta : *listed) out.push_back({std::move(meta.id), meta.kept_at_ms, meta.turns});
    return out;
  });
}

Result<void> KeptState::remove_item(std::string_view workspace, std::string_view id) {
  return remove(KeptKind::Conversation, workspace, id);
}

Result<std::uint64_t> KeptState::remove_all(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, std::uint64_t{0}, [&](KeptStore& store, std::uint64_t) -> Result<std::uint64_t> {
    auto cleared = store.clear();
    if (!cleared) return fail(cleared.error().message());
    return static_cast<std::uint64_t>(*cleared);
  });
}

Result<bool> KeptState::put_note(std::string_view workspace, std::string_view id, std::string_view note) {
  return keep(KeptKind::Note, workspace, id, 0, note);
}

Result<std::vector<records::NoteSummary>> KeptState::list_notes(std::string_view workspace,
                                                                 const std::optional<std::string>& after) {
  using List = std::vector<records::NoteSummary>;
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  std::optional<NoteCursor> cursor;
  if (after) {
    cursor = parse_note_cursor(*after);
    if (!cursor) return fail(std::string(kNoteCursorText));
  }
  return run(workspace, true, List(), [&](KeptStore& store, std::uint64_t now) -> Result<List> {
    // Every entry's place, so that the page starts where the last one ended;
    // only the page's notes are opened.
    auto listed = store.list(KeptKind::Note, now, std::numeric_limits<std::size_t>::max());
    if (!listed) return fail(listed.error().message());
    List out;
    out.reserve(std::min(listed->size(), kNoteListLimit));
    for (auto& meta : *listed) {
      if (out.size() == kNoteListLimit) break;
      if (cursor && !listed_after(meta, *cursor)) continue;
      auto note = store.get(KeptKind::Note, meta.id, now);
      if (!note) return fail(note.error().message());
      if (!*note) continue;
      std::string_view text = bytes_text(**note);
      if (!is_valid_utf8(text)) continue;
      out.push_back({std::move(meta.id), meta.kept_at_ms, meta.pinned, std::string(text)});
    }
    return out;
  });
}

Result<bool> KeptState::pin_note(std::string_view workspace, std::string_view id, bool pinned) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  return run(workspace, true, false, [&](KeptStore& store, std::uint64_t now) {
    return kept_result(store.set_pinned(KeptKind::Note, id, pinned, now));
  });
}

Result<void> KeptState::remove_note(std::string_view workspace, std::string_view id) {
  return remove(KeptKind::Note, workspace, id);
}

Result<std::uint64_t> KeptState::unreadable_notes(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, std::uint64_t{0}, [&](KeptStore& store, std::uint64_t) -> Result<std::uint64_t> {
    return static_cast<std::uint64_t>(store.unreadable_count(KeptKind::Note));
  });
}

Result<std::uint64_t> KeptState::remove_unreadable_notes(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, std::uint64_t{0}, [&](KeptStore& store, std::uint64_t) -> Result<std::uint64_t> {
    auto removed = store.remove_unreadable(KeptKind::Note);
    if (!removed) return fail(removed.error().message());
    return static_cast<std::uint64_t>(*removed);
  });
}

Result<SealedElsewhere> KeptState::sealed_elsewhere(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, SealedElsewhere::Nothing,
             [&](KeptStore& store, std::uint64_t) -> Result<SealedElsewhere> {
               const SealedElsewhere elsewhere = kept_sealed_elsewhere(store);
               if (elsewhere == SealedElsewhere::Nothing && store_key_replaced(store)) return SealedElsewhere::Key;
               return elsewhere;
             });
}

Result<SealedElsewhereCount> KeptState::count_sealed_elsewhere(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, SealedElsewhereCount{}, [&](KeptStore& store, std::uint64_t) -> Result<SealedElsewhereCount> {
    SealedElsewhereCount count;
    count.notes = store.unreadable_count(KeptKind::Note);
    count.conversations = store.unreadable_count(KeptKind::Conversation);
    count.screenshots = store.unreadable_count(KeptKind::Screenshot);
    return count;
  });
}

Result<SealedElsewhereCount> KeptState::remove_sealed_elsewhere(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, SealedElsewhereCount{}, [&](KeptStore& store, std::uint64_t) -> Result<SealedElsewhereCount> {
    SealedElsewhereCount removed;
    for (auto [kind, count] : {std::pair{KeptKind::Note, &removed.notes},
                               std::pair{KeptKind::Conversation, &removed.conversations},
                               std::pair{KeptKind::Screenshot, &removed.screenshots}}) {
      auto gone = store.remove_unreadable(kind);
      if (!gone) return fail(gone.error().message());
      *count = *gone;
    }
    // Nothing of the old key is left to lose: the slot's key is the workspace's now.
    if (auto taken = take_store_key(store); !taken) return fail(taken.error());
    return removed;
  });
}

Result<void> KeptState::note_record_sealed(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  if (presence_ && !presence_->known_there()) return fail(folder_gone_error());
  auto noted = run(workspace, false, false, [&](KeptStore& store, std::uint64_t) -> Result<bool> {
    note_store_key(store, true);
    return true;
  });
  if (!noted) return fail(noted.error());
  return {};
}

Result<std::string> run_kept_get(KeptState& kept, std::string_view workspace, std::string_view id) {
  auto got = kept.get_item(workspace, id);
  if (!got) return fail(got.error());
  if (!*got) return std::string();
  std::string_view text = bytes_text(**got);
  if (!is_valid_utf8(text)) return std::string();
  return std::string(text);
}

}  // namespace bv::private_stores
