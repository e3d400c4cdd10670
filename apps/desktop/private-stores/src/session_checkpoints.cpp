#include "private-stores/session_checkpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>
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
// Beside a record the fallback folder holds: its file could not be removed,
// and its session is done (the file is empty; a recovery removes both).
constexpr std::string_view kEndedExtension = "ended";
constexpr std::string_view kReserveName = ".reserve";
// Beside a record the fallback folder holds: its end began, and why.
constexpr std::string_view kEndMarkExtension = "endmark";
// A mark says a reason and its record's names: never more than this.
constexpr std::size_t kMaxEndMarkBytes = 1024;
// Beyond the record itself, what a write may take (the folder's own blocks).
constexpr std::size_t kReserveSlack = 16u << 10;
// The steps in which the reserve takes back the room a write left unused.
constexpr off_t kReserveStep = 64 << 10;
// Every record depends on these bytes: they never change.
constexpr std::string_view kLabel = "brisvander-live-record-v1:";

std::string file_name(std::string_view id) { return std::string(id) + "." + std::string(kExtension); }
std::string ended_name(std::string_view id) { return std::string(id) + "." + std::string(kEndedExtension); }
std::string end_mark_name(std::string_view id) { return std::string(id) + "." + std::string(kEndMarkExtension); }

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
constexpr std::string_view kEnding = "ending";
constexpr std::string_view kSaveFailed = "saveFailed";
constexpr std::string_view kEndOwed = "endOwed";

bool is_outcome(std::string_view v) { return v == kRunning || v == kEnding || v == kSaveFailed || v == kEndOwed; }

