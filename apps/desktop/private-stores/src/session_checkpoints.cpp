#include "private-stores/session_checkpoints.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "kept-conversations/sealed_file.hpp"
#include "private-stores/copies.hpp"
#include "private-stores/originals_state.hpp"
#include "private-stores/sealing.hpp"
#include "records/decode.hpp"
#include "records/json.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;
namespace kc = kept_conversations;
using records::Json;

namespace {

constexpr std::string_view kMagic = "BSC1";
constexpr std::string_view kExtension = "bsc";
// Every record depends on these bytes: they never change.
constexpr std::string_view kLabel = "brisvander-live-record-v1:";

std::string file_name(std::string_view id) { return std::string(id) + "." + std::string(kExtension); }

// Binds the sealed bytes to their workspace and record: a file moved under
// another name or folder does not open.
std::string associated_data(std::string_view workspace, std::string_view id) {
  return std::string(kLabel) + std::string(workspace) + ":" + std::string(id);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An id the account service gave: 1 to 256 visible ASCII characters.
bool is_account_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 256 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

constexpr std::string_view kRunning = "running";
constexpr std::string_view kSaveFailed = "saveFailed";
constexpr std::string_view kEndOwed = "endOwed";

bool is_outcome(std::string_view v) { return v == kRunning || v == kSaveFailed || v == kEndOwed; }

// A reason an end gave: a short word of lower-case letters and underscores.
bool is_end_reason(std::string_view v) {
  return !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// What a record may say of its end, one rule for a keep and a recovery alike.
bool valid_outcome(bool private_session, std::string_view outcome, const std::optional<std::string>& reason) {
  if (!is_outcome(outcome) || (outcome == kSaveFailed && !private_session) || (outcome == kEndOwed && private_session))
    return false;
  return !reason || (outcome == kEndOwed && is_end_reason(*reason));
}

bool says(std::string_view text, std::string_view words) {
  return std::search(text.begin(), text.end(), words.begin(), words.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// A write under `dir` failed: its text, led by why where the disk says so
// (SQLite's words for a read-only folder vary, so the folder is asked too).
std::string disk_failure(const fs::path& dir, std::string error) {
  std::string_view why;
  if (says(error, "no space left") || says(error, "disk is full") || says(error, "quota exceeded")) {
    why = kDiskFull;
  } else if (says(error, "read-only file system") || says(error, "readonly")) {
    why = kReadOnly;
  } else {
    std::error_code ec;
    fs::path at = dir;
    while (!at.empty() && !fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
    struct statvfs disk {};
    if (::statvfs(at.c_str(), &disk) == 0) {
      if (disk.f_flag & ST_RDONLY) {
        why = kReadOnly;
      } else if (disk.f_bavail == 0) {
        why = kDiskFull;
      }
    }
  }
  if (why.empty()) return error;
  return std::string(why) + ": " + error;
}

Json session_json(const records::NewPrivateSession& s) {
  Json items = Json::array();
  for (const auto& item : s.items) {
    items.push_back(Json{{"kind", item.kind}, {"question", item.question}});
    items.back()["answer"] = item.answer ? Json(*item.answer) : Json(nullptr);
  }
  Json out = Json::object();
  out["startedAtMs"] = s.started_at_ms ? Json(*s.started_at_ms) : Json(nullptr);
  out["endedAtMs"] = s.ended_at_ms;
  out["durationSeconds"] = s.duration_seconds ? Json(*s.duration_seconds) : Json(nullptr);
  out["questions"] = s.questions;
  out["answered"] = s.answered;
  out["skipped"] = s.skipped;
  out["items"] = std::move(items);
  if (s.session_type) out["sessionType"] = *s.session_type;
  return out;
}

// What one sealed file says; none for a file that is not one of ours.
struct Opened {
  std::int64_t saved_at_ms = 0;
  std::optional<records::NewPrivateSession> private_session;
  std::optional<std::string> live_session_id;
  std::string outcome{kRunning};
  std::optional<std::string> end_reason;
};

std::optional<Opened> read_record(std::string_view plaintext) {
  auto doc = records::parse_document(plaintext);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& v = *doc;
  Opened out;
  auto saved = v.find("savedAtMs");
  if (saved == v.end() || !saved->is_number_integer()) return std::nullopt;
  out.saved_at_ms = saved->get<std::int64_t>();
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) return std::nullopt;
  if (*kind == "private") {
    auto session = v.find("session");
    if (session == v.end()) return std::nullopt;
    auto decoded = records::Decode<records::NewPrivateSession>::from(*session);
    if (!decoded || !records::check_new_private_session(*decoded)) return std::nullopt;
    out.private_session = std::move(*decoded);
  } else if (*kind == "account") {
    auto id = v.find("liveSessionId");
    if (id == v.end() || !id->is_string() || !is_account_session_id(id->get_ref<const std::string&>())) return std::nullopt;
    out.live_session_id = id->get<std::string>();
  } else {
    return std::nullopt;
  }
  // An earlier version's record says nothing of its outcome: it was running.
  if (auto outcome = v.find("outcome"); outcome != v.end()) {
    if (!outcome->is_string()) return std::nullopt;
    out.outcome = outcome->get<std::string>();
  }
  if (auto reason = v.find("endReason"); reason != v.end()) {
    if (!reason->is_string()) return std::nullopt;
    out.end_reason = reason->get<std::string>();
  }
  if (!valid_outcome(out.private_session.has_value(), out.outcome, out.end_reason)) return std::nullopt;
  return out;
}

records::PrivateSessionSummary summary_of(std::string_view id, const records::NewPrivateSession& s, bool unexpectedly) {
  records::PrivateSessionSummary summary;
  summary.id = std::string(id);
  summary.started_at_ms = s.started_at_ms;
  summary.ended_at_ms = s.ended_at_ms;
  summary.duration_seconds = s.duration_seconds;
  summary.questions = s.questions;
  summary.answered = s.answered;
  summary.skipped = s.skipped;
  summary.session_type = s.session_type;
  summary.ended_unexpectedly = unexpectedly;
  return summary;
}

Result<void> remove_record(const fs::path& dir, std::string_view id) {
  return kc::remove_file_if_present(dir / file_name(id));
}

}  // namespace

namespace {

// The records in `dir` other than those `skip` names that do not open with
// `cipher`, at most `most` of them; at most kMaxCheckpointsRead are read,
// none larger than a keep writes.
std::vector<std::string> records_not_opening(const fs::path& dir, std::string_view workspace,
                                             const kc::SealCipher& cipher,
                                             const std::set<std::string, std::less<>>& skip, std::size_t most) {
  std::vector<std::string> out;
  std::error_code ec;
  std::size_t read = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && read < kMaxCheckpointsRead && out.size() < most;
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != "." + std::string(kExtension)) continue;
    std::string id = path.stem().string();
    if (!check_ids({id}) || skip.contains(id)) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(path, size_ec);
    // No keep writes more than this: a larger file is not one of ours.
    if (size_ec || size > kMaxCheckpointBytes + kc::kSealOverhead) continue;
    ++read;
    // Missing (gone meanwhile) or unreadable says nothing of its key.
    if (kc::open_sealed_file(cipher, path, kMagic, associated_data(workspace, id)).outcome ==
        kc::SealedOpen::Outcome::Damaged)
      out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

bool records_sealed_elsewhere(const fs::path& root, std::string_view workspace, const kc::SealCipher& cipher,
                              const std::set<std::string, std::less<>>& skip) {
  return !records_not_opening(root / workspace, workspace, cipher, skip, 1).empty();
}

SessionCheckpoints::SessionCheckpoints(std::shared_ptr<keychain::OriginalsKeyStore> keys, fs::path root,
                                       std::shared_ptr<PrivateSessionsDb> sessions, const Clock& clock,
                                       std::shared_ptr<KeptState> kept)
    : keys_(std::move(keys)),
      root_(std::move(root)),
      sessions_(std::move(sessions)),
      clock_(&clock),
      kept_(std::move(kept)) {}

void SessionCheckpoints::count_held(const Table& table) {
  to_make_.store(static_cast<int>(std::count_if(table.begin(), table.end(), [](const auto& e) {
    return e.second.stage == Stage::Held && e.second.private_session;
  })));
}

Result<std::optional<std::string>> SessionCheckpoints::keep(std::string_view workspace,
                                                            const std::optional<std::string>& id,
                                                            const CheckpointRecord& record) {
  // What this run's page and objections did while the key was awaited
  // decides where a new record goes, read again under the table.
  const std::uint64_t let_go_at = let_go_count_.load();
  const std::uint64_t dropped_at = drop_count_.load();
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  if (id)
    if (auto ok = check_ids({*id}); !ok) return fail(ok.error());
  if (record.private_session.has_value() == record.live_session_id.has_value())
    return fail(std::string(kCheckpointHoldsOne));
  const std::string outcome = record.outcome.value_or(std::string(kRunning));
  if (!valid_outcome(record.private_session.has_value(), outcome, record.end_reason))
    return fail(std::string(kNotAnOutcome));
  const auto now = static_cast<std::int64_t>(now_ms(*clock_));
  Json doc = Json::object();
  doc["savedAtMs"] = now;
  doc["outcome"] = outcome;
  if (record.end_reason) doc["endReason"] = *record.end_reason;
  if (record.private_session) {
    if (auto ok = records::check_new_private_session(*record.private_session); !ok) return fail(ok.error());
    records::NewPrivateSession so_far = *record.private_session;
    // Ended, should nothing come after this keep, now; an ended one says when.
    if (outcome == kRunning) so_far.ended_at_ms = now;
    if (outcome == kRunning && so_far.started_at_ms && now >= *so_far.started_at_ms)
      so_far.duration_seconds = (now - *so_far.started_at_ms) / 1000;
    doc["kind"] = "private";
    doc["session"] = session_json(so_far);
  } else {
    if (!is_account_session_id(*record.live_session_id)) return fail("not an account session id");
    doc["kind"] = "account";
    doc["liveSessionId"] = *record.live_session_id;
  }
  const std::string plaintext = doc.dump();
  if (plaintext.size() > kMaxCheckpointBytes) return fail(std::string(kCheckpointTooLarge));

  // The key first: its prompt may wait for the user, and nothing else waits on it.
  auto key = keys_->get_or_create(workspace);
  if (!key) {
    if (key.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return std::optional<std::string>();
    return fail(key_error_text(key.error()));
  }
  auto cipher = kc::SealCipher::create(std::span<const std::uint8_t>(key->key));
  if (!cipher) return fail("the store key was refused");
  // Sealed now under a key that another one's return would overwrite, the
  // record would be lost with it: refused while the workspace holds another
  // key's items. This run's own records are sealed under this key.
  std::set<std::string, std::less<>> ours;
  {
    auto table = table_.lock();
    if (!table) return fail(std::string(kCheckpointsLockPoisoned));
    for (const auto& [record_id, entry] : **table)
      if (entry.workspace == workspace) ours.insert(record_id);
  }
  SealedElsewhere elsewhere = SealedElsewhere::Nothing;
  if (kept_) {
    auto kept = kept_->sealed_elsewhere(workspace);
    if (!kept) return fail(kept.error());
    elsewhere = *kept;
  }
  if (elsewhere == SealedElsewhere::Nothing && records_sealed_elsewhere(root_, workspace, *cipher, ours))
    elsewhere = SealedElsewhere::Records;
  if (elsewhere != SealedElsewhere::Nothing) return fail(key_changed_text(elsewhere));

  // Under way from the key in hand to its answer: a prompt nobody answers
  // holds nothing.
  keeping_.fetch_add(1);
  struct Done {
    std::atomic<int>& count;
    ~Done() { count.fetch_sub(1); }
  } done{keeping_};
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  std::string record_id;
  if (id) {
    auto entry = (*table)->find(*id);
    const bool open = entry != (*table)->end() &&
                      (entry->second.stage == Stage::Held || (entry->second.stage == Stage::Ended && outcome == kSaveFailed));
    if (!open || entry->second.workspace != workspace) return fail(std::string(kNoSuchCheckpoint));
    record_id = *id;
  } else {
    // Objected to (or every record removed) since it began: nothing is written.
    if (drop_count_.load() != dropped_at) return fail(std::string(kNoSuchCheckpoint));
    record_id = random_uuid();
  }
  auto sealed = kc::seal_file(*cipher, kMagic, associated_data(workspace, record_id), bytes_of(plaintext));
  if (!sealed) return fail(sealed.error());
  const fs::path dir = root_ / workspace;
  if (auto made = kc::make_store_dir(dir); !made) return fail(disk_failure(dir, made.error()));
  if (auto written = kc::write_sealed_file(dir, file_name(record_id), *sealed); !written)
    return fail(disk_failure(dir, written.error()));
  Stage stage = outcome == kSaveFailed ? Stage::Ended : outcome == kEndOwed ? Stage::Left : Stage::Held;
  // Its page went while it waited: no page will finish it, a recovery takes it.
  if (stage == Stage::Held && let_go_count_.load() != let_go_at) stage = Stage::Left;
  (**table)[record_id] = Entry{std::string(workspace), stage, record.private_session.has_value()};
  count_held(**table);
  return std::optional<std::string>(std::move(record_id));
}

Result<std::string> SessionCheckpoints::finish(const records::NewPrivateSession& session,
                                               const std::optional<std::string>& id) {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  const fs::path folder = root_.parent_path();
  auto entry = id ? (*table)->find(*id) : (*table)->end();
  if (entry == (*table)->end()) {
    auto saved = save_private_session(*sessions_, session);
    if (!saved) return fail(disk_failure(folder, saved.error()));
    return saved;
  }
  auto saved = save_private_session(*sessions_, session, *id);
  if (!saved) {
    // The session is over all the same: its record stays for the next start
    // (or a save tried again), and nothing more is to be made of it now.
    if (entry->second.stage == Stage::Held) entry->second.stage = Stage::Ended;
    count_held(**table);
    return fail(disk_failure(folder, saved.error()));
  }
  // Kept: the record is not wanted any more. Should its removal fail, a
  // later recovery finds the session kept under its id and only removes it.
  (void)remove_record(root_ / entry->second.workspace, *id);
  (*table)->erase(entry);
  count_held(**table);
  return saved;
}

Result<bool> SessionCheckpoints::drop(std::string_view workspace, std::string_view id) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  const fs::path path = root_ / workspace / file_name(id);
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  auto entry = (*table)->find(id);
  if (entry != (*table)->end() && entry->second.workspace != workspace) entry = (*table)->end();
  if (auto gone = kc::remove_file_if_present(path); !gone) {
    // Not wanted all the same: nothing more is made of it this run.
    if (entry != (*table)->end()) entry->second.stage = Stage::Ended;
    count_held(**table);
    return fail(gone.error());
  }
  if (entry != (*table)->end()) (*table)->erase(entry);
  count_held(**table);
  return there;
}

Result<void> SessionCheckpoints::forget(std::string_view id) {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  auto entry = (*table)->find(id);
  if (entry == (*table)->end()) return {};
  if (auto gone = remove_record(root_ / entry->second.workspace, id); !gone) {
    entry->second.stage = Stage::Ended;
    count_held(**table);
    return gone;
  }
  (*table)->erase(entry);
  count_held(**table);
  return {};
}

void SessionCheckpoints::let_go() {
  auto table = table_.lock();
  if (!table) return;
  let_go_count_.fetch_add(1);
  for (auto& [id, entry] : **table) entry.stage = Stage::Left;
  count_held(**table);
}

Result<void> SessionCheckpoints::drop_this_run() {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  drop_count_.fetch_add(1);
  for (auto it = (*table)->begin(); it != (*table)->end();) {
    if (auto gone = remove_record(root_ / it->second.workspace, it->first); !gone) {
      count_held(**table);
      return gone;
    }
    it = (*table)->erase(it);
  }
  count_held(**table);
  return {};
}

Result<std::vector<UnfinishedSession>> SessionCheckpoints::recover(std::string_view workspace) {
  using Found = std::vector<UnfinishedSession>;
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  const fs::path dir = root_ / workspace;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Found();
  // Never made here: without its key nothing here opens, and nothing is removed.
  auto key = keys_->get(workspace);
  if (!key) {
    if (key.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return Found();
    return fail(key_error_text(key.error()));
  }
  if (!*key) return Found();
  auto cipher = kc::SealCipher::create(std::span<const std::uint8_t>((*key)->key));
  if (!cipher) return Found();

  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  std::vector<std::string> ids;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && ids.size() < kMaxCheckpointsRead; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".partial") {
      // A keep cut short before its rename; this run's keeps wait for the table.
      (void)kc::remove_file_if_present(path);
      continue;
    }
    if (path.extension() != "." + std::string(kExtension)) continue;
    std::string id = path.stem().string();
    if (!check_ids({id})) continue;
    if (auto entry = (*table)->find(id); entry != (*table)->end() && entry->second.stage != Stage::Left) continue;
    ids.push_back(std::move(id));
  }
  if (ec) return fail(std::string("could not read the live session records: ") + ec.message());

  Found found;
  for (const auto& id : ids) {
    // No keep writes more than this: a larger file is not one of ours, and is never read whole.
    std::error_code size_ec;
    const auto size = fs::file_size(dir / file_name(id), size_ec);
    if (size_ec || size > kMaxCheckpointBytes + kc::kSealOverhead) continue;
    auto opened = kc::open_sealed_file(*cipher, dir / file_name(id), kMagic, associated_data(workspace, id));
    if (opened.outcome == kc::SealedOpen::Outcome::IoError) return fail(opened.error);
    if (opened.outcome != kc::SealedOpen::Outcome::Plaintext) continue;
    auto record = read_record(
        std::string_view(reinterpret_cast<const char*>(opened.plaintext.data()), opened.plaintext.size()));
    if (!record) continue;
    UnfinishedSession session;
    session.id = id;
    session.saved_at_ms = record->saved_at_ms;
    session.outcome = record->outcome;
    session.end_reason = record->end_reason;
    if (record->private_session) {
      const bool unexpectedly = record->outcome != kSaveFailed;
      auto kept = keep_unfinished_private_session(*sessions_, id, *record->private_session, unexpectedly);
      if (!kept) return fail(kept.error());
      if (auto gone = remove_record(dir, id); !gone) return fail(gone.error());
      (*table)->erase(id);
      // Finished after all (its save landed, the record's removal did not): nothing to tell.
      if (!*kept) continue;
      session.kept = summary_of(id, *record->private_session, unexpectedly);
    } else {
      session.live_session_id = std::move(record->live_session_id);
      (**table)[id] = Entry{std::string(workspace), Stage::Left, false};
    }
    found.push_back(std::move(session));
  }
  count_held(**table);
  std::sort(found.begin(), found.end(), [](const UnfinishedSession& a, const UnfinishedSession& b) {
    return a.saved_at_ms != b.saved_at_ms ? a.saved_at_ms < b.saved_at_ms : a.id < b.id;
  });
  return found;
}

Result<std::uint64_t> SessionCheckpoints::other_key_records(std::string_view workspace, bool remove) {
  const fs::path dir = root_ / workspace;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::uint64_t{0};
  // Never made here: without a key in the slot nothing is said of any.
  auto key = keys_->get(workspace);
  if (!key) {
    if (key.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return std::uint64_t{0};
    return fail(key_error_text(key.error()));
  }
  if (!*key) return std::uint64_t{0};
  auto cipher = kc::SealCipher::create(std::span<const std::uint8_t>((*key)->key));
  if (!cipher) return fail("the store key was refused");
  // Under the table: no keep or recovery of this run meets a removal half done.
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  std::set<std::string, std::less<>> ours;
  for (const auto& [record_id, entry] : **table)
    if (entry.workspace == workspace) ours.insert(record_id);
  const auto ids = records_not_opening(dir, workspace, *cipher, ours, kMaxCheckpointsRead);
  if (!remove) return static_cast<std::uint64_t>(ids.size());
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    if (auto gone = remove_record(dir, id); !gone) return fail(gone.error());
    ++removed;
  }
  return removed;
}

Result<SealedElsewhereCount> SessionCheckpoints::sealed_elsewhere(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  SealedElsewhereCount count;
  if (kept_) {
    auto kept = kept_->count_sealed_elsewhere(workspace);
    if (!kept) return fail(kept.error());
    count = *kept;
  }
  auto records = other_key_records(workspace, false);
  if (!records) return fail(records.error());
  count.records = *records;
  return count;
}

Result<SealedElsewhereCount> SessionCheckpoints::remove_sealed_elsewhere(std::string_view workspace) {
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  SealedElsewhereCount removed;
  if (kept_) {
    auto kept = kept_->remove_sealed_elsewhere(workspace);
    if (!kept) return fail(kept.error());
    removed = *kept;
  }
  auto records = other_key_records(workspace, true);
  if (!records) return fail(records.error());
  removed.records = *records;
  return removed;
}

Result<void> SessionCheckpoints::remove_all() {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  drop_count_.fetch_add(1);
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail("could not remove the live session records: " + ec.message());
  (*table)->clear();
  count_held(**table);
  return {};
}

}  // namespace bv::private_stores
