/*
 * Sorts an update address into download host, feed host or local loopback, and rejects everything
 * else with the same error. The host is cut off before any path, query or fragment and must then
 * match a configured name exactly.
 */
#include "updater/updater.hpp"

namespace bv::updater {
namespace {

std::string_view until_path(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

// Colon, "@" and upper-case letters are refused, so "example.com:443" fails even if "example.com"
// is configured. An empty host passes, so the caller checks for that itself.
bool host_bytes_allowed(std::string_view host) {
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

UpdateResult<UpdateAddressKind> check_update_address(std::string_view address, std::string_view feed_host,
                                                     std::string_view download_host, bool allow_loopback) {
  const auto rejected = [] {
    return std::unexpected(UpdateError{UpdateErrorKind::AddressRejected, "the update address is not one of ours"});
  };
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (address.size() > kHttps.size() && address.starts_with(kHttps)) {
    const std::string_view host = until_path(address.substr(kHttps.size()));
    if (host.empty() || !host_bytes_allowed(host)) return rejected();
    // Tested first, so an address counts as DownloadHost when both configured names are equal.
    if (host == download_host) return UpdateAddressKind::DownloadHost;
    if (host == feed_host) return UpdateAddressKind::FeedHost;
    return rejected();
  }
  if (allow_loopback && address.size() > kLoopback.size() - 1 && address.starts_with(kLoopback)) {
    const std::string_view port = until_path(address.substr(kLoopback.size()));
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return rejected();
    return UpdateAddressKind::LocalLoopback;
  }
  return rejected();
}

}  // namespace bv::updater
