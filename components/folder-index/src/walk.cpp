// The folder walk: an explicit stack of open directories, the ignore chain,
// the built-in lists and the single-open file steps shared with the check of
// one path.
#include "folder-index/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/sha256.hpp"
#include "base/thread.hpp"
#include "doc-extract/extract.hpp"
#include "doc-extract/text.hpp"
#include "folder-index/reach.hpp"
#include "fd.hpp"
#include "open_file.hpp"
#include "walk_lists.hpp"

namespace bv::folder_index {

namespace fs = std::filesystem;
using detail::OpenFile;
using detail::open_failure;

std::string SkipReason::message() const {
  switch (kind) {
    case Kind::GitIgnored: return "matched a .gitignore/.ignore rule";
    case Kind::Denylisted: return fmt::format("built-in denylist ({})", label);
    case Kind::Binary: return "detected as binary content";
    case Kind::SecretPattern: return fmt::format("matches the secret-file pattern \"{}\"", label);
    case Kind::UserExcluded: return "excluded by a user rule";
    case Kind::Unreadable: return fmt::format("could not be read: {}", label);
    case Kind::TooLarge: return fmt::format("too large to extract ({} MB)", size / 1'048'576);
  }
  return {};
}

std::string_view SkipReason::code() const {
  switch (kind) {
    case Kind::GitIgnored: return "git_ignored";
    case Kind::Denylisted: return "denylisted";
    case Kind::Binary: return "binary";
    case Kind::SecretPattern: return "secret_pattern";
    case Kind::UserExcluded: return "user_excluded";
    case Kind::Unreadable: return "unreadable";
    case Kind::TooLarge: return "too_large";
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) { return bv::sha256_hex(bytes); }

namespace {

std::vector<std::string_view> split_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

bool piece_matches(std::string_view piece, std::string_view text) {
  const std::size_t star = piece.find('*');
  if (star == std::string_view::npos) return piece == text;
  const std::string_view before = piece.substr(0, star);
  const std::string_view after = piece.substr(star + 1);
  return text.size() >= before.size() + after.size() && text.starts_with(before) && text.ends_with(after);
}

}  // namespace

bool walk_rule_matches(std::string_view pattern, std::string_view relative_path) {
  const auto pattern_pieces = split_pieces(pattern);
  const auto path_pieces = split_pieces(relative_path);
  const std::size_t n = path_pieces.size();
  // reach[j]: the pattern pieces so far can consume exactly the first j path pieces.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const std::string_view piece : pattern_pieces) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (piece == "**") {
      bool on = false;
      for (std::size_t j = 0; j <= n; ++j) {
        on = on || reach[j];
        next[j] = on;
        any = any || on;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (reach[j] && piece_matches(piece, path_pieces[j])) next[j + 1] = any = 1;
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

namespace {

std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append("/").append(name);
  return out;
}

// The ignore files and the built-in list for a directory entry. The user's
// rules are never applied to directories.
std::optional<SkipReason> directory_verdict(std::string_view name, std::string_view rel, const IgnoreChain& chain) {
  if (denylisted_directory(name)) return SkipReason::denylisted(std::string(name));
  if (chain.ignored(rel, true)) return SkipReason::git_ignored();
  return std::nullopt;
}

std::optional<SkipReason> name_steps(std::string_view name, std::string_view rel, const IgnoreChain& chain) {
  if (chain.ignored(rel, false)) return SkipReason::git_ignored();
  if (std::find(kLockFiles.begin(), kLockFiles.end(), name) != kLockFiles.end()) {
    return SkipReason::denylisted(std::string(name));
  }
  for (const std::string_view suffix : kBundleSuffixes) {
    if (name.ends_with(suffix)) return SkipReason::denylisted(fmt::format("*{}", suffix));
  }
  return std::nullopt;
}

std::optional<SkipReason> secret_name(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  for (const std::string_view prefix : kSecretPrefixes) {
    if (name.starts_with(prefix)) return SkipReason::secret_pattern(fmt::format("{}*", prefix));
  }
  for (const std::string_view suffix : kSecretSuffixes) {
    if (name.ends_with(suffix)) return SkipReason::secret_pattern(fmt::format("*{}", suffix));
  }
  return std::nullopt;
}

// The last rule that matches decides.
std::optional<WalkRule::Kind> rule_verdict(std::span<const WalkRule> rules, std::string_view rel) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (walk_rule_matches(it->pattern, rel)) return it->kind;
  }
  return std::nullopt;
}

// What the file steps decide from names alone: left out, or read with or
// without the binary test and the secret names (an include rule skips them).
struct ReadPlan {
  bool checked = true;  // binary test and secret names apply
  bool known = false;   // a known kind passes the binary test
};

std::variant<SkipReason, ReadPlan> name_decision(std::string_view name, std::string_view rel,
                                                 const IgnoreChain& chain, std::span<const WalkRule> rules) {
  const auto rule = rule_verdict(rules, rel);
  if (rule == WalkRule::Kind::Exclude) return SkipReason::user_excluded();
  if (rule == WalkRule::Kind::Include) return ReadPlan{false, false};
  if (auto skip = name_steps(name, rel, chain)) return std::move(*skip);
  const std::string_view ext = extension_of(name);
  return ReadPlan{true, doc_extract::is_extractable_extension(ext) || doc_extract::is_image_extension(ext)};
}

// The steps that read the file: one open for the binary test and the hash.
std::expected<SnapshotFile, SkipReason> read_steps(int dir_fd, const std::string& name, const ReadPlan& plan,
                                                   fs::path path, std::string rel,
                                                   const std::function<void()>& moved = {}) {
  auto file = OpenFile::open(dir_fd, name.c_str());
  if (!file) return std::unexpected(std::move(file.error()));
  if (plan.checked) {
    const auto nul = file->head_has_nul();
    if (!nul) return std::unexpected(nul.error());
    if (*nul && !plan.known) return std::unexpected(SkipReason::binary());
    if (auto skip = secret_name(name)) return std::unexpected(std::move(*skip));
  }
  return file->hash(std::move(path), std::move(rel), moved);
}

// The filesystem steps out of a bounded walk, each with the place it asks,
// and when a step last came back. A walk given up stops at its next step.
class StepWatch {
 public:
  explicit StepWatch(std::function<void(std::string_view)> hook) : hook_(std::move(hook)) {}

  // The place and the file read (none for a directory's step) are views
  // of the caller's, which stay as they are while its step is out.
  std::uint64_t begin(std::string_view place, std::string_view file) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_++;
      out_.push_back({id, place, file});
    }
    if (hook_) hook_(file.empty() ? place : file);
    return id;
  }
  void end(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      out_.erase(std::find_if(out_.begin(), out_.end(), [&](const Out& step) { return step.id == id; }));
    }
    moved();
  }
  // A step still out shows it moves (a piece of a file read).
  void moved() { last_.store(now(), std::memory_order_relaxed); }
  void mount(const std::string& rel) {
    std::lock_guard lock(mutex_);
    mounts_.push_back(rel);
  }
  bool given_up() const { return given_up_.load(std::memory_order_relaxed); }
  void finish(FolderSnapshot snapshot) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(snapshot);
    }
    done_cv_.notify_all();
  }

  // The walk's snapshot once it ends, or, once no step has come back for
  // `timeout`, the place of the oldest step out, the file it read if any,
  // and the mount points met (the walk is then given up).
  struct Stalled {
    std::string place;
    std::string file;
    std::vector<std::string> mounts;
  };
  std::variant<FolderSnapshot, Stalled> wait(std::chrono::nanoseconds timeout) {
    using Steady = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    moved();
    while (!result_) {
      // Quiet only while a step is out: a walk between steps is busy.
      if (out_.empty()) moved();
      const Steady::time_point last{Steady::duration(last_.load(std::memory_order_relaxed))};
      if (!out_.empty() && Steady::now() - last >= timeout) {
        given_up_.store(true);
        return Stalled{std::string(out_.front().place), std::string(out_.front().file), mounts_};
      }
      done_cv_.wait_until(lock, last + timeout);
    }
    return std::move(*result_);
  }

 private:
  static std::chrono::steady_clock::rep now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  std::function<void(std::string_view)> hook_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  struct Out {
    std::uint64_t id;
    std::string_view place;
    std::string_view file;
  };
  std::vector<Out> out_;  // oldest first
  std::uint64_t next_ = 0;
  std::atomic<std::chrono::steady_clock::rep> last_{now()};
  std::vector<std::string> mounts_;
  std::optional<FolderSnapshot> result_;
  std::atomic<bool> given_up_ = false;
};

