#pragma once
// The one gate for outbound HTTPS: a blocking GET on the caller's thread, the
// whole body read into memory, every transfer recorded in the egress ledger.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "egress/hosts.hpp"
#include "egress/ledger.hpp"

namespace bv::egress {

struct FetchRequest {
  std::optional<std::uint64_t> max_bytes;         // absent: no limit
  std::optional<std::chrono::nanoseconds> timeout;  // whole exchange; absent: 1800 s
  std::string url;                                // must be an "https://" address
  std::string_view destination;                   // fixed text, e.g. "model-host"
  std::string_view purpose;                       // fixed text saying why
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  EgressCategory category = EgressCategory::Content;
};

enum class FetchErrorKind : std::uint8_t { Transient = 0, BodyRead = 1, Permanent = 2, Cancelled = 3 };

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Transient;
  std::string message;  // empty for Cancelled

  // The message, or "cancelled".
  std::string text() const;
  bool operator==(const FetchError&) const = default;
};

using FetchBody = std::vector<std::uint8_t>;
using FetchResult = std::expected<FetchBody, FetchError>;
// Bytes received so far and the declared total when known.
using FetchProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
using FetchCancel = std::function<bool()>;

// How the gate reaches the network. The defaults are the product's; tests hand
// in their own certificate authority, name mappings and ledger.
struct GateOptions {
  EgressLedger* ledger = nullptr;                   // null: the process ledger
  std::optional<std::string> builtin_roots_pem;     // replaces the compiled-in bundle
  std::optional<std::string> platform_roots_file;   // replaces the system's trust store
  std::vector<std::string> resolve;                 // "host:port:address" name mappings
  std::vector<std::string> connect_to;              // "host:port:address:port": reach another port
  std::optional<EgressHosts> hosts;                 // absent: egress_hosts()
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds head_timeout{30'000};   // from request sent to end of headers
};

FetchResult egress_fetch(const FetchRequest& request, const FetchProgress& progress, const FetchCancel& cancel,
                         const GateOptions& options = {});
FetchResult egress_fetch_simple(const FetchRequest& request, const GateOptions& options = {});

// True when the text, ASCII lower-cased, holds "certificate" or "unknownissuer".
bool is_certificate_error(std::string_view text);

// Whether a failed certificate check may be retried against the system's trust
// store: a model download from one of the four known hosts, exactly.
bool egress_host_allowed(std::string_view url, EgressCategory category);
bool egress_host_allowed(std::string_view url, EgressCategory category, const EgressHosts& hosts);

// True once a request has succeeded only through the system's trust store.
bool egress_used_platform_roots();

// The address as errors may show it: no user information, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace bv::egress
