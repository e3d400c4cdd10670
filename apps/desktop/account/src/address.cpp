#include "account/address.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/diagnostics.hpp"

namespace bv::account {

namespace {

constexpr std::size_t kSettingsFileLimit = 16 * 1024;
constexpr std::size_t kAddressLimit = 512;

std::atomic<bool> g_loopback_http{false};

bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// "host[:port]" of letters, digits, dots and hyphens: no user part, no
// brackets, nothing that could change where the address points.
Result<std::string> authority_of(std::string_view text) {
  std::string_view host = text.substr(0, text.find(':'));
  if (host.empty() || host.size() > 253) return fail("the address has no host name");
  if (host.front() == '.' || host.back() == '.' || host.front() == '-') return fail("not a host name");
  for (char c : host)
    if (!host_char(c)) return fail("the host name may hold only letters, digits, dots and hyphens");
  if (host.size() == text.size()) return std::string(text);
  std::string_view port = text.substr(host.size() + 1);
  if (port.empty() || port.size() > 5) return fail("not a port number");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("not a port number");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return fail("not a port number");
  return std::string(text);
}

Result<std::string> path_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (char c : path)
    if (!path_char(c)) return fail("the address may not hold a query, a fragment or such characters in its path");
  if (path.find("//") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
      path.find("/../") != std::string_view::npos || path.ends_with("/.") || path.ends_with("/.."))
    return fail("the address's path is not plain");
  return std::string(path);
}

}  // namespace

AddressRules program_address_rules() { return AddressRules{g_loopback_http.load()}; }

void allow_loopback_test_addresses() { g_loopback_http = true; }

Result<ServiceAddress> parse_service_address(std::string_view text, const AddressRules& rules) {
  if (text == kBuiltInAddress) return ServiceAddress{};
  if (text.size() > kAddressLimit) return fail("the address is too long");
  std::string lowered(text);
  std::size_t scheme_end = lowered.find("://");
  if (scheme_end == std::string::npos) return fail("the address must begin with https://");
  for (std::size_t i = 0; i < scheme_end; ++i)
    if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = static_cast<char>(lowered[i] - 'A' + 'a');
  std::string_view scheme = std::string_view(lowered).substr(0, scheme_end);
  std::string_view rest = std::string_view(lowered).substr(scheme_end + 3);
  std::size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  for (auto& c : authority)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto checked = authority_of(authority);
  if (!checked) return fail(checked.error());
  if (scheme == "http") {
    if (!rules.loopback_http) return fail("a remote account service must be an https address");
    if (!authority.starts_with("127.0.0.1:")) return fail("a plain http address must be http://127.0.0.1:<port>");
  } else if (scheme != "https") {
    return fail("the address must begin with https://");
  }
  auto path = path_of(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash));
  if (!path) return fail(path.error());
  ServiceAddress out;
  out.built_in = false;
  out.origin = std::string(scheme) + "://" + authority;
  out.base = out.origin + *path;
  return out;
}

ServiceAddress read_service_address(const std::filesystem::path& data_dir, const AddressRules& rules) {
  std::error_code ec;
  const auto path = data_dir / kSettingsFileName;
  if (!std::filesystem::exists(path, ec)) return ServiceAddress{};
  auto refuse = [](std::string_view why) {
    emit_diag("AC-01", {{"setting", std::string(kSettingsFileName)}, {"refused", std::string(why)}});
    return ServiceAddress{};
  };
  auto text = read_file(path, kSettingsFileLimit);
  if (!text) return refuse(text.error());
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("address") || !doc["address"].is_string())
    return refuse("the file must be a JSON object with a text \"address\"");
  auto address = parse_service_address(doc["address"].get<std::string>(), rules);
  if (!address) return refuse(address.error());
  return *address;
}

std::string page_base(const ServiceAddress& address, std::string_view scheme) {
  if (!address.built_in) return address.base;
  return std::string(scheme) + "://localhost" + std::string(kBuiltInPrefix);
}

std::string socket_origin(const ServiceAddress& address) {
  if (address.built_in) return {};
  if (address.origin.starts_with("https://")) return "wss://" + address.origin.substr(8);
  return "ws://" + address.origin.substr(7);
}

}  // namespace bv::account
