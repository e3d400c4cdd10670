#pragma once
// A file a benchmark makes once and keeps in a folder between runs (an index
// that takes minutes to build). Runs that share the folder take turns under
// its lock; a file is built in a work folder of its own and renamed into
// place whole, and its stamp (what it was made from and the count it holds)
// is checked against the file itself before it is used, so a file left by
// an interrupted or overlapping run is built again instead of measured.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace bv::testing {

struct KeptFileSpec {
  std::filesystem::path folder;  // the file's alone, made when missing: what else it holds goes with a rebuild
  std::string name;              // the file's name in the folder; its stamp is "<name>.stamp"
  std::string key;               // one line: what the file is made from
};

// What the file holds as its stamp counts it (the rows of an index), read
// from the file itself.
using KeptFileCount = std::function<Result<std::uint64_t>(const std::filesystem::path& file)>;
// Makes the file at `file`, with `work` (a fresh folder of its own) for
// whatever the build needs beside it; the count it made.
using KeptFileMake =
    std::function<Result<std::uint64_t>(const std::filesystem::path& file, const std::filesystem::path& work)>;

// The file in place, held as checked while this lives: the folder's lock
// stays taken until release() or the end, so no other run replaces the file
// while it is read or copied.
struct KeptFile {
  std::filesystem::path path;
  std::uint64_t count = 0;
  bool built = false;  // made by this call, not found in place
  UniqueFd lock;
  void release() { lock.reset(); }
};

// The file named by `spec`: found in place when its stamp has the key and
// the count the file holds, else made anew by `make` (what an earlier run
// left in the folder goes first). Waits while another run holds the folder.
Result<KeptFile> kept_file(const KeptFileSpec& spec, const KeptFileCount& count, const KeptFileMake& make);

}  // namespace bv::testing
