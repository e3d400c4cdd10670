// Host settings for one data folder: the download hosts may be pointed
// elsewhere (a local mirror, a test server) by a small JSON file. Every file
// fetched from them is still checked against its pin.
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "desktop/app.hpp"
#include "egress/hosts.hpp"

namespace bv::desktop {

namespace {

constexpr std::size_t kHostFileLimit = 64 * 1024;

// A host name or IPv4 address with an optional port: nothing that could
// change the address's path, scheme or user part.
bool valid_host(std::string_view text) {
  if (text.empty() || text.size() > 253 + 6) return false;
  const std::size_t colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0 && value <= 65535;
}

}  // namespace

void apply_egress_host_settings(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto path = data_dir / "egress-hosts.json";
  if (!std::filesystem::exists(path, ec)) return;
  auto text = read_file(path, kHostFileLimit);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  egress::EgressHosts hosts = egress::egress_hosts();
  const std::pair<const char*, std::string*> fields[] = {
      {"model_hub", &hosts.model_hub},     {"maker_download", &hosts.maker_download},
      {"maker_mirror", &hosts.maker_mirror}, {"raw_files", &hosts.raw_files},
      {"relay", &hosts.relay},             {"update_feed", &hosts.update_feed},
  };
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const auto& [name, _] : fields) known = known || key == name;
    if (!known || !value.is_string() || !valid_host(value.get<std::string>())) return;
  }
  for (const auto& [name, field] : fields)
    if (doc.contains(name)) *field = doc[name].get<std::string>();
  egress::set_egress_hosts(std::move(hosts));
}

}  // namespace bv::desktop