// A reason an end gave: a short word of lower-case letters and underscores.
bool is_end_reason(std::string_view v) {
  return !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// What an end mark may say: the reason of an end that keeps its record. An
// objection's end drops it instead, so a mark saying one (it is not sealed)
// would tell the account of an objection nobody made.
bool is_marked_reason(std::string_view reason) { return is_end_reason(reason) && reason != "objection"; }

// What a record may say of its end, one rule for a keep and a recovery alike:
// an ending says why.
bool valid_outcome(bool private_session, std::string_view outcome, const std::optional<std::string>& reason) {
  if (!is_outcome(outcome) || (outcome == kSaveFailed && !private_session) || (outcome == kEndOwed && private_session))
    return false;
  if (outcome == kEnding) return reason && is_end_reason(*reason);
  return !reason || (outcome == kEndOwed && is_end_reason(*reason));
}

bool says(std::string_view text, std::string_view words) {
  return std::search(text.begin(), text.end(), words.begin(), words.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

Json session_json(const records::NewPrivateSession& s) {
  Json items = Json::array();
  for (const auto& item : s.items) {
    items.push_back(Json{{"kind", item.kind}, {"question", item.question}});
    items.back()["answer"] = item.answer ? Json(*item.answer) : Json(nullptr);
    if (item.source) items.back()["source"] = *item.source;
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

records::PrivateSessionSummary summary_of(std::string_view id, const records::NewPrivateSession& s, UnfinishedEnd end) {
  records::PrivateSessionSummary summary;
  summary.id = std::string(id);
  summary.started_at_ms = s.started_at_ms;
  summary.ended_at_ms = s.ended_at_ms;
  summary.duration_seconds = s.duration_seconds;
  summary.questions = s.questions;
  summary.answered = s.answered;
  summary.skipped = s.skipped;
  summary.session_type = s.session_type;
  summary.ended_unexpectedly = end == UnfinishedEnd::Unexpected;
  summary.page_stopped = end == UnfinishedEnd::PageStopped;
  return summary;
}

// How a private record's session ended, as its outcome says.
UnfinishedEnd end_of(std::string_view outcome, const std::optional<std::string>& reason) {
  if (outcome == kRunning) return UnfinishedEnd::Unexpected;
  if (outcome == kEnding && reason == kPageGone) return UnfinishedEnd::PageStopped;
  return UnfinishedEnd::AsEnded;
}

// Which keeps a record takes in each stage: a running session's while held,
// its end's while held or ending, and what outlives it until it is let go.
bool may_keep(bool held, bool ending, bool ended, std::string_view outcome) {
  if (outcome == kRunning) return held;
  if (outcome == kEnding) return held || ending;
  return held || ending || ended;
}

// The record as written, with its outcome and reason set anew.
std::optional<std::string> with_outcome(std::string_view plaintext, std::string_view outcome, std::string_view reason) {
  auto doc = records::parse_document(plaintext);
  if (!doc || !doc->is_object()) return std::nullopt;
  (*doc)["outcome"] = std::string(outcome);
  (*doc)["endReason"] = std::string(reason);
  return doc->dump();
}

bool disk_says_full(const std::string& error) { return std::string_view(error).starts_with(kDiskFull); }

// One copy of a record, read back.
struct Copy {
  Opened record;
  std::string plaintext;
};

// The copy in `folder`; none for a file that is not one of ours.
Result<std::optional<Copy>> open_copy(const kc::SealCipher& cipher, const fs::path& folder, std::string_view workspace,
                                      std::string_view id) {
  // No keep writes more than this: a larger file is not one of ours, and is never read whole.
  std::error_code size_ec;
  const fs::path path = folder / file_name(id);
  const auto size = fs::file_size(path, size_ec);
  if (size_ec || size > kMaxCheckpointBytes + kc::kSealOverhead) return std::optional<Copy>();
  auto opened = kc::open_sealed_file(cipher, path, kMagic, associated_data(workspace, id));
  if (opened.outcome == kc::SealedOpen::Outcome::IoError) return fail(opened.error);
  if (opened.outcome != kc::SealedOpen::Outcome::Plaintext) return std::optional<Copy>();
  std::string plaintext(reinterpret_cast<const char*>(opened.plaintext.data()), opened.plaintext.size());
  auto record = read_record(plaintext);
  if (!record) return std::optional<Copy>();
  return std::optional<Copy>(Copy{std::move(*record), std::move(plaintext)});
}

// The newer of a record's copies (`spare` empty: the data folder's alone).
// The fallback folder's is written only where the data folder refused it, so
// of two as old it is the later. An I/O error of the data folder's fails.
Result<std::optional<Copy>> newest_copy(const kc::SealCipher& cipher, const fs::path& dir, const fs::path& spare,
                                        std::string_view workspace, std::string_view id) {
  auto primary = open_copy(cipher, dir, workspace, id);
  if (!primary) return primary;
  if (spare.empty()) return primary;
  auto fallback = open_copy(cipher, spare, workspace, id);
  if (fallback && *fallback && (!*primary || (*fallback)->record.saved_at_ms >= (**primary).record.saved_at_ms))
    return fallback;
  return primary;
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

fs::path fallback_records_folder(const fs::path& cache, std::string_view folder_id) {
  const bool plain = !folder_id.empty() && folder_id.size() <= 64 &&
                     std::all_of(folder_id.begin(), folder_id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                     });
  if (cache.empty() || !plain) return {};
  return cache / std::string(kCheckpointsFolderName) / std::string(folder_id);
}

SessionCheckpoints::SessionCheckpoints(std::shared_ptr<keychain::OriginalsKeyStore> keys, fs::path root,
                                       std::shared_ptr<PrivateSessionsDb> sessions, const Clock& clock,
                                       std::shared_ptr<KeptState> kept, CheckpointPlaces places)
    : keys_(std::move(keys)),
      root_(std::move(root)),
      sessions_(std::move(sessions)),
      clock_(&clock),
      kept_(std::move(kept)),
      fallback_(std::move(places.fallback)),
      presence_(std::move(places.presence)) {}

Result<void> SessionCheckpoints::mark_end(std::string_view workspace, std::string_view id, std::string_view reason) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  if (!is_marked_reason(reason)) return fail(std::string(kNotAnOutcome));
  if (fallback_.empty()) return {};
  const fs::path dir = fallback_ / workspace;
  if (auto made = kc::make_store_dir(dir); !made) return made;
  const std::string text =
      Json{{"workspace", std::string(workspace)}, {"id", std::string(id)}, {"endReason", std::string(reason)}}.dump();
  return kc::write_replacing(dir, end_mark_name(id), end_mark_name(id) + "." + std::string(kc::kPartialExtension),
                             bytes_of(text));
}

std::optional<std::string> SessionCheckpoints::end_mark(std::string_view workspace, std::string_view id) const {
  if (fallback_.empty()) return std::nullopt;
  auto file = kc::read_whole_file(fallback_ / workspace / end_mark_name(id), kMaxEndMarkBytes);
  if (!file || file->missing || file->too_large) return std::nullopt;
  auto doc = records::parse_document(file->bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::string {
    auto at = doc->find(key);
    return at != doc->end() && at->is_string() ? at->get<std::string>() : std::string();
  };
  // Another record's mark under this name says nothing of this one.
  if (text("workspace") != workspace || text("id") != id) return std::nullopt;
  std::string reason = text("endReason");
  if (!is_marked_reason(reason)) return std::nullopt;
  return reason;
}

void SessionCheckpoints::remove_end_mark(std::string_view workspace, std::string_view id) const {
  if (!fallback_.empty()) (void)kc::remove_file_if_present(fallback_ / workspace / end_mark_name(id));
}

void SessionCheckpoints::count_held(const Table& table) {
  to_make_.store(static_cast<int>(std::count_if(table.begin(), table.end(), [](const auto& e) {
    return (e.second.stage == Stage::Held || e.second.stage == Stage::Ending) && e.second.private_session;
  })));
  removing_.store(static_cast<int>(
      std::count_if(table.begin(), table.end(), [](const auto& e) { return e.second.stage == Stage::Removing; })));
}

bool SessionCheckpoints::folder_gone() const { return presence_ && !presence_->check(); }

// A write under `dir` failed: its text, led by why where the disk says so
// (SQLite's words for a read-only folder vary, so the folder is asked too).
std::string SessionCheckpoints::disk_failure(const fs::path& dir, std::string error) const {
  if (folder_gone()) return folder_gone_error();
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

// Under the table. The room is taken only where the disk has plenty beside
// it, so the reserve never fills a disk itself.
void SessionCheckpoints::top_up_reserve() {
  if (reserve_full_) return;
  struct statvfs disk {};
  if (::statvfs(root_.c_str(), &disk) != 0) return;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (free_bytes < kReserveBytes + kReserveRoom) return;
  const fs::path file = root_ / std::string(kReserveName);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  reserve_full_ = ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes)) == 0;
  ::close(fd);
}

// Under the table: gives the disk the room a write of `bytes` takes, out of
// the reserve; false when it holds none. Only that: the reserve is no room
// for anything else on a full disk (take_back_reserve follows the write).
bool SessionCheckpoints::borrow_reserve(std::size_t bytes) {
  const fs::path file = root_ / std::string(kReserveName);
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool lent = false;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto block = static_cast<off_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
    const off_t wanted = (static_cast<off_t>(bytes) + block - 1) / block * block + static_cast<off_t>(kReserveSlack);
    lent = ::ftruncate(fd, st.st_size > wanted ? st.st_size - wanted : 0) == 0;
  }
  ::close(fd);
  if (lent) reserve_full_ = false;
  return lent;
}

// Under the table, after a borrowed write: what it did not take goes back to
// the reserve, as far as the disk has it.
void SessionCheckpoints::take_back_reserve() {
  const fs::path file = root_ / std::string(kReserveName);
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    off_t size = st.st_size;
    while (size < static_cast<off_t>(kReserveBytes)) {
      const off_t step = std::min<off_t>(kReserveStep, static_cast<off_t>(kReserveBytes) - size);
      if (::posix_fallocate(fd, size, step) != 0) break;
      size += step;
    }
    reserve_full_ = size >= static_cast<off_t>(kReserveBytes);
  }
  ::close(fd);
}

Result<void> SessionCheckpoints::write_record(std::string_view workspace, std::string_view id,
                                              std::span<const std::uint8_t> sealed, bool outlives) {
  const fs::path dir = root_ / workspace;
  const std::string name = file_name(id);
  const auto into = [&](const fs::path& folder) -> Result<void> {
    // Asked again as the folder is made: a keep that awaited its key while
    // the data folder was deleted does not make it again around a record.
    if (folder == dir && folder_gone()) return fail(folder_gone_error());
    if (auto made = kc::make_store_dir(folder); !made) return made;
    auto written = kc::write_sealed_file(folder, name, sealed);
    // A write cut short frees what it took at once: the next one needs the room.
    if (!written) (void)kc::remove_file_if_present(folder / (std::string(id) + "." + std::string(kc::kPartialExtension)));
    return written;
  };
  auto primary = into(dir);
  if (primary) {
    // A copy the data folder refused before is older than this one.
    if (!fallback_.empty()) (void)kc::remove_file_if_present(fallback_ / workspace / name);
    top_up_reserve();
    return {};
  }
  std::string why = disk_failure(dir, primary.error());
  if (!outlives || why.starts_with(kFolderGone)) return fail(std::move(why));
  if (disk_says_full(why) && borrow_reserve(sealed.size())) {
    auto borrowed = into(dir);
    take_back_reserve();
    if (borrowed) return {};
  }
  // Where the data folder cannot take it, the fallback folder keeps it.
  if (!fallback_.empty() && into(fallback_ / workspace)) return {};
  return fail(std::move(why));
}

Result<void> SessionCheckpoints::remove_copies(Table& table, std::string_view workspace, std::string_view id) {
  auto primary = kc::remove_file_if_present(root_ / workspace / file_name(id));
  Result<void> out{};
  if (!fallback_.empty()) {
    const fs::path dir = fallback_ / workspace;
    auto copy = kc::remove_file_if_present(dir / file_name(id));
    if (primary && copy) {
      (void)kc::remove_file_if_present(dir / ended_name(id));
      (void)kc::remove_file_if_present(dir / end_mark_name(id));
    } else if (!primary) {
      // The next start finds it done, not running, while the folder stays
      // read-only. Written once: the removal is tried again every few seconds.
      std::error_code marked_ec;
      if (!fs::exists(dir / ended_name(id), marked_ec) && kc::make_store_dir(dir))
        (void)kc::write_replacing(dir, ended_name(id), std::string(id) + "." + std::string(kc::kPartialExtension), {});
    }
    if (!copy) out = fail(copy.error());
  }
  if (!primary) out = fail(disk_failure(root_ / workspace, primary.error()));
  auto entry = table.find(id);
  if (out) {
    if (entry != table.end()) table.erase(entry);
  } else if (entry != table.end()) {
    entry->second.stage = Stage::Removing;
    entry->second.left_reason.clear();
  } else {
    table[std::string(id)] = Entry{std::string(workspace), Stage::Removing, false};
  }
  count_held(table);
  return out;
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
  if (doc.dump().size() > kMaxCheckpointBytes) return fail(std::string(kCheckpointTooLarge));
  // Nothing is made in a folder that is gone: it would be made again around it.
  if (folder_gone()) return fail(folder_gone_error());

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
  // A copy the fallback folder holds is one of the workspace's records too;
  // a record that does not open is named before a fingerprint that differs.
  if ((elsewhere == SealedElsewhere::Nothing || elsewhere == SealedElsewhere::Key) &&
      (records_sealed_elsewhere(root_, workspace, *cipher, ours) ||
       (!fallback_.empty() && records_sealed_elsewhere(fallback_, workspace, *cipher, ours))))
    elsewhere = SealedElsewhere::Records;
  if (elsewhere != SealedElsewhere::Nothing) return fail(key_changed_text(elsewhere));
  // A new record may be the workspace's first item: the key it is sealed
  // under is kept as the workspace's, so one made later in its place is
  // refused as for a note. A failed write is tried at the next new record.
  if (!id && kept_) (void)kept_->note_record_sealed(workspace);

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
                      may_keep(entry->second.stage == Stage::Held, entry->second.stage == Stage::Ending,
                               entry->second.stage == Stage::Ended, outcome);
    if (!open || entry->second.workspace != workspace) return fail(std::string(kNoSuchCheckpoint));
    record_id = *id;
  } else {
    // Objected to (or every record removed) since it began: nothing is written.
    if (drop_count_.load() != dropped_at) return fail(std::string(kNoSuchCheckpoint));
    record_id = random_uuid();
  }
  Stage stage = outcome == kSaveFailed ? Stage::Ended
                : outcome == kEndOwed  ? Stage::Left
                : outcome == kEnding   ? Stage::Ending
                                       : Stage::Held;
  // Its page went while it waited: no page will finish it, a recovery takes
  // it, and a running one says how it ended.
  if ((stage == Stage::Held || stage == Stage::Ending) && let_go_count_.load() != let_go_at) {
    if (stage == Stage::Held) {
      doc["outcome"] = std::string(kEnding);
      doc["endReason"] = let_go_reason_;
    }
    stage = Stage::Left;
  }
  const bool outlives = doc["outcome"].get<std::string>() != kRunning;
  const std::string plaintext = doc.dump();
  auto sealed = kc::seal_file(*cipher, kMagic, associated_data(workspace, record_id), bytes_of(plaintext));
  if (!sealed) return fail(sealed.error());
  if (auto written = write_record(workspace, record_id, *sealed, outlives); !written) return fail(written.error());
  // The record says its end itself now.
  if (outlives) remove_end_mark(workspace, record_id);
  (**table)[record_id] = Entry{std::string(workspace), stage, record.private_session.has_value()};
  count_held(**table);
  return std::optional<std::string>(std::move(record_id));
}

Result<std::string> SessionCheckpoints::finish(const records::NewPrivateSession& session,
                                               const std::optional<std::string>& id) {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  const fs::path folder = root_.parent_path();
  // What the watch last found: no file call here, whatever thread asks.
  const bool gone = presence_ && !presence_->known_there();
  const std::string gone_text = folder_gone_error();
  auto entry = id ? (*table)->find(*id) : (*table)->end();
  if (entry != (*table)->end() && entry->second.stage == Stage::Removing) entry = (*table)->end();
  if (entry == (*table)->end()) {
    if (gone) return fail(gone_text);
    auto saved = save_private_session(*sessions_, session);
    if (!saved) return fail(disk_failure(folder, saved.error()));
    return saved;
  }
  auto saved = gone ? Result<std::string>(fail(gone_text)) : save_private_session(*sessions_, session, *id);
  if (!saved) {
    // The session is over all the same: its record stays for the next start
    // (or a save tried again), and nothing more is to be made of it now.
    if (entry->second.stage == Stage::Held || entry->second.stage == Stage::Ending) entry->second.stage = Stage::Ended;
    count_held(**table);
    return fail(gone ? gone_text : disk_failure(folder, saved.error()));
  }
  // Kept: the record is not wanted any more. Should its removal fail, it is
  // tried again, and a later recovery finds the session kept under its id.
  (void)remove_copies(**table, entry->second.workspace, *id);
  return saved;
}

Result<bool> SessionCheckpoints::drop(std::string_view workspace, std::string_view id) {
  if (auto ok = check_ids({workspace, id}); !ok) return fail(ok.error());
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  std::error_code ec;
  const bool there = fs::exists(root_ / workspace / file_name(id), ec) ||
                     (!fallback_.empty() && fs::exists(fallback_ / workspace / file_name(id), ec));
  auto entry = (*table)->find(id);
  // Another workspace's record of the same id is not this one's.
  if (entry != (*table)->end() && entry->second.workspace != workspace) return there;
  // Not wanted all the same: where it stays, nothing more is made of it and
  // its removal is tried again.
  if (auto gone = remove_copies(**table, workspace, id); !gone) return fail(gone.error());
  return there;
}

Result<void> SessionCheckpoints::forget(std::string_view id) {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  auto entry = (*table)->find(id);
  if (entry == (*table)->end()) return {};
  const std::string workspace = entry->second.workspace;
  return remove_copies(**table, workspace, id);
}

void SessionCheckpoints::let_go(std::string_view reason) {
  auto table = table_.lock();
  if (!table) return;
  let_go_count_.fetch_add(1);
  let_go_reason_ = is_end_reason(reason) ? std::string(reason) : std::string(kPageGone);
  for (auto& [id, entry] : **table) {
    if (entry.stage == Stage::Removing || entry.stage == Stage::Left) continue;
    if (entry.stage == Stage::Held) entry.left_reason = let_go_reason_;
    entry.stage = Stage::Left;
  }
  count_held(**table);
}

Result<void> SessionCheckpoints::settle_let_go() {
  std::set<std::string> workspaces;
  {
    auto table = table_.lock();
    if (!table) return fail(std::string(kCheckpointsLockPoisoned));
    for (const auto& [id, entry] : **table)
      if (!entry.left_reason.empty()) workspaces.insert(entry.workspace);
  }
  Result<void> out{};
  for (const auto& workspace : workspaces) {
    // Never made here: a record sealed under a key is opened only with it.
    auto key = keys_->get(workspace);
    if (!key || !*key) continue;
    auto cipher = kc::SealCipher::create(std::span<const std::uint8_t>((*key)->key));
    if (!cipher) continue;
    auto table = table_.lock();
    if (!table) return fail(std::string(kCheckpointsLockPoisoned));
    for (auto& [id, entry] : **table) {
      if (entry.workspace != workspace || entry.left_reason.empty() || entry.stage != Stage::Left) continue;
      auto copy = newest_copy(*cipher, root_ / workspace, fallback_.empty() ? fs::path() : fallback_ / workspace,
                              workspace, id);
      if (!copy || !*copy) continue;
      // Said already (a keep landed with it), or an end of its own: as it is.
      if ((*copy)->record.outcome != kRunning) {
        entry.left_reason.clear();
        continue;
      }
      auto said = with_outcome((*copy)->plaintext, kEnding, entry.left_reason);
      if (!said) continue;
      auto sealed = kc::seal_file(*cipher, kMagic, associated_data(workspace, id), bytes_of(*said));
      if (!sealed) continue;
      if (auto written = write_record(workspace, id, *sealed, true); !written) {
        // A recovery of this run still reads the reason from the table.
        if (out) out = fail(written.error());
        continue;
      }
      remove_end_mark(workspace, id);
      entry.left_reason.clear();
    }
  }
  return out;
}

Result<std::size_t> SessionCheckpoints::remove_owed() {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  std::vector<std::pair<std::string, std::string>> owed;
  for (const auto& [id, entry] : **table)
    if (entry.stage == Stage::Removing) owed.emplace_back(entry.workspace, id);
  for (const auto& [workspace, id] : owed) (void)remove_copies(**table, workspace, id);
  return static_cast<std::size_t>(removing_.load());
}

Result<void> SessionCheckpoints::drop_this_run() {
  auto table = table_.lock();
  if (!table) return fail(std::string(kCheckpointsLockPoisoned));
  drop_count_.fetch_add(1);
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [id, entry] : **table) all.emplace_back(entry.workspace, id);
  // Every record is tried; those that stay are tried again, marked ended.
  Result<void> out{};
  for (const auto& [workspace, id] : all)
    if (auto gone = remove_copies(**table, workspace, id); !gone && out) out = gone;
  count_held(**table);
  return out;
}

