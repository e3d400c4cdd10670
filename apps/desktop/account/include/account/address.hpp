#pragma once
// Where the pages find the account service: one setting in the data folder,
// "account-service.json" holding {"address": ...}. "built-in" (the default,
// also when the file is missing) names the service this program answers
// itself under its own scheme; anything else must be an https address of a
// remote service, which then replaces the built-in one entirely. Only a test
// program (one that links bv::account-test-build) also takes a plain
// "http://127.0.0.1:<port>" address, so a local fake can stand in; a release
// program never does, and nothing is read from the environment.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bv::account {

inline constexpr std::string_view kSettingsFileName = "account-service.json";
inline constexpr std::string_view kBuiltInAddress = "built-in";
// The path prefix under the app's scheme that the built-in service answers;
// no front-end file lives there.
inline constexpr std::string_view kBuiltInPrefix = "/__account";

struct ServiceAddress {
  bool built_in = true;
  std::string base;    // remote: "https://host[:port][/path]" without a trailing slash
  std::string origin;  // remote: "https://host[:port]"
};

struct AddressRules {
  bool loopback_http = false;  // "http://127.0.0.1:<port>" accepted (test programs only)
};

// The rules of this program: loopback_http only once a test program asked.
AddressRules program_address_rules();
// Called by the test-build object at load time; never by a release program.
void allow_loopback_test_addresses();

// "built-in" or a remote address under the rules; the error says why not.
Result<ServiceAddress> parse_service_address(std::string_view text, const AddressRules& rules);

// The setting of a data folder. A missing file is the built-in service; a
// file that cannot be read or names a refused address is reported on
// standard error ("[AC-01] ") and also gives the built-in service, so
// nothing ever leaves this computer on a broken setting.
ServiceAddress read_service_address(const std::filesystem::path& data_dir, const AddressRules& rules);

// The base the pages put paths after: "app://localhost/__account" for the
// built-in service (under the given scheme), else the remote base.
std::string page_base(const ServiceAddress& address, std::string_view scheme = "app");

// The remote's socket origin (https -> wss, http -> ws); empty for the
// built-in service, which has no socket.
std::string socket_origin(const ServiceAddress& address);

}  // namespace bv::account
