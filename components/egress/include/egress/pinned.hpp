#pragma once
// Pinned downloads: a file is accepted only when its bytes match the SHA-256
// the program carries. Mirrors serve files by digest; passing failures are
// retried with short pauses, definite refusals move on at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "egress/gate.hpp"

namespace bv::egress {

struct ContentPin {
  std::string sha256;     // 64 lower-case hexadecimal characters
  std::string file_name;  // a plain name: no "/" or "\", not "." or ".."
};

using DownloadError = FetchError;
using DownloadResult = std::expected<FetchBody, DownloadError>;
using PinVerify = std::function<bool(std::span<const std::uint8_t>)>;
using PinFetch = std::function<FetchResult(const std::string& url)>;

// "{origin}/a/{sha256}/{file_name}" for each origin, in order.
std::vector<std::string> build_mirror_urls(std::span<const std::string> origins, const ContentPin& pin);

// The mirror addresses, or none when the pin is invalid.
std::optional<std::vector<std::string>> validate_pin(std::span<const std::string> origins, const ContentPin& pin);

// The usual verify: the bytes' SHA-256 equals the pin's.
bool pin_matches(const ContentPin& pin, std::span<const std::uint8_t> bytes);

// Tries the first mirror, then `upstream`, then the other mirrors, up to three
// attempts each (pauses of 1 s and 2 s through `sleeper`). Answers the accepted
// body, Cancelled, or Transient naming every failure in the order met.
DownloadResult egress_download_pinned(std::span<const std::string> origins, const ContentPin& pin,
                                      std::optional<std::string_view> upstream, const PinVerify& verify,
                                      Sleeper& sleeper, const PinFetch& fetch);

// Writes bytes to `temporary_path`, flushes it and renames it over
// `final_path`; after a failure the temporary file is removed.
Result<void> egress_write_file_atomic(const std::filesystem::path& final_path,
                                      const std::filesystem::path& temporary_path,
                                      std::span<const std::uint8_t> bytes);

}  // namespace bv::egress