// One step of a bounded walk (none for a walk without a bound).
class Step {
 public:
  Step(StepWatch* watch, std::string_view place, std::string_view file = {}) : watch_(watch) {
    if (watch_) id_ = watch_->begin(place, file);
  }
  ~Step() {
    if (watch_) watch_->end(id_);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  StepWatch* watch_;
  std::uint64_t id_ = 0;
};

std::string_view parent_rel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

// One file waiting to be read, with its directory kept open.
struct ReadJob {
  std::shared_ptr<Fd> dir;
  std::string name;
  ReadPlan plan;
  fs::path path;
  std::string rel;
  std::expected<SnapshotFile, SkipReason> result = std::unexpected(SkipReason{});
  StepWatch* watch = nullptr;

  void run() {
    if (watch && watch->given_up()) {
      dir.reset();
      return;
    }
    const Step step(watch, parent_rel(rel), rel);
    std::function<void()> moved;
    if (watch) moved = [w = watch] { w->moved(); };
    auto done = catch_panic("folder walk", [&] { return read_steps(dir->get(), name, plan, path, rel, moved); });
    result = done ? std::move(*done) : std::unexpected(SkipReason::unreadable(done.error().message));
    dir.reset();
  }
};

// A few helper threads that read jobs beside the walking thread. Results land
// in each job, so the walk order is kept.
class ReadPool {
 public:
  explicit ReadPool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) threads_.push_back(spawn_named("folder-walk", [this] { helper(); }));
  }
  ~ReadPool() {
    {
      std::lock_guard l(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(std::span<ReadJob> jobs) {
    {
      std::lock_guard l(mutex_);
      jobs_ = jobs;
      next_.store(0);
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock l(mutex_);
    idle_.wait(l, [&] { return busy_ == 0; });
    jobs_ = {};
  }

 private:
  void work() {
    while (true) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= jobs_.size()) return;
      jobs_[i].run();
    }
  }
  void helper() {
    std::uint64_t seen = 0;
    while (true) {
      {
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      work();
      {
        std::lock_guard l(mutex_);
        --busy_;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> threads_;
  std::span<ReadJob> jobs_;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// Files wait in batches of this many, each holding its directory open.
constexpr std::size_t kReadBatch = 256;

std::size_t read_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min<std::size_t>(3, cores - 1);
}

enum class EntryType { Regular, Directory, Other };

std::expected<EntryType, int> entry_type(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  return EntryType::Other;
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

// Lists an open directory; entries are sorted by their name bytes.
std::expected<std::vector<DirEntry>, int> list_directory(int dir_fd) {
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return std::unexpected(err);
  }
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // An entry that fails while listing is dropped; the rest stands.
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Opens a directory entry without following a link.
// A directory swapped for something else since it was listed is not entered.
std::expected<Fd, SkipReason> open_subdirectory(int parent_fd, const char* name) {
  Fd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOTDIR) return std::unexpected(SkipReason::unreadable(std::string(kNotRegularFileMessage)));
  if (!fd) return std::unexpected(open_failure(errno));
  return fd;
}

class Walker {
 public:
  Walker(const fs::path& base, std::span<const WalkRule> rules, FolderSnapshot& out,
         std::span<const std::string> left_alone, StepWatch* watch)
      : base_(base), rules_(rules), out_(out), left_alone_(left_alone), watch_(watch) {}

  // dir_rel: the directory's path below the root; base_ names that same
  // directory, so entry paths are base_ joined with what follows dir_rel.
  void run(Fd dir_fd, std::string dir_rel, IgnoreChain chain) {
    walk(std::move(dir_fd), std::move(dir_rel), std::move(chain));
    flush();
  }

 private:
  static constexpr std::size_t kNoJob = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t job = kNoJob;
    SkippedEntry skip;
  };

  void walk(Fd dir_fd, std::string dir_rel, IgnoreChain chain) {
    chain_ = std::move(chain);
    base_rel_len_ = dir_rel.size();
    rel_ = std::move(dir_rel);
    if (!enter(std::move(dir_fd))) return;
    while (!stack_.empty()) {
      if (watch_ && watch_->given_up()) {
        stack_.clear();
        return;
      }
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        stack_.pop_back();
        chain_.pop();
        continue;
      }
      rel_.resize(f.rel_len);
      DirEntry& e = f.entries[f.next++];
      entry(f, e);
    }
  }

  // Frames keep only the length of their relative path, so a deep tree holds
  // one copy of the path, not one per level.
  struct Frame {
    std::shared_ptr<Fd> fd;
    std::size_t rel_len;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    std::optional<dev_t> device;  // the file system it is on
  };

  fs::path path_of(std::string_view rel) const {
    if (rel.size() <= base_rel_len_) return base_;
    rel.remove_prefix(base_rel_len_ == 0 ? 0 : base_rel_len_ + 1);
    return base_ / fs::path(std::string(rel));
  }

  // Records the entry at rel_.
  void skip(SkipReason reason) { slots_.push_back({kNoJob, {std::move(reason), path_of(rel_)}}); }

  void read_later(const std::shared_ptr<Fd>& dir, const std::string& name, const ReadPlan& plan) {
    slots_.push_back({jobs_.size(), {}});
    jobs_.push_back({dir, name, plan, path_of(rel_), rel_, std::unexpected(SkipReason{}), watch_});
    if (jobs_.size() >= kReadBatch) flush();
  }

  // Reads the waiting files (on the pool once there are enough to share),
  // then hands every entry recorded so far to the snapshot in walk order:
  // files and skipped entries each keep it.
  void flush() {
    if (jobs_.size() >= kReadBatch / 4 && !pool_ && read_helpers() > 0) pool_.emplace(read_helpers());
    if (pool_ && jobs_.size() > 1) {
      pool_->run(jobs_);
    } else {
      for (ReadJob& job : jobs_) job.run();
    }
    for (Slot& slot : slots_) {
      if (slot.job == kNoJob) {
        out_.skipped.push_back(std::move(slot.skip));
        continue;
      }
      ReadJob& job = jobs_[slot.job];
      if (job.result) {
        out_.files.push_back(std::move(*job.result));
      } else {
        out_.skipped.push_back({std::move(job.result.error()), std::move(job.path)});
      }
    }
    slots_.clear();
    jobs_.clear();
  }

  // parent_device: the file system of the directory holding it, when known;
  // a directory on another one is where a drive is mounted.
  bool enter(Fd fd, std::optional<dev_t> parent_device = std::nullopt) {
    const Step step(watch_, rel_);
    auto entries = list_directory(fd.get());
    if (!entries) {
      skip(SkipReason::unreadable(os_error_text(entries.error())));
      return false;
    }
    std::optional<dev_t> device;
    if (struct stat st {}; ::fstat(fd.get(), &st) == 0) device = st.st_dev;
    if (device && parent_device && *device != *parent_device) {
      out_.mount_points.push_back(rel_);
      if (watch_) watch_->mount(rel_);
    }
    chain_.push(read_ignore_files(fd.get(), rel_));
    // A directory with nothing left to list needs no descriptor.
    if (entries->empty()) fd.reset();
    stack_.push_back({std::make_shared<Fd>(std::move(fd)), rel_.size(), std::move(*entries), 0, device});
    return true;
  }

  // Handles one entry of frame f; may push a frame (f is not used after that).
  // Paths are built only for what is recorded: a deep tree would otherwise
  // parse a long path at every level.
  void entry(Frame& f, DirEntry& e) {
    if (!rel_.empty()) rel_.push_back('/');
    rel_.append(e.name);
    if (!doc_extract::is_valid_utf8(e.name)) {
      skip(SkipReason::unreadable(std::string(kInvalidNameMessage)));
      return;
    }
    // Before its type is asked: that may look at it.
    if (!left_alone_.empty() && std::find(left_alone_.begin(), left_alone_.end(), rel_) != left_alone_.end()) return;
    const auto type = [&] {
      const Step step(e.type == DT_UNKNOWN ? watch_ : nullptr, rel_);
      return entry_type(f.fd->get(), e.name.c_str(), e.type);
    }();
    if (!type) {
      skip(SkipReason::unreadable(os_error_text(type.error())));
      return;
    }
    switch (*type) {
      case EntryType::Regular: {
        auto decision = name_decision(e.name, rel_, chain_, rules_);
        if (auto* reason = std::get_if<SkipReason>(&decision)) {
          skip(std::move(*reason));
        } else {
          read_later(f.fd, e.name, std::get<ReadPlan>(decision));
        }
        return;
      }
      case EntryType::Directory: {
        if (auto reason = directory_verdict(e.name, rel_, chain_)) {
          skip(std::move(*reason));
          return;
        }
        auto fd = [&] {
          const Step step(watch_, rel_);
          return open_subdirectory(f.fd->get(), e.name.c_str());
        }();
        // The parent's descriptor is not needed once its last entry is taken
        // (waiting reads keep their own share), so a deep chain of single
        // directories holds few descriptors.
        if (f.next == f.entries.size()) f.fd.reset();
        if (!fd) {
          skip(std::move(fd.error()));
          return;
        }
        enter(std::move(*fd), f.device);
        return;
      }
      case EntryType::Other:
        skip(SkipReason::unreadable(std::string(kNotRegularFileMessage)));
        return;
    }
  }

  const fs::path& base_;
  std::size_t base_rel_len_ = 0;
  std::span<const WalkRule> rules_;
  FolderSnapshot& out_;
  std::span<const std::string> left_alone_;
  StepWatch* watch_;
  IgnoreChain chain_;
  std::string rel_;
  std::vector<Frame> stack_;
  std::vector<Slot> slots_;
  std::vector<ReadJob> jobs_;
  std::optional<ReadPool> pool_;
};

std::string relative_below(const fs::path& root, const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || rel == ".") return {};
  return rel.generic_string();
}

bool plain_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (const std::string_view piece : split_pieces(rel)) {
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  return true;
}

}  // namespace

namespace {

void walk_watched(const fs::path& root, const fs::path& dir, const IgnoreChain& above, std::span<const WalkRule> rules,
                  FolderSnapshot& snapshot, std::span<const std::string> left_alone, StepWatch* watch) {
  const std::string rel = relative_below(root, dir);
  Fd fd;
  int err = 0;
  {
    const Step step(watch, rel);
    fd = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    err = errno;
  }
  if (!fd) {
    snapshot.skipped.push_back({SkipReason::unreadable(os_error_text(err)), dir});
    return;
  }
  Walker(dir, rules, snapshot, left_alone, watch).run(std::move(fd), rel, above);
}

bool holds(std::string_view dir, std::string_view place) {
  return place == dir || (place.size() > dir.size() && place.starts_with(dir) && place[dir.size()] == '/');
}

// The drive that answers for a place: the innermost directory of a drive
// holding it, else the place itself; none for the root's own.
std::optional<std::string> drive_of(std::string_view place, std::span<const std::string> drives,
                                    std::span<const std::string> met) {
  std::optional<std::string> best;
  for (const auto* list : {&drives, &met}) {
    for (const std::string& dir : *list) {
      if (!dir.empty() && holds(dir, place) && (!best || dir.size() > best->size())) best = dir;
    }
  }
  if (!best && !place.empty()) best = std::string(place);
  return best;
}

// Walks given up, one for each drive given up, before the root is taken for
// not answering.
constexpr std::size_t kMostDrivesGivenUp = 16;

}  // namespace

void walk_folder(const fs::path& root, const fs::path& dir, const IgnoreChain& above,
                 std::span<const WalkRule> rules, FolderSnapshot& snapshot, std::span<const std::string> left_alone) {
  walk_watched(root, dir, above, rules, snapshot, left_alone, nullptr);
}

FolderSnapshot walk_folder_root_within(const fs::path& root, std::span<const WalkRule> rules,
                                       std::span<const std::string> left_alone, const WalkBound& bound) {
  std::vector<std::string> alone(left_alone.begin(), left_alone.end());
  std::vector<std::string> given_up;
  const Instant began = reach_now();
  const auto give_up = [&](std::string drive) {
    if (std::find(alone.begin(), alone.end(), drive) != alone.end()) return;
    alone.push_back(drive);
    given_up.push_back(std::move(drive));
  };
  // A drive where a walk or a read hangs does not answer yet, unless it has
  // hung there so long that it is tried again.
  for (std::string& drive : reach_hung_below(root)) {
    if (reach_may_try(drive.empty() ? root : root / drive)) continue;
    if (drive.empty()) {
      FolderSnapshot none;
      none.root_not_answering = true;
      return none;
    }
    give_up(std::move(drive));
  }
  // A step a walk was given up on and that is still out would hold this walk
  // the same way: passed over, with what the index holds below it, while
  // the rest is walked.
  for (std::string& drive : reach_walks_out_below(root))
    if (!drive.empty()) give_up(std::move(drive));
  // A file whose read a walk was given up on and that is still out is
  // passed over alone, with what the index holds of it, once its directory
  // is no longer held; one whose place has answered since is read again,
  // and passed over alone should it hang again.
  const StuckWalkItems items = reach_walk_items_below(root);
  std::vector<std::string> passed_over;
  const auto pass_over = [&](const std::string& file) {
    alone.push_back(file);
    passed_over.push_back(file);
  };
  for (const std::string& file : items.stuck) pass_over(file);
  while (true) {
    // Everything the walk reads with is its own: a walk left blocked
    // touches nothing of the caller's.
    struct Run {
      Run(fs::path r, std::span<const WalkRule> w, std::vector<std::string> a, std::function<void(std::string_view)> hook)
          : root(std::move(r)), rules(w.begin(), w.end()), alone(std::move(a)), watch(std::move(hook)) {}
      fs::path root;
      std::vector<WalkRule> rules;
      std::vector<std::string> alone;
      StepWatch watch;
      std::mutex mutex;
      bool thread_ended = false;
      // The drive it was given up on, hung there until the thread ends.
      std::optional<std::pair<fs::path, ReachWorkHandle>> hung_on;
    };
    auto run = std::make_shared<Run>(root, rules, alone, bound.step);
    const auto walk = [run] {
      // However the walk ends, its step is back: the drive it was given up
      // on answers again.
      struct Ended {
        Run& run;
        ~Ended() {
          std::lock_guard lock(run.mutex);
          run.thread_ended = true;
          if (run.hung_on) reach_work_end(run.hung_on->first, run.hung_on->second);
        }
      } ended{*run};
      FolderSnapshot snapshot;
      walk_watched(run->root, run->root, IgnoreChain{}, run->rules, snapshot, run->alone, &run->watch);
      run->watch.finish(std::move(snapshot));
    };
    try {
      spawn_named("folder-walk", walk).detach();
    } catch (const std::system_error&) {
      walk();  // no thread to be had: walked here, unbounded, as before
    }
    auto ended = run->watch.wait(bound.timeout);
    if (auto* snapshot = std::get_if<FolderSnapshot>(&ended)) {
      // Every place it walked answered: what hung there before it holds
      // its own thread, no longer the place.
      for (const std::string& place : reach_out_below(root)) {
        const bool walked =
            std::none_of(alone.begin(), alone.end(), [&](const std::string& dir) { return holds(dir, place); });
        if (walked) reach_answered(place.empty() ? root : root / place, began);
      }
      snapshot->not_answering = std::move(given_up);
      std::sort(passed_over.begin(), passed_over.end());
      snapshot->stuck_files = std::move(passed_over);
      return std::move(*snapshot);
    }
    const auto& stalled = std::get<StepWatch::Stalled>(ended);
    auto drive = drive_of(stalled.place, bound.drives, stalled.mounts);
    {
      // The drive does not answer until the walk's thread ends, unless it
      // already has.
      std::lock_guard lock(run->mutex);
      if (!run->thread_ended) {
        const fs::path at = drive ? root / *drive : root;
        auto work = reach_work_begin(at, WorkKind::Walk, stalled.file);
        reach_work_hung(at, work);
        run->hung_on.emplace(at, std::move(work));
      }
    }
    const bool tried_again = !stalled.file.empty() &&
                             std::binary_search(items.tried_again.begin(), items.tried_again.end(), stalled.file);
    if (tried_again && std::find(alone.begin(), alone.end(), stalled.file) == alone.end()) {
      pass_over(stalled.file);
      continue;
    }
    if (!drive || given_up.size() >= kMostDrivesGivenUp ||
        std::find(alone.begin(), alone.end(), *drive) != alone.end()) {
      FolderSnapshot none;
      none.root_not_answering = true;
      none.not_answering = std::move(given_up);
      return none;
    }
    alone.push_back(*drive);
    given_up.push_back(std::move(*drive));
  }
}

FolderSnapshot walk_folder_root(const fs::path& root, std::span<const WalkRule> rules,
                                std::span<const std::string> left_alone) {
  FolderSnapshot snapshot;
  walk_folder(root, root, IgnoreChain{}, rules, snapshot, left_alone);
  return snapshot;
}

std::expected<SnapshotFile, SkipReason> walk_hash_file(const fs::path& path, std::string relative_path) {
  auto file = OpenFile::open(AT_FDCWD, path.c_str());
  if (!file) return std::unexpected(std::move(file.error()));
  return file->hash(path, std::move(relative_path));
}

std::expected<SnapshotFile, SkippedEntry> walk_check_path(const fs::path& root, std::string_view relative_path,
                                                          std::span<const WalkRule> rules) {
  const auto left_out = [](SkipReason reason, fs::path path) {
    return std::unexpected(SkippedEntry{std::move(reason), std::move(path)});
  };
  const fs::path full = root / fs::path(std::string(relative_path));
  if (!plain_relative_path(relative_path)) return left_out(SkipReason::unreadable(std::string(kOutsideRootMessage)), full);

  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return left_out(SkipReason::unreadable(os_error_text(errno)), root);
  IgnoreChain chain;
  chain.push(read_ignore_files(dir.get(), ""));

  const auto pieces = split_pieces(relative_path);
  fs::path path = root;
  std::string rel;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string name(pieces[i]);
    path /= name;
    rel = join_rel(rel, name);
    if (!doc_extract::is_valid_utf8(name)) return left_out(SkipReason::unreadable(std::string(kInvalidNameMessage)), path);
    const auto type = entry_type(dir.get(), name.c_str(), DT_UNKNOWN);
    if (!type) return left_out(SkipReason::unreadable(os_error_text(type.error())), path);
    const bool last = i + 1 == pieces.size();
    if (*type == EntryType::Other) return left_out(SkipReason::unreadable(std::string(kNotRegularFileMessage)), path);
    if (*type == EntryType::Regular) {
      if (!last) return left_out(SkipReason::unreadable(os_error_text(ENOTDIR)), full);
      auto decision = name_decision(name, rel, chain, rules);
      if (auto* reason = std::get_if<SkipReason>(&decision)) return left_out(std::move(*reason), path);
      auto result = read_steps(dir.get(), name, std::get<ReadPlan>(decision), path, rel);
      if (!result) return left_out(std::move(result.error()), path);
      return std::move(*result);
    }
    if (auto reason = directory_verdict(name, rel, chain)) return left_out(std::move(*reason), path);
    if (last) return left_out(SkipReason::unreadable(os_error_text(EISDIR)), path);
    auto sub = open_subdirectory(dir.get(), name.c_str());
    if (!sub) return left_out(std::move(sub.error()), path);
    chain.push(read_ignore_files(sub->get(), rel));
    dir = std::move(*sub);
  }
  return left_out(SkipReason::unreadable(std::string(kOutsideRootMessage)), full);
}

}  // namespace bv::folder_index
