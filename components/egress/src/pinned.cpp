#include "egress/pinned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/sha256.hpp"

namespace bv::egress {

namespace {
bool valid_digest(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}
}  // namespace

std::vector<std::string> build_mirror_urls(std::span<const std::string> origins, const ContentPin& pin) {
  std::vector<std::string> urls;
  urls.reserve(origins.size());
  for (const std::string& origin : origins) urls.push_back(fmt::format("{}/a/{}/{}", origin, pin.sha256, pin.file_name));
  return urls;
}

std::optional<std::vector<std::string>> validate_pin(std::span<const std::string> origins, const ContentPin& pin) {
  if (!valid_digest(pin.sha256) || !valid_file_name(pin.file_name)) return std::nullopt;
  return build_mirror_urls(origins, pin);
}

bool pin_matches(const ContentPin& pin, std::span<const std::uint8_t> bytes) { return sha256_hex(bytes) == pin.sha256; }

DownloadResult egress_download_pinned(std::span<const std::string> origins, const ContentPin& pin,
                                      std::optional<std::string_view> upstream, const PinVerify& verify,
                                      Sleeper& sleeper, const PinFetch& fetch) {
  auto mirrors = validate_pin(origins, pin);
  if (!mirrors) {
    return std::unexpected(
        DownloadError{FetchErrorKind::Transient, fmt::format("not a valid pin: {} / {}", pin.sha256, pin.file_name)});
  }
  std::vector<std::string> candidates;
  if (!mirrors->empty()) candidates.push_back((*mirrors)[0]);
  if (upstream) candidates.emplace_back(*upstream);
  for (std::size_t i = 1; i < mirrors->size(); ++i) candidates.push_back((*mirrors)[i]);

  // Pauses before the second and the third attempt at one address.
  constexpr std::chrono::seconds kPauses[] = {std::chrono::seconds(1), std::chrono::seconds(2)};
  constexpr int kAttempts = 3;

  std::vector<std::string> failures;
  for (const std::string& url : candidates) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      FetchResult got = fetch(url);
      if (got) {
        if (verify(*got)) return std::move(*got);
        failures.push_back(
            fmt::format("{}: checksum mismatch -- the file does not match its pinned hash", redact_url(url)));
        break;
      }
      const FetchError& err = got.error();
      if (err.kind == FetchErrorKind::Cancelled) return std::unexpected(DownloadError{FetchErrorKind::Cancelled, {}});
      if (err.kind == FetchErrorKind::Permanent || attempt + 1 == kAttempts) {
        failures.push_back(err.text());
        break;
      }
      sleeper.sleep_for(kPauses[attempt]);
    }
  }
  return std::unexpected(DownloadError{
      FetchErrorKind::Transient, fmt::format("every origin failed for {}: {}", pin.file_name, fmt::join(failures, "; "))});
}

Result<void> egress_write_file_atomic(const std::filesystem::path& final_path,
                                      const std::filesystem::path& temporary_path,
                                      std::span<const std::uint8_t> bytes) {
  auto give_up = [&](std::string_view what, const std::filesystem::path& path, int err, int fd) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary_path.c_str());
    return fail(os_error(what, path, err));
  };
  int fd = ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return give_up("cannot create", temporary_path, errno, -1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("cannot write", temporary_path, errno, fd);
    if (n == 0) return give_up("cannot write", temporary_path, EIO, fd);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("cannot flush", temporary_path, errno, fd);
  if (::close(fd) != 0) return give_up("cannot close", temporary_path, errno, -1);
  if (::rename(temporary_path.c_str(), final_path.c_str()) != 0) {
    return give_up("cannot replace", final_path, errno, -1);
  }
  return {};
}

}  // namespace bv::egress