namespace {

// The copies a recovery found of one record.
struct Copies {
  bool fallback = false;
  bool ended = false;  // marked done beside it
};

}  // namespace

Result<std::vector<UnfinishedSession>> SessionCheckpoints::recover(std::string_view workspace) {
  using Found = std::vector<UnfinishedSession>;
  if (auto ok = check_ids({workspace}); !ok) return fail(ok.error());
  const fs::path dir = root_ / workspace;
  const fs::path spare = fallback_.empty() ? fs::path() : fallback_ / workspace;
  std::error_code ec;
  if (!fs::is_directory(dir, ec) && (spare.empty() || !fs::is_directory(spare, ec))) return Found();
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
  std::map<std::string, Copies> ids;
  std::set<std::string> marks;
  const auto list = [&](const fs::path& folder, bool fallback) -> Result<void> {
    std::error_code list_ec;
    if (!fs::is_directory(folder, list_ec)) return {};
    for (fs::directory_iterator it(folder, list_ec), end; !list_ec && it != end && ids.size() < kMaxCheckpointsRead;
         it.increment(list_ec)) {
      const fs::path& path = it->path();
      if (path.extension() == ".partial") {
        // A keep cut short before its rename; this run's keeps wait for the table.
        (void)kc::remove_file_if_present(path);
        continue;
      }
      const bool ended = fallback && path.extension() == "." + std::string(kEndedExtension);
      if (fallback && path.extension() == "." + std::string(kEndMarkExtension)) {
        if (std::string id = path.stem().string(); check_ids({id})) marks.insert(std::move(id));
        continue;
      }
      if (path.extension() != "." + std::string(kExtension) && !ended) continue;
      std::string id = path.stem().string();
      if (!check_ids({id})) continue;
      if (auto entry = (*table)->find(id); entry != (*table)->end() && entry->second.stage != Stage::Left) continue;
      Copies& copies = ids[std::move(id)];
      if (ended) {
        copies.ended = true;
      } else if (fallback) {
        copies.fallback = true;
      }
    }
    if (list_ec) return fail(std::string("could not read the live session records: ") + list_ec.message());
    return {};
  };
  if (auto listed = list(dir, false); !listed) return fail(listed.error());
  // The fallback folder is a second chance: what it cannot list, it does not add.
  if (!spare.empty()) (void)list(spare, true);
  // A mark whose record is gone (its end landed before the mark) is left over.
  for (const auto& id : marks) {
    std::error_code mark_ec;
    if (!ids.contains(id) && !(*table)->contains(id) && !fs::exists(dir / file_name(id), mark_ec) &&
        !fs::exists(spare / file_name(id), mark_ec))
      remove_end_mark(workspace, id);
  }

  Found found;
  for (const auto& [id, copies] : ids) {
    // Done, its removal owed: it goes, and nothing is told.
    if (copies.ended) {
      (void)remove_copies(**table, workspace, id);
      continue;
    }
    auto copy = newest_copy(*cipher, dir, copies.fallback ? spare : fs::path(), workspace, id);
    if (!copy) return fail(copy.error());
    if (!*copy) continue;
    Opened* record = &(*copy)->record;
    auto entry = (*table)->find(id);
    // This run's page went while it held it, and its file does not say so yet.
    if (entry != (*table)->end() && !entry->second.left_reason.empty() && record->outcome == kRunning) {
      record->outcome = std::string(kEnding);
      record->end_reason = entry->second.left_reason;
    }
    // Its end began, and the program went before the record could say so.
    if (record->outcome == kRunning && marks.contains(id))
      if (auto reason = end_mark(workspace, id)) {
        record->outcome = std::string(kEnding);
        record->end_reason = std::move(*reason);
      }
    UnfinishedSession session;
    session.id = id;
    session.saved_at_ms = record->saved_at_ms;
    session.outcome = record->outcome;
    session.end_reason = record->end_reason;
    if (record->private_session) {
      const UnfinishedEnd end = end_of(record->outcome, record->end_reason);
      auto kept = keep_unfinished_private_session(*sessions_, id, *record->private_session, end);
      // Led by why where the disk refuses it: the page tries that again.
      if (!kept) return fail(disk_failure(root_.parent_path(), kept.error()));
      // In History now: a record that cannot be removed yet is tried again.
      (void)remove_copies(**table, workspace, id);
      // Finished after all (its save landed, the record's removal did not): nothing to tell.
      if (!*kept) continue;
      session.kept = summary_of(id, *record->private_session, end);
    } else {
      session.live_session_id = std::move(record->live_session_id);
      // Given back, it stays until dropped; what this run knows of its end stays with it.
      if (entry == (*table)->end()) (**table)[id] = Entry{std::string(workspace), Stage::Left, false};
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
  // The fallback folder's copies count as the records do: each is one.
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const fs::path& folder : {root_, fallback_})
    if (!folder.empty() && fs::is_directory(folder / workspace, ec)) dirs.push_back(folder / workspace);
  if (dirs.empty()) return std::uint64_t{0};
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
  std::set<std::string, std::less<>> ids;
  for (const fs::path& dir : dirs)
    for (auto& id : records_not_opening(dir, workspace, *cipher, ours, kMaxCheckpointsRead)) ids.insert(std::move(id));
  if (!remove) return static_cast<std::uint64_t>(ids.size());
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    // One that stays is tried again, as any record's removal is.
    if (auto gone = remove_copies(**table, workspace, id); !gone) return fail(gone.error());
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
  for (const fs::path& folder : {root_, fallback_}) {
    if (folder.empty()) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("could not remove the live session records: " + ec.message());
  }
  (*table)->clear();
  reserve_full_ = false;
  count_held(**table);
  return {};
}

}  // namespace bv::private_stores
