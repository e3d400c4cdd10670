// The egress gate's address checks: the platform-trust retry host check and the
// address shown in errors. A redacted address keeps no user information, query
// or fragment, redacting twice changes nothing, and an allowed address names
// one of the known hosts exactly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "egress/gate.hpp"
#include "egress/hosts.hpp"
#include "egress/ledger.hpp"
#include "fuzz/check.hpp"

namespace {

// The host of an "https://" address as the retry check reads it.
std::string_view host_of(std::string_view url) {
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority.substr(0, authority.find(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::egress;
  const std::string_view url = bv::fuzz::as_text(data, size);
  static const EgressHosts hosts = default_egress_hosts();

  const std::string shown = redact_url(url);
  BV_FUZZ_CHECK(shown.find_first_of("?#") == std::string::npos);
  BV_FUZZ_CHECK(shown.size() <= url.size());
  BV_FUZZ_CHECK(redact_url(shown) == shown);
  if (const std::size_t scheme = shown.find("://"); scheme != std::string::npos) {
    const std::size_t host = scheme + 3;
    const std::string_view authority = std::string_view(shown).substr(host, shown.find('/', host) - host);
    BV_FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  }

  (void)is_certificate_error(url);
  if (auto category = egress_category_from_name(url)) BV_FUZZ_CHECK(egress_category_name(*category) == url);
  BV_FUZZ_CHECK(!egress_host_allowed(url, EgressCategory::Content, hosts));
  if (egress_host_allowed(url, EgressCategory::Model, hosts)) {
    BV_FUZZ_CHECK(url.starts_with("https://"));
    const std::string_view host = host_of(url);
    BV_FUZZ_CHECK(host.find('@') == std::string_view::npos);
    bool known = false;
    for (std::string_view allowed : hosts.platform_retry_hosts()) {
      if (allowed.size() != host.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < host.size(); ++i)
        same = same && (host[i] >= 'A' && host[i] <= 'Z' ? char(host[i] + 32) : host[i]) == allowed[i];
      known = known || same;
    }
    BV_FUZZ_CHECK(known);
  }
  return 0;
}
