/*
 * Installs the speech model's files in a folder and checks them against pinned SHA-256 hashes.
 * ensure downloads what is absent, one file at a time under a process-wide lock, and verify checks
 * the content before a load. Both use a small manifest of sizes and modification times, which lets
 * verify skip hashing a file whose stamp has not changed. When verify finds a wrong hash it
 * deletes the file, so that the next ensure fetches it again. ensure_bpe_vocab separately writes
 * the vocabulary file next to the tokens.
 */
#include "transcription/local/catalogue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/checked_library.hpp"
#include "base/sha256.hpp"
#include "egress/hosts.hpp"
#include "egress/pinned.hpp"

namespace bv::transcription::local {

namespace fs = std::filesystem;

namespace {

// Serialises the download path of every ensure in the process.
std::mutex g_download_lock;

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  // A missing file sets ec as well, and so does a link whose target is gone. A folder of that name
  // counts as existing; verify is what insists on a regular file.
  return !ec;
}

// What the manifest keeps of a file.
struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& p) {
  struct stat st {};
  // stat follows links, so the stamp describes the file that would be read and not the link to it.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Two writes within the
  // same second can thus still differ.
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

using Manifest = std::map<std::string, Stamp, std::less<>>;

// "name\tsize\tmtime_ns" per line; a line that does not parse is ignored.
Manifest read_manifest(const fs::path& dir) {
  Manifest out;
  // A manifest that is absent or cannot be read counts as empty, which makes verify hash every
  // file it reaches.
  auto text = read_file(dir / kManifestName, 64 * 1024);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t t1 = line.find('\t');
    // If there is no first tab, t2 becomes npos as well, so one check covers both.
    const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    Stamp s;
    const std::string_view size = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string_view mtime = line.substr(t2 + 1);
    auto a = std::from_chars(size.data(), size.data() + size.size(), s.size);
    auto b = std::from_chars(mtime.data(), mtime.data() + mtime.size(), s.mtime_ns);
    // Both numbers must use up their whole field. "a", "5", "7" separated by tabs is read as size
    // 5 and time 7, while "5x" as the size drops the line.
    if (a.ec != std::errc() || a.ptr != size.data() + size.size() || b.ec != std::errc() ||
        b.ptr != mtime.data() + mtime.size()) {
      continue;
    }
    out.insert_or_assign(std::string(line.substr(0, t1)), s);
  }
  return out;
}

// A failed manifest write only costs a hash at the next load.
void write_manifest(const fs::path& dir, const Manifest& manifest) {
  std::string text;
  for (const auto& [name, s] : manifest) text += fmt::format("{}\t{}\t{}\n", name, s.size, s.mtime_ns);
  (void)write_file_atomic(dir / kManifestName, text, kPrivateFileMode);
}

