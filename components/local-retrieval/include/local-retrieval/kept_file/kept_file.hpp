#pragma once
// Access to the files of kept folders. Two checks stand between a (folder,
// relative path) pair and the bytes on disk: the folder is still kept on this
// computer and the file still indexed in it, and the path, once every link and
// ".." is resolved, names a regular file inside the folder of at most 50 MiB.
// Reading goes through one descriptor checked against what the resolution
// found, so a link or another file put in its place afterwards is refused, and
// a file that grows is never read past the limit.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

// A file of exactly this size passes.
inline constexpr std::uint64_t kKeptFileMaxBytes = 52'428'800;

struct KeptFileError {
  enum class Kind : std::uint8_t { FolderGone, NotIndexed, OutsideFolder, Missing, TooLarge, Store };
  Kind kind = Kind::Missing;
  std::string detail;  // Store: the store error's text

  static KeptFileError store(const DbError& error);
  // The text shown to the user.
  std::string text() const;
  bool operator==(const KeptFileError&) const = default;
};

// The folder's root path when the folder is kept here (live, local, with a
// root) and the file has live chunks. The caller holds the store lock.
std::expected<std::string, KeptFileError> open_kept_file(RetrievalStore& store, std::string_view source_id,
                                                         std::string_view relative_path);

// What resolution found: the canonical path and the identity of the file.
struct ResolvedKeptFile {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

// No store access.
std::expected<ResolvedKeptFile, KeptFileError> resolve_kept_file(const std::filesystem::path& root,
                                                                 std::string_view relative_path);
std::expected<std::filesystem::path, KeptFileError> resolve_kept_path(const std::filesystem::path& root,
                                                                      std::string_view relative_path);

struct KeptFileReadError {
  // NotAnswering: the file system gave nothing for the whole bound.
  enum class Kind : std::uint8_t { Refused, Io, NotAnswering };
  Kind kind = Kind::Refused;
  KeptFileError refused;  // Refused: why the file no longer passes
  std::string io;         // Io: the system's text of the failure
};

// How the bytes of an open file are read: ::read, or a stand-in for a
// drive of the caller's (a test's slow one).
using KeptFileReadCall = std::function<ssize_t(int fd, void* into, std::size_t size)>;

// A read's progress as a bounded read counts it: when the last sign of life
// came, by the read's clock, which must outlive the read.
struct KeptFileProgress {
  explicit KeptFileProgress(const Clock& clock = system_clock()) : clock(&clock) {}
  const Clock* clock;
  // The most each read() asks for: a read of a regular file returns only
  // once all of it is there, and shows no sign of life meanwhile.
  std::size_t piece = 8'192;
  std::atomic<Instant::rep> at{clock->now().time_since_epoch().count()};
  void moved();
  Instant last() const;
};

// The slowest drive a bounded read waits for, in bytes a second.
inline constexpr double kKeptFileSlowestRate = 13'000.0;
// How many times the slowest rate a drive must bring for the kernel's
// read-ahead to be left on for a bounded read: at that rate a read-ahead
// request of about 900 KiB still comes within half the bound.
inline constexpr double kKeptFileReadAheadRate = 32.0;
// A piece that came sooner than this, in seconds, was in the page cache.
inline constexpr double kKeptFileCachedPiece = 0.0002;
// The piece of a read bounded by `bound`: what the slowest drive brings in
// half the bound (about 28 KiB at five seconds), whatever the drive brought
// before, so a drive that slows in the middle of a file still shows it is
// reading. Whole 4 KiB pages, at least one, at most 1 MiB.
std::size_t kept_file_piece_within(std::chrono::nanoseconds bound);

// Reads the resolved file through a descriptor opened without following a
// final link, which must show the same regular file (device and inode); at
// most kKeptFileMaxBytes + 1 bytes are read, so a file grown past the limit
// is refused. With `progress`, the file is read a piece at a time and each
// piece is counted there as it comes.
std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_resolved_kept_file(
    const ResolvedKeptFile& file, KeptFileProgress* progress = nullptr, const KeptFileReadCall& read_call = {});
// resolve_kept_file, then read_resolved_kept_file.
std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_kept_file(const std::filesystem::path& root,
                                                                           std::string_view relative_path);
// read_kept_file on a thread of its own, given up (NotAnswering) once the
// file system has given nothing for `bound` by `clock` (which must outlive
// the read): neither the resolution and the first bytes, nor the next ones.
// It reads in pieces of kept_file_piece_within(bound) with the kernel's
// read-ahead off, so a slow drive that keeps reading is waited for, even
// after a fast start, whatever size the kernel would ask it for; a hung one
// holds the caller no longer than the bound. The thread owns copies of what
// it reads with and is left behind while it is blocked. `drive` is the path
// of the drive the file is on (the root when none is given): a read given up
// there holds it not answering in the reach state (folder-index/reach.hpp)
// for the fresh time, and a later read there meanwhile answers NotAnswering
// at once, so a hung drive holds one thread, not one per file asked for, and
// costs no file on another drive anything. Past the fresh time the drive is
// read again; the file whose read is still out answers NotAnswering at once
// until that read ends, and cannot hold the drive again.
std::expected<std::vector<std::uint8_t>, KeptFileReadError> read_kept_file_within(
    const std::filesystem::path& root, std::string_view relative_path, std::chrono::nanoseconds bound,
    KeptFileReadCall read_call = {}, const std::filesystem::path& drive = {}, const Clock& clock = system_clock());

// Whether kept files are still where the index found them, for a reader that
// must not show what it cannot vouch for: each one resolved as a read would
// resolve it, the files of one drive one after another on a thread of that
// drive's (a file asked for twice once), the drives all at once, waited for
// `bound` in all. A file whose drive does not answer (folder-index/reach.hpp:
// a read or a walk hangs there, or this look there did not come back in
// time, which holds it not answering as a read given up does), or that was
// not reached within the bound, is NotAnswering; a hung drive holds one
// thread, and the file it hangs at is never looked at again meanwhile.
enum class KeptFilePresence : std::uint8_t { Present, Gone, NotAnswering };
struct KeptFileAsk {
  std::filesystem::path root;
  std::string relative_path;
  std::filesystem::path drive;  // the drive the file is on; the root when empty
};
// How a file is resolved: resolve_kept_file, or a test's stand-in (a drive
// that hangs).
using KeptFileResolveCall =
    std::function<std::expected<ResolvedKeptFile, KeptFileError>(const std::filesystem::path&, std::string_view)>;
// One answer per ask, in order.
std::vector<KeptFilePresence> kept_files_present_within(std::span<const KeptFileAsk> asks,
                                                        std::chrono::nanoseconds bound,
                                                        KeptFileResolveCall resolve = {});

}  // namespace bv::local_retrieval
