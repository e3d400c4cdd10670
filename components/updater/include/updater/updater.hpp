#pragma once
// What the update feed offers, whether an archive carries a valid signature
// for that offer, and whether an address is one the updater may contact.
// Everything but read_or_create_update_id is a pure function over text and
// bytes: no I/O, no state, any thread may call it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace bv::updater {

enum class UpdateErrorKind : std::uint8_t { InvalidFeed, NotNewer, AddressRejected, BadSignature, Io, PermissionDenied };

struct UpdateError {
  UpdateErrorKind kind;
  std::string message;  // empty for NotNewer

  // The text the front end sees.
  std::string fmt() const;
  bool operator==(const UpdateError&) const = default;
};

template <typename T>
using UpdateResult = std::expected<T, UpdateError>;

// One update offer.
struct Feed {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  bool operator==(const Feed&) const = default;
};

// None when the body is only white space: the feed offers no update.
UpdateResult<std::optional<Feed>> parse_update_feed(std::span<const std::uint8_t> body);
UpdateResult<std::optional<Feed>> parse_update_feed(std::string_view body);

// Success only when `offered` is strictly newer than `running`. Build
// metadata breaks the last tie (unlike plain SemVer ordering).
UpdateResult<void> require_newer_version(std::string_view running, std::string_view offered);

// A parsed semantic version; identifiers are views of the parsed text.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string_view pre;    // without the "-", empty when absent
  std::string_view build;  // without the "+", empty when absent
};
std::optional<SemVer> parse_semver(std::string_view text);
// Negative, zero or positive as a ranks below, equal to or above b.
int compare_versions(const SemVer& a, const SemVer& b);

// Trimmed, standard base64 with canonical padding, decoding to UTF-8;
// failure is BadSignature "the <label> is not valid".
UpdateResult<std::string> decode_base64_text(std::string_view text, std::string_view label);

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed": legacy, over the raw bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};
// The decoded texts of a minisign public-key file and signature file.
std::optional<MinisignKey> read_minisign_key(std::string_view text);
std::optional<MinisignSignature> read_minisign_signature(std::string_view text);

// Both texts are base64 of the minisign files; the signature's trusted
// comment must name exactly `offered_version`.
UpdateResult<void> verify_update_signature(std::span<const std::uint8_t> archive, std::string_view signature_b64,
                                           std::string_view key_b64, std::string_view offered_version);

// The text after the first "version:" token, tokens split at tab, space, ";" and ",".
std::optional<std::string_view> find_version_token(std::string_view trusted_comment);

enum class UpdateAddressKind : std::uint8_t { FeedHost = 0, DownloadHost = 1, LocalLoopback = 2 };

// The two host names are the maker's update-feed and download hosts, as the
// application's egress settings name them.
UpdateResult<UpdateAddressKind> check_update_address(std::string_view address, std::string_view feed_host,
                                                     std::string_view download_host, bool allow_loopback);

// The operating-system calls the update id makes; tests swap single ones to
// inject failures.
struct UpdateIdSystem {
  // Fills the bytes from the random source, or answers its error text.
  std::function<std::optional<std::string>(std::span<std::uint8_t>)> random;
  std::function<std::error_code(const std::filesystem::path&)> create_directories;
  std::function<std::error_code(const std::filesystem::path&, std::string_view)> write_file;
};
UpdateIdSystem system_update_id_calls();

// The anonymous id of this installation, from "update-id" in `data_dir`,
// made afresh when the file is missing or invalid.
UpdateResult<std::string> read_or_create_update_id(const std::filesystem::path& data_dir);
UpdateResult<std::string> read_or_create_update_id(const std::filesystem::path& data_dir, const UpdateIdSystem& sys);

}  // namespace bv::updater
