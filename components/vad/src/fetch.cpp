// The pinned model file: checked in place, downloaded through the egress gate
// when missing or damaged, written atomically.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "vad/model.hpp"

namespace bv::vad {

namespace fs = std::filesystem;

// Puts the pinned Silero VAD model into a folder and returns its path, or a VadError that text()
// turns into a sentence. A cached copy is accepted only if its size and SHA-256 both match the
// pin. Otherwise the mirrors and the optional upstream go to egress_download_pinned, and the body
// is hashed once more before it is written. The one-argument ensure_vad_model fills in the
// product's hosts, system sleeper and gate fetch, then calls the full one.
std::string VadError::text() const {
  switch (kind) {
    case Kind::Load:
      return fmt::format("could not load Silero VAD model: {}", message);
    case Kind::Inference:
      return fmt::format("Silero VAD inference failed: {}", message);
    case Kind::FrameSize:
      return fmt::format("expected a {}-sample frame, got {}", expected, got);
    case Kind::Fetch:
      return fmt::format("could not fetch Silero VAD model: {}", message);
  }
  return message;
}

// The model's public origin below the raw-file host setting.
constexpr std::string_view kUpstreamPath = "/snakers4/silero-vad/v5.1/src/silero_vad/data/silero_vad.onnx";

// The options move into the returned closure, so it stays usable after this call. Capping the body
// at kModelBytes makes an origin that sends more than the pinned size fail.
egress::PinFetch vad_model_fetch(egress::GateOptions options) {
  return [options = std::move(options)](const std::string& url) {
    egress::FetchRequest request;
    request.max_bytes = kModelBytes;
    request.url = url;
    request.destination = "model-host";
    request.purpose = kModelPurpose;
    request.category = egress::EgressCategory::Model;
    return egress::egress_fetch_simple(request, options);
  };
}

VadModelDownload default_vad_model_download() {
  const egress::EgressHosts hosts = egress::egress_hosts();
  VadModelDownload d;
  d.mirrors = hosts.mirror_origins();
  d.upstream = "https://" + hosts.raw_files + std::string(kUpstreamPath);
  d.sleeper = &system_sleeper();
  d.fetch = vad_model_fetch();
  return d;
}

std::expected<fs::path, VadError> ensure_vad_model(const fs::path& folder) {
  return ensure_vad_model(folder, default_vad_model_download());
}

namespace {

// One mutex serves the whole process, so calls for different folders also wait for each other.
std::mutex& model_mutex() {
  static std::mutex m;
  return m;
}

enum class Cached { Intact, Replace };

// A file of another size than the pin's is damaged without being read: the
// folder is outside input and may hold anything.
std::expected<Cached, VadError> check_cached(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Cached::Replace;  // missing or not examinable
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != kModelBytes) return Cached::Replace;
  // A file of the right size that cannot be read ends the call with an error; it is not downloaded
  // over.
  auto bytes = read_file(path, kModelBytes);
  if (!bytes) return std::unexpected(VadError::fetch(fmt::format("could not read cached model: {}", bytes.error())));
  return sha256_hex(*bytes) == kModelSha256 ? Cached::Intact : Cached::Replace;
}

}  // namespace

std::expected<fs::path, VadError> ensure_vad_model(const fs::path& folder, const VadModelDownload& download) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(VadError::fetch(fmt::format("could not create cache dir: {}", ec.message())));
  const fs::path path = folder / kModelFileName;

  // Held from the check to the write: a second caller waits out the download, then finds the file
  // intact.
  std::lock_guard lock(model_mutex());
  auto cached = check_cached(path);
  if (!cached) return std::unexpected(cached.error());
  if (*cached == Cached::Intact) return path;

  // Tested only after the cache check, so an intact file needs no download set up.
  if (download.sleeper == nullptr || !download.fetch) {
    return std::unexpected(VadError::fetch("no download of the model is set up"));
  }
  const egress::ContentPin pin{std::string(kModelSha256), std::string(kModelFileName)};
  // Only a view into download.upstream, which outlives the call below.
  std::optional<std::string_view> upstream;
  if (download.upstream) upstream = *download.upstream;
  auto body = egress::egress_download_pinned(
      download.mirrors, pin, upstream,
      [&pin](std::span<const std::uint8_t> b) { return egress::pin_matches(pin, b); }, *download.sleeper,
      download.fetch);
  if (!body) return std::unexpected(VadError::fetch(body.error().text()));

  const std::string actual = sha256_hex(*body);
  if (actual != kModelSha256) {
    return std::unexpected(VadError::fetch(fmt::format(
        "checksum mismatch: expected {}, got {} -- refusing to write a model asset that doesn't match its pinned hash",
        kModelSha256, actual)));
  }
  // The temporary file lies in the target's own folder, hence normally on the same file system, as
  // an atomic rename requires.
  if (auto written = egress::egress_write_file_atomic(path, folder / kModelTempFileName, *body); !written) {
    return std::unexpected(VadError::fetch(fmt::format("could not write model: {}", written.error())));
  }
  return path;
}

}  // namespace bv::vad
