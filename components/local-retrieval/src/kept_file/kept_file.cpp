#include "local-retrieval/kept_file/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "folder-index/reach.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;
namespace fi = folder_index;

namespace {

KeptFileError kept(KeptFileError::Kind kind) { return KeptFileError{kind, {}}; }

KeptFileReadError refused(KeptFileError::Kind kind) {
  return KeptFileReadError{KeptFileReadError::Kind::Refused, kept(kind), {}};
}

KeptFileReadError io_failure(int error) {
  return KeptFileReadError{KeptFileReadError::Kind::Io, {}, std::error_code(error, std::system_category()).message()};
}

DbResult<bool> has_live_chunks(RetrievalStore& store, std::string_view source_id, std::string_view relative_path) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT EXISTS(SELECT 1 FROM chunks WHERE source_id = ?1 AND "
                                            "relative_path = ?2 AND version_removed IS NULL)"));
  st.bind(1, source_id).bind(2, relative_path);
  LR_TRY_ASSIGN(auto yes, sql::single_integer(st));
  return yes != 0;
}

// Component by component, so "/a/bc" is not inside "/a/b".
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

using Fd = UniqueFd;

// One bounded read, shared by its thread and the caller that waits.
struct BoundedRead {
  explicit BoundedRead(const Clock& clock) : progress(clock) {}
  std::filesystem::path root;
  std::string relative_path;
  KeptFileReadCall read_call;
  KeptFileProgress progress;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::expected<std::vector<std::uint8_t>, KeptFileReadError>> result;
};

std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_with_progress(BoundedRead& read) {
  auto resolved = resolve_kept_file(read.root, read.relative_path);
  if (!resolved) return std::unexpected(KeptFileReadError{KeptFileReadError::Kind::Refused, resolved.error(), {}});
  // The resolution is the first sign of life.
  read.progress.moved();
  auto bytes = read_resolved_kept_file(*resolved, &read.progress, read.read_call);
  return bytes;
}

}  // namespace

void KeptFileProgress::moved() { at.store(clock->now().time_since_epoch().count(), std::memory_order_release); }

Instant KeptFileProgress::last() const { return Instant(Instant::duration(at.load(std::memory_order_acquire))); }

std::size_t kept_file_piece_within(std::chrono::nanoseconds bound) {
  // Whole pages, so that each piece starts where a page does and asks the
  // drive for no page beyond it.
  constexpr std::size_t block = 4096;
  constexpr std::size_t largest = 1'048'576;
  const double half = std::max(0.0, std::chrono::duration<double>(bound).count()) / 2;
  const double bytes = std::min(kKeptFileSlowestRate * half, static_cast<double>(largest));
  return std::max(block, static_cast<std::size_t>(bytes) / block * block);
}

KeptFileError KeptFileError::store(const DbError& error) { return KeptFileError{Kind::Store, to_string(error)}; }

std::string KeptFileError::text() const {
  switch (kind) {
    case Kind::FolderGone: return "this folder is no longer kept on this computer";
    case Kind::NotIndexed:
    case Kind::OutsideFolder: return "this file isn't in the folder";
    case Kind::Missing: return "the file was moved or deleted";
    case Kind::TooLarge: return "the file is too large to show here";
    case Kind::Store: return detail;
  }
  return detail;
}

std::expected<std::string, KeptFileError> open_kept_file(RetrievalStore& store, std::string_view source_id,
                                                         std::string_view relative_path) {
  auto root = store_folder_root(store, source_id);
  if (!root) return std::unexpected(KeptFileError::store(root.error()));
  if (!*root) return std::unexpected(kept(KeptFileError::Kind::FolderGone));
  auto live = has_live_chunks(store, source_id, relative_path);
  if (!live) return std::unexpected(KeptFileError::store(live.error()));
  if (!*live) return std::unexpected(kept(KeptFileError::Kind::NotIndexed));
  return std::move(**root);
}

