// Address checks shared by the gate and the pinned download.
#include <algorithm>
#include <string>
#include <string_view>

#include "ascii.hpp"
#include "egress/gate.hpp"

namespace bv::egress {

using detail::ascii_lowered;

bool is_certificate_error(std::string_view text) {
  const std::string lower = ascii_lowered(text);
  return lower.find("certificate") != std::string::npos || lower.find("unknownissuer") != std::string::npos;
}

bool egress_host_allowed(std::string_view url, EgressCategory category) {
  return egress_host_allowed(url, category, egress_hosts());
}

bool egress_host_allowed(std::string_view url, EgressCategory category, const EgressHosts& hosts) {
  constexpr std::string_view kScheme = "https://";
  if (category != EgressCategory::Model) return false;
  if (url.size() <= 7 || !url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return false;
  const std::string lower = ascii_lowered(host);
  for (std::string_view allowed : hosts.platform_retry_hosts()) {
    if (!allowed.empty() && lower == allowed) return true;
  }
  return false;
}

std::string redact_url(std::string_view url) {
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = cut.find("://");
  if (scheme_end == std::string_view::npos) return std::string(cut);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = std::min(cut.find('/', host_start), cut.size());
  const std::string_view authority = cut.substr(host_start, authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(cut);
  std::string out(cut.substr(0, host_start));
  out += authority.substr(at + 1);
  out += cut.substr(authority_end);
  return out;
}

}  // namespace bv::egress
