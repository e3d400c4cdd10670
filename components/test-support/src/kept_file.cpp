#include "test-support/kept_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"

namespace bv::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampBytes = 64 * 1024;

struct Stamp {
  std::string key;
  std::uint64_t count = 0;
};

// "<key>\n<count>\n"; none when the file is missing or not one.
std::optional<Stamp> read_stamp(const fs::path& path) {
  auto text = read_file(path, kStampBytes);
  if (!text) return std::nullopt;
  const std::size_t first = text->find('\n');
  if (first == std::string::npos || text->empty() || text->back() != '\n') return std::nullopt;
  Stamp stamp{text->substr(0, first), 0};
  const char* begin = text->data() + first + 1;
  const char* end = text->data() + text->size() - 1;
  const auto [at, ec] = std::from_chars(begin, end, stamp.count);
  if (ec != std::errc() || at != end || begin == end) return std::nullopt;
  return stamp;
}

Result<UniqueFd> take_lock(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail("cannot open " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("cannot lock " + path.string() + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

Result<KeptFile> kept_file(const KeptFileSpec& spec, const KeptFileCount& count, const KeptFileMake& make) {
  if (spec.name.empty() || spec.name.find('/') != std::string::npos || spec.key.find('\n') != std::string::npos)
    return fail("a kept file needs a plain name and a one-line key");
  std::error_code ec;
  fs::create_directories(spec.folder, ec);
  if (ec) return fail("cannot make " + spec.folder.string() + ": " + ec.message());
  const fs::path lock_path = spec.folder / ".lock";
  auto lock = take_lock(lock_path);
  if (!lock) return fail(lock.error());
  KeptFile kept{spec.folder / spec.name, 0, false, std::move(*lock)};
  const fs::path stamp_path = spec.folder / (spec.name + ".stamp");

  // In place: the stamp names this key and the file holds what it says.
  if (const auto stamp = read_stamp(stamp_path); stamp && stamp->key == spec.key && fs::is_regular_file(kept.path)) {
    if (const auto held = count(kept.path); held && *held == stamp->count) {
      kept.count = *held;
      return kept;
    }
  }

  // Anything an earlier run left (a stale file, its stamp, the work folder
  // of a run that died) goes before the build.
  std::vector<fs::path> earlier;
  for (auto it = fs::directory_iterator(spec.folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path() != lock_path) earlier.push_back(it->path());
  if (ec) return fail("cannot read " + spec.folder.string() + ": " + ec.message());
  for (const fs::path& path : earlier) {
    fs::remove_all(path, ec);
    if (ec) return fail("cannot remove " + path.string() + ": " + ec.message());
  }
  std::string work_name = (spec.folder / "work.XXXXXX").string();
  if (::mkdtemp(work_name.data()) == nullptr)
    return fail("cannot make a work folder in " + spec.folder.string() + ": " + std::strerror(errno));
  const fs::path work = work_name;
  const fs::path partial = work / spec.name;
  auto made = make(partial, work);
  if (made) {
    fs::rename(partial, kept.path, ec);
    if (ec) made = fail("cannot move " + partial.string() + " into place: " + ec.message());
  }
  std::error_code left;
  fs::remove_all(work, left);
  if (!made) return fail(made.error());

  // Checked the way the next run will check it.
  const auto held = count(kept.path);
  if (!held) return fail(held.error());
  if (*held != *made)
    return fail("the file made holds " + std::to_string(*held) + ", its build counted " + std::to_string(*made));
  if (auto written = write_file_atomic(stamp_path, spec.key + "\n" + std::to_string(*held) + "\n", kPublicFileMode);
      !written)
    return fail(written.error());
  kept.count = *held;
  kept.built = true;
  return kept;
}

}  // namespace bv::testing