std::expected<ResolvedKeptFile, KeptFileError> resolve_kept_file(const fs::path& root, std::string_view relative_path) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(kept(KeptFileError::Kind::FolderGone));
  // The system reads a path only up to its first NUL: such a name is never a
  // file of the folder.
  if (relative_path.find('\0') != std::string_view::npos) return std::unexpected(kept(KeptFileError::Kind::Missing));
  const fs::path resolved = fs::canonical(canonical_root / fs::path(relative_path), ec);
  if (ec) return std::unexpected(kept(KeptFileError::Kind::Missing));
  if (!starts_with_components(resolved, canonical_root)) {
    return std::unexpected(kept(KeptFileError::Kind::OutsideFolder));
  }
  // The resolved path holds no link, so lstat sees what the read will open.
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(kept(KeptFileError::Kind::Missing));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kKeptFileMaxBytes) return std::unexpected(kept(KeptFileError::Kind::TooLarge));
  return ResolvedKeptFile{resolved, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), size};
}

std::expected<fs::path, KeptFileError> resolve_kept_path(const fs::path& root, std::string_view relative_path) {
  auto resolved = resolve_kept_file(root, relative_path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->path);
}

std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_kept_file(const fs::path& root,
                                                                           std::string_view relative_path) {
  auto resolved = resolve_kept_file(root, relative_path);
  if (!resolved) return std::unexpected(KeptFileReadError{KeptFileReadError::Kind::Refused, resolved.error(), {}});
  return read_resolved_kept_file(*resolved);
}

std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_resolved_kept_file(
    const ResolvedKeptFile& file, KeptFileProgress* progress, const KeptFileReadCall& read_call) {
  // No final link is followed, and a FIFO swapped in does not block the open.
  Fd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::unexpected(refused(KeptFileError::Kind::Missing));
    // A link where resolution found the file may lead anywhere.
    if (e == ELOOP) return std::unexpected(refused(KeptFileError::Kind::OutsideFolder));
    return std::unexpected(io_failure(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_failure(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != file.device ||
      static_cast<std::uint64_t>(st.st_ino) != file.inode) {
    return std::unexpected(refused(KeptFileError::Kind::Missing));
  }
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kKeptFileMaxBytes) + 1));
  std::size_t filled = 0;
  // With progress, each piece is a sign of life the slowest drive gives
  // within the bound. The kernel's read-ahead asks a drive for 128 KiB or
  // more in one request that returns only whole, which a drive at the slowest
  // rate does not bring within the bound: told the reads are random, the
  // kernel asks for what each read asks and no more. A piece that shows the
  // drive brings many times the slowest rate gives the read-ahead back (a
  // network drive that answers each request late reads four times faster
  // with it), and one that shows it slowed takes it away again; a piece the
  // page cache held says nothing of the drive.
  bool reading_ahead = false;
  if (progress != nullptr) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
  while (filled < bytes.size()) {
    std::size_t want = bytes.size() - filled;
    if (progress != nullptr) want = std::min(want, std::max<std::size_t>(progress->piece, 1));
    const Instant asked = progress != nullptr ? progress->clock->now() : Instant{};
    const ssize_t n = read_call ? read_call(fd.get(), bytes.data() + filled, want)
                                : ::read(fd.get(), bytes.data() + filled, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (progress != nullptr) {
      progress->moved();
      const double took = std::chrono::duration<double>(progress->clock->now() - asked).count();
      if (static_cast<std::size_t>(n) == want && took >= kKeptFileCachedPiece) {
        const bool fast = took * kKeptFileReadAheadRate <= static_cast<double>(want) / kKeptFileSlowestRate;
        if (fast != reading_ahead) {
          (void)::posix_fadvise(fd.get(), 0, 0, fast ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
          reading_ahead = fast;
        }
      }
    }
    if (filled == bytes.size() && filled <= kKeptFileMaxBytes) {
      // The file grew since fstat: read on, one byte past the limit at most.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kKeptFileMaxBytes + 1));
    }
  }
  if (filled > kKeptFileMaxBytes) return std::unexpected(refused(KeptFileError::Kind::TooLarge));
  bytes.resize(filled);
  return bytes;
}

}  // namespace bv::local_retrieval