void record_verified(const fs::path& dir, std::string_view name) {
  auto s = stamp_of(dir / name);
  if (!s) return;
  // Read again from disk, so that the entries of the other files are kept when this one is added.
  Manifest manifest = read_manifest(dir);
  manifest.insert_or_assign(std::string(name), *s);
  write_manifest(dir, manifest);
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::string speech_model_upstream_base(std::string_view model_hub_host) {
  return fmt::format("https://{}/csukuangfj/{}/resolve/main", model_hub_host, kSpeechModelDirName);
}

SpeechModelSource default_speech_model_source() {
  SpeechModelSource source;
  // The hosts are read when the source is built; a catalogue made earlier keeps the ones it has.
  const egress::EgressHosts hosts = egress::egress_hosts();
  source.mirrors = hosts.mirror_origins();
  source.upstream_base = speech_model_upstream_base(hosts.model_hub);
  source.sleeper = &system_sleeper();
  source.fetch = [](const egress::FetchRequest& request, const egress::FetchProgress& progress,
                    const egress::FetchCancel& cancel) { return egress::egress_fetch(request, progress, cancel); };
  return source;
}

void remove_without_following(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder is removed as a link and its
  // target stays. A path that does not exist sets ec and returns here.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    // remove_all takes links inside as links, never as the folders they name.
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

ModelCatalogue::ModelCatalogue(SpeechModelSource source) : source_(std::move(source)) {}

std::uint64_t ModelCatalogue::total_bytes() const {
  std::uint64_t total = 0;
  for (const SpeechModelFile& f : source_.files) total += f.size;
  return total;
}

fs::path ModelCatalogue::model_dir(const fs::path& folder) const { return folder / kSpeechModelDirName; }

ModelFiles ModelCatalogue::files_in(const fs::path& folder) const {
  const fs::path dir = model_dir(folder);
  // The first four entries must be in the order of ModelFiles' fields. A shorter list gives empty
  // paths instead of reading past the end.
  auto at = [&](std::size_t i) { return i < source_.files.size() ? dir / source_.files[i].name : fs::path(); };
  return ModelFiles{at(0), at(1), at(2), at(3)};
}

// Looks only at whether the files exist. A damaged file still counts as installed until verify
// removes it.
bool ModelCatalogue::is_installed(const fs::path& folder) const {
  const fs::path dir = model_dir(folder);
  return std::all_of(source_.files.begin(), source_.files.end(),
                     [&](const SpeechModelFile& f) { return exists_followed(dir / f.name); });
}

// Returns the paths once every file exists, downloading those that do not. A file already there is
// neither hashed nor replaced, so after a failed download the next call goes on with the files
// still absent.
TranscriptionResult<ModelFiles> ModelCatalogue::ensure(const fs::path& folder, const ProgressFn& progress,
                                                       const CancelFn& cancelled) const {
  if (is_installed(folder)) return files_in(folder);
  std::lock_guard lock(g_download_lock);
  // Checked again under the lock, because another thread may have finished the same download while
  // this one waited.
  if (is_installed(folder)) return files_in(folder);

  const fs::path dir = model_dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(TranscriptionError::model_fetch(
        fmt::format("could not create cache dir: {}", system_text(ec))));
  }

  const std::uint64_t total = total_bytes();
  auto report = [&](std::uint64_t done) {
    // done is capped at the total, because a body can turn out longer than the listed size.
    if (progress) progress(std::min(done, total), total);
  };
  auto is_cancelled = [&] { return cancelled && cancelled(); };

  std::uint64_t done = 0;
  for (const SpeechModelFile& file : source_.files) {
    const fs::path path = dir / file.name;
    if (!exists_followed(path)) {
      const egress::ContentPin pin{std::string(file.sha256), std::string(file.name)};
      const std::string upstream = fmt::format("{}/{}", source_.upstream_base, file.name);
      auto fetch_one = [&](const std::string& url) -> egress::FetchResult {
        // Asked before every fetch, so a cancel also stops the move from one origin to the next.
        if (is_cancelled()) return std::unexpected(egress::FetchError{egress::FetchErrorKind::Cancelled, {}});
        egress::FetchRequest request;
        request.max_bytes = kSpeechModelBodyLimit;
        request.url = url;
        request.destination = kSpeechModelDestination;
        request.purpose = kSpeechModelPurpose;
        request.category = egress::EgressCategory::Model;
        if (!source_.fetch) {
          return std::unexpected(egress::FetchError{egress::FetchErrorKind::Permanent, "no fetch is set up"});
        }
        // Progress counts the finished files plus the bytes of the current one. With files of 10
        // and 20 bytes, half of the second reports 20 of 30.
        return source_.fetch(
            request, [&](std::uint64_t received, std::optional<std::uint64_t>) { report(done + received); },
            is_cancelled);
      };
      Sleeper& sleeper = source_.sleeper != nullptr ? *source_.sleeper : system_sleeper();
      auto body = egress::egress_download_pinned(
          source_.mirrors, pin, upstream,
          [&](std::span<const std::uint8_t> b) { return sha256_hex(b) == file.sha256; }, sleeper, fetch_one);
      if (!body && body.error().kind == egress::FetchErrorKind::Cancelled) {
        // A cancel removes the whole model folder, including files finished earlier, while other
        // failures leave them in place.
        remove_without_following(dir);
        return std::unexpected(TranscriptionError::download_cancelled());
      }
      if (!body) return std::unexpected(TranscriptionError::model_fetch(body.error().text()));
      // Hashed once more right before the write, so nothing is stored on the downloader's word
      // alone.
      const std::string got = sha256_hex(*body);
      if (got != file.sha256) {
        return std::unexpected(TranscriptionError::model_fetch(
            fmt::format("checksum mismatch for {}: expected {}, got {} -- refusing to write a model file that "
                        "doesn't match its pinned hash",
                        file.name, file.sha256, got)));
      }
      fs::path temporary = path;
      // The extension is replaced, not added: "x.onnx" is written through "x.partial".
      temporary.replace_extension("partial");
      if (auto written = egress::egress_write_file_atomic(path, temporary, *body); !written) {
        return std::unexpected(
            TranscriptionError::model_fetch(fmt::format("could not write {}: {}", file.name, written.error())));
      }
      // Must follow the write, since the stamp is taken from the file on disk. It spares the next
      // verify a second hash.
      record_verified(dir, file.name);
    }
    // Files that were already there count with their listed size too, so the last report reaches
    // the total.
    done += file.size;
    report(done);
  }

  // Reached only after every file is in place, so a failed download does not remove the leftovers.
  for (std::string_view leftover : kSpeechModelLeftovers) remove_without_following(folder / leftover);
  return files_in(folder);
}

// Stops at the first file that fails. Files before it keep their new manifest entries, because the
// manifest is written before the failure is returned.
TranscriptionResult<void> ModelCatalogue::verify(const fs::path& folder) const {
  const fs::path dir = model_dir(folder);
  Manifest manifest = read_manifest(dir);
  bool changed = false;
  std::optional<TranscriptionError> failure;
  for (const SpeechModelFile& file : source_.files) {
    const fs::path path = dir / file.name;
    // Taken before the hash. If the file changes during hashing, the recorded stamp no longer fits
    // and the next call hashes it again.
    const std::optional<Stamp> now = stamp_of(path);
    if (!now) {
      failure = TranscriptionError::model_load(fmt::format("{} is missing or not a regular file", path.string()));
      break;
    }
    auto recorded = manifest.find(file.name);
    // The same size and modification time stand in for the hash, which would mean reading the
    // whole file.
    if (recorded != manifest.end() && recorded->second == *now) continue;
    auto digest = sha256_file_hex(path);
    if (digest && *digest == file.sha256) {
      manifest.insert_or_assign(std::string(file.name), *now);
      changed = true;
      continue;
    }
    if (recorded != manifest.end()) {
      // The old entry must go, or a later file with that same stamp would pass without a hash.
      manifest.erase(recorded);
      changed = true;
    }
    // A file that could not be read is left in place, since nothing shows that its content is
    // wrong; only a real mismatch below deletes it.
    if (!digest) {
      failure = TranscriptionError::model_load(digest.error());
      break;
    }
    remove_without_following(path);
    failure = TranscriptionError::model_load(fmt::format(
        "{} does not match its pinned SHA-256; it was removed and will be downloaded again", file.name));
    break;
  }
  if (changed) write_manifest(dir, manifest);
  if (failure) return std::unexpected(*failure);
  return {};
}

std::optional<fs::path> ModelCatalogue::ensure_bpe_vocab(const fs::path& tokens_path) {
  return ensure_bpe_vocab(tokens_path, builtin_bpe_vocab());
}

// Returns the path of the vocabulary file, writing it on first use. An existing file is returned
// as it is, without comparing its content. nullopt is not an error: LocalEngine::load then goes on
// without the vocabulary.
std::optional<fs::path> ModelCatalogue::ensure_bpe_vocab(const fs::path& tokens_path, std::string_view vocabulary) {
  const fs::path dir = tokens_path.parent_path();
  if (dir.empty()) return std::nullopt;
  const fs::path target = dir / kBpeVocabName;
  if (exists_followed(target)) return target;
  // Without the published vocabulary the recognizer runs without the BPE unit.
  if (vocabulary.empty()) return std::nullopt;
  fs::path temporary = target;
  temporary.replace_extension("partial");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(vocabulary.data());
  if (!egress::egress_write_file_atomic(target, temporary, std::span<const std::uint8_t>(bytes, vocabulary.size()))) {
    return std::nullopt;
  }
  return target;
}

}  // namespace bv::transcription::local
