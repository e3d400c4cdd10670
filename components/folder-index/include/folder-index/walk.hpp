#pragma once
// The walk of one kept folder: every file the index may read, with its size
// and content hash, and everything left out, with the reason.
//
// Nothing is followed through a symbolic link (except the kept root itself),
// files are opened without blocking and read to at most one byte past the
// size limit, and the walk keeps its own stack, so any depth of tree walks on
// any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "folder-index/ignore.hpp"

namespace bv::folder_index {

inline constexpr std::uint64_t kWalkSizeLimit = 52'428'800;  // 50 MiB
inline constexpr std::size_t kBinaryTestBytes = 8'000;

inline constexpr std::string_view kNotRegularFileMessage = "not a regular file (symlink or special file)";
inline constexpr std::string_view kInvalidNameMessage = "the file name is not valid UTF-8";
inline constexpr std::string_view kOutsideRootMessage = "the path is not below the kept folder";

// Why a file or directory was left out. The order of the kinds is stable.
struct SkipReason {
  enum class Kind : std::uint8_t {
    GitIgnored = 0,
    Denylisted = 1,
    Binary = 2,
    SecretPattern = 3,
    UserExcluded = 4,
    Unreadable = 5,
    TooLarge = 6,
  };
  Kind kind = Kind::GitIgnored;
  std::string label;       // Denylisted, SecretPattern: the label; Unreadable: the message
  std::uint64_t size = 0;  // TooLarge: the size in bytes

  static SkipReason git_ignored() { return {Kind::GitIgnored, {}, 0}; }
  static SkipReason denylisted(std::string label) { return {Kind::Denylisted, std::move(label), 0}; }
  static SkipReason binary() { return {Kind::Binary, {}, 0}; }
  static SkipReason secret_pattern(std::string label) { return {Kind::SecretPattern, std::move(label), 0}; }
  static SkipReason user_excluded() { return {Kind::UserExcluded, {}, 0}; }
  static SkipReason unreadable(std::string message) { return {Kind::Unreadable, std::move(message), 0}; }
  static SkipReason too_large(std::uint64_t size) { return {Kind::TooLarge, {}, size}; }

  // "matched a .gitignore/.ignore rule", "too large to extract (60 MB)", ...
  std::string message() const;
  // "git_ignored", "denylisted", "binary", "secret_pattern", "user_excluded", "unreadable", "too_large".
  std::string_view code() const;
  bool operator==(const SkipReason&) const = default;
};

struct SnapshotFile {
  std::filesystem::path path;  // the root as given, joined with the entry names
  std::string relative_path;   // below the root, joined by "/"
  std::string content_hash;    // sha256_hex of the whole content
  std::uint64_t size = 0;      // bytes read for the hash
  bool operator==(const SnapshotFile&) const = default;
};

struct SkippedEntry {
  SkipReason reason;
  std::filesystem::path path;
  bool operator==(const SkippedEntry&) const = default;
};

struct FolderSnapshot {
  std::vector<SnapshotFile> files;     // walk order
  std::vector<SkippedEntry> skipped;   // walk order
  // The directories entered that are on another file system than the
  // directory holding them (a drive mounted there), below the root, joined
  // by "/", in walk order.
  std::vector<std::string> mount_points;
  // A bounded walk's drives given up: a step below them did not come back
  // within the bound (relative, joined by "/", in the order met). Neither
  // entered again nor recorded; what the index holds below them stays.
  std::vector<std::string> not_answering;
  // Files whose read a bounded walk gave up on, still out, passed over
  // (relative, ascending): neither read nor recorded; what the index holds
  // of them stays.
  std::vector<std::string> stuck_files;
  // A step on the root's own drive did not come back: nothing else holds.
  bool root_not_answering = false;
};

// The user's own rules for a folder, matched against relative paths; the last
// rule that matches decides.
struct WalkRule {
  enum class Kind : std::uint8_t { Include = 0, Exclude = 1 };
  Kind kind = Kind::Include;
  std::string pattern;
};

// Pieces split at "/" (empty pieces kept): "**" spans any number of pieces, a
// piece with "*" matches on the text before and after its first "*", any
// other piece must be equal. Runs in pattern pieces times path pieces.
bool walk_rule_matches(std::string_view pattern, std::string_view relative_path);

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The whole walk. Never fails: every problem becomes a skipped entry. The
// directories left alone (relative, joined by "/") are neither entered nor
// looked at, and leave no entry: the caller knows why (a drive there that
// does not answer, which any look would wait on).
FolderSnapshot walk_folder_root(const std::filesystem::path& root, std::span<const WalkRule> rules,
                                std::span<const std::string> left_alone = {});

// Where a bounded walk's steps may hang and for how long. `drives`: the
// directories below the root where drives were mounted (relative, joined by
// "/"), each given up whole when a step below it does not come back.
// `step`, when set, is called on the thread of each filesystem step with
// the place it asks (the directory or entry looked at, the file read)
// before the step.
struct WalkBound {
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> drives;
  std::function<void(std::string_view place)> step;
};

// The walk with each filesystem step bounded: the walk runs on a thread of
// its own, and when no step has come back for the bound, the drive that
// holds the oldest step still out (the innermost of `drives` and the mount
// points met that holds it, else the place itself) is given up and the
// folder is walked again without it; the thread left blocked owns copies of
// all it reads with. A step out on the root's own drive gives the walk up.
// The drive given up does not answer, in the reach state
// (folder-index/reach.hpp), until that walk's thread ends, and later walks
// of the same root leave alone each drive where a walk or a read hangs
// without entering it and list it among `not_answering` (or, hung on the
// root's own drive, give up at once), so a drive whose steps hang holds one
// stuck walk however often the folder is walked. A walk given up on a
// file's read holds its drive so too; once the hold runs out, later walks
// pass that file alone over (`stuck_files`) and walk the rest, and read it
// again once its drive has answered since (reach_walk_items_below).
FolderSnapshot walk_folder_root_within(const std::filesystem::path& root, std::span<const WalkRule> rules,
                                       std::span<const std::string> left_alone, const WalkBound& bound);

// Walks dir (root itself or a directory below it, reached without links) into
// snapshot, with the ignore files of the directories above it in `above`.
void walk_folder(const std::filesystem::path& root, const std::filesystem::path& dir, const IgnoreChain& above,
                 std::span<const WalkRule> rules, FolderSnapshot& snapshot,
                 std::span<const std::string> left_alone = {});

// Hashes one file that is opened without following a final link; TooLarge or
// Unreadable when it cannot be listed.
std::expected<SnapshotFile, SkipReason> walk_hash_file(const std::filesystem::path& path, std::string relative_path);

// The walk's own verdict for one path below root: every directory on the way
// is checked as the walk checks it, then the file itself. A path left out
// because of a directory names that directory, as the walk records it.
std::expected<SnapshotFile, SkippedEntry> walk_check_path(const std::filesystem::path& root,
                                                          std::string_view relative_path,
                                                          std::span<const WalkRule> rules);

}  // namespace bv::folder_index