namespace bv::local_retrieval {

std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_kept_file_within(const fs::path& root,
                                                                                  std::string_view relative_path,
                                                                                  std::chrono::nanoseconds bound,
                                                                                  KeptFileReadCall read_call,
                                                                                  const fs::path& drive,
                                                                                  const Clock& clock) {
  const fs::path at = drive.empty() ? root : drive;
  // A drive where a read or a walk hangs answers at once: this read would
  // only wait the bound again behind it, on one more thread.
  if (!fi::reach_may_try(at)) return std::unexpected(KeptFileReadError{KeptFileReadError::Kind::NotAnswering, {}, {}});
  // Nor does a file whose last read is still out: read again, it would hang
  // behind that one and hold the drive again for the other files.
  if (fi::reach_item_stuck(at, relative_path))
    return std::unexpected(KeptFileReadError{KeptFileReadError::Kind::NotAnswering, {}, {}});
  auto read = std::make_shared<BoundedRead>(clock);
  read->progress.piece = kept_file_piece_within(bound);
  read->root = root;
  read->relative_path = std::string(relative_path);
  read->read_call = std::move(read_call);
  const fi::ReachWorkHandle work = fi::reach_work_begin(at, fi::WorkKind::Read, relative_path);
  try {
    spawn_named("kept-file-read", [read, at, work] {
      std::optional<std::expected<std::vector<std::uint8_t>, KeptFileReadError>> result;
      try {
        result = read_with_progress(*read);
      } catch (const std::exception& e) {
        result = std::unexpected(KeptFileReadError{KeptFileReadError::Kind::Io, {}, e.what()});
      }
      {
        std::lock_guard lock(read->mutex);
        read->result = std::move(result);
        read->done = true;
      }
      read->done_cv.notify_all();
      // The drive answered: it is read again from now on. Told after the
      // answer is handed over, so a caller that gave up on the read first
      // has the drive held until now, and one that did not has the answer.
      fi::reach_work_end(at, work);
    }).detach();
  } catch (const std::system_error&) {
    fi::reach_work_end(at, work);
    // No thread to be had: read here, unbounded, as before there was one.
    return read_kept_file(root, relative_path);
  }
  // Given up only once nothing has moved for the whole bound since the last
  // sign of life; the drive then does not answer until the read's thread ends.
  std::unique_lock lock(read->mutex);
  for (;;) {
    if (read->done) break;
    const auto quiet = clock.now() - read->progress.last();
    if (quiet >= bound) {
      fi::reach_work_hung(at, work);
      return std::unexpected(KeptFileReadError{KeptFileReadError::Kind::NotAnswering, {}, {}});
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(bound - quiet);
    if (read->done_cv.wait_for(lock, left, [&] { return read->done; })) break;
  }
  return std::move(*read->result);
}

}  // namespace bv::local_retrieval

namespace bv::local_retrieval {

namespace {

// The looks of one call at one drive, shared by the thread that makes them
// one after another and the caller that waits.
struct DriveLooks {
  fs::path at;
  std::vector<std::pair<fs::path, std::string>> files;  // root, relative path
  std::vector<std::optional<KeptFilePresence>> answers;
  fi::ReachWorkHandle out;  // the look out now, if any
  bool given_up = false;
};

struct PresenceLooks {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::vector<DriveLooks> drives;
  std::size_t left = 0;  // drives whose thread still looks
};

KeptFilePresence presence_of(const std::expected<ResolvedKeptFile, KeptFileError>& resolved) {
  // A file grown too large to read is still there.
  if (resolved || resolved.error().kind == KeptFileError::Kind::TooLarge) return KeptFilePresence::Present;
  return KeptFilePresence::Gone;
}

// One drive's files, in order, until the caller gives up: a drive that
// hangs then holds this one thread, on the one file it hangs at.
void look_at_drive(const std::shared_ptr<PresenceLooks>& looks, std::size_t d, const KeptFileResolveCall& resolve) {
  for (std::size_t f = 0;; ++f) {
    std::pair<fs::path, std::string> file;
    fs::path at;
    {
      std::lock_guard lock(looks->mutex);
      DriveLooks& drive = looks->drives[d];
      if (drive.given_up || f == drive.files.size()) break;
      at = drive.at;
      file = drive.files[f];
      drive.out = fi::reach_work_begin(at, fi::WorkKind::Read, file.second);
    }
    KeptFilePresence found = KeptFilePresence::Gone;
    try {
      found = presence_of(resolve(file.first, file.second));
    } catch (const std::exception&) {
      found = KeptFilePresence::Gone;
    }
    std::lock_guard lock(looks->mutex);
    DriveLooks& drive = looks->drives[d];
    drive.answers[f] = found;
    // Told after the answer, as a bounded read tells it.
    fi::reach_work_end(at, drive.out);
    drive.out.reset();
  }
  {
    std::lock_guard lock(looks->mutex);
    --looks->left;
  }
  looks->done_cv.notify_all();
}

}  // namespace

std::vector<KeptFilePresence> kept_files_present_within(std::span<const KeptFileAsk> asks,
                                                        std::chrono::nanoseconds bound, KeptFileResolveCall resolve) {
  if (!resolve) resolve = resolve_kept_file;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<KeptFilePresence> out(asks.size(), KeptFilePresence::NotAnswering);
  // Where each ask's answer comes from: its drive and its file there, a
  // file asked for twice looked at once.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> from(asks.size());
  auto looks = std::make_shared<PresenceLooks>();
  {
    std::map<fs::path, std::size_t> drive_of;
    std::map<std::tuple<std::size_t, fs::path, std::string>, std::size_t> file_of;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const KeptFileAsk& ask = asks[i];
      const fs::path at = ask.drive.empty() ? ask.root : ask.drive;
      // As a read there would: a drive that hangs answers at once, and a
      // file whose look is still out is not looked at behind it.
      if (!fi::reach_may_try(at) || fi::reach_item_stuck(at, ask.relative_path)) continue;
      const auto [d, added] = drive_of.try_emplace(at, looks->drives.size());
      if (added) looks->drives.emplace_back().at = at;
      DriveLooks& drive = looks->drives[d->second];
      const auto [f, new_file] = file_of.try_emplace({d->second, ask.root, ask.relative_path}, drive.files.size());
      if (new_file) drive.files.emplace_back(ask.root, ask.relative_path);
      from[i].emplace(d->second, f->second);
    }
  }
  for (DriveLooks& drive : looks->drives) drive.answers.resize(drive.files.size());
  looks->left = looks->drives.size();
  for (std::size_t d = 0; d < looks->drives.size(); ++d) {
    try {
      spawn_named("kept-file-look", [looks, d, resolve] { look_at_drive(looks, d, resolve); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: nothing there is vouched for.
      std::lock_guard lock(looks->mutex);
      looks->drives[d].given_up = true;
      --looks->left;
    }
  }
  std::unique_lock lock(looks->mutex);
  looks->done_cv.wait_until(lock, deadline, [&] { return looks->left == 0; });
  for (DriveLooks& drive : looks->drives) {
    drive.given_up = true;
    // Still out: its drive does not answer until the look ends.
    if (drive.out) fi::reach_work_hung(drive.at, drive.out);
  }
  for (std::size_t i = 0; i < asks.size(); ++i)
    if (from[i]) out[i] = looks->drives[from[i]->first].answers[from[i]->second].value_or(KeptFilePresence::NotAnswering);
  return out;
}

}  // namespace bv::local_retrieval
